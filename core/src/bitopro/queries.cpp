/*
 * Turns BitoPro's list of trading pairs into the size rules of one pair. The coroutine downloads
 * the list, makes sure the pair is in it, reads the USD/TWD rate and hands both to
 * bitopro_pair_min_order_info, which does the arithmetic without touching the network. A single
 * field that is missing or unreadable falls back to a default, while a missing list or pair is an
 * error.
 */
#include "bitopro/queries.hpp"

#include "base/text.hpp"
#include "bitopro/rest.hpp"
#include "bitopro/usdtwd.hpp"
#include "exchange/public_rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kDefaultAmountPrecision = 8;

// The result points into `data`, so it must not outlive the reply. Entries without a readable
// `pair` text are passed over, and the first match wins.
const Json* find_pair(const Json& data, std::string_view symbol) {
    const std::string wanted = to_ascii_lower(symbol);
    for (const Json& pair : data) {
        const auto name = json_text(json_member(pair, "pair"));
        if (name && to_ascii_lower(*name) == wanted) return &pair;
    }
    return nullptr;
}

}  // namespace

std::expected<MinOrderInfo, std::string> bitopro_pair_min_order_info(const Json& reply, std::string_view symbol,
                                                                     double twd_per_usd) {
    const Json& data = json_member(reply, "data");
    if (!data.is_array()) return std::unexpected(std::string("BitoPro trading-pairs: no data"));
    const Json* pair = find_pair(data, symbol);
    if (pair == nullptr) return std::unexpected(fmt::format("BitoPro: no info for pair {}", symbol));
    const auto min_text = json_text(json_member(*pair, "minLimitBaseAmount"));
    const auto min_qty = min_text ? parse_f64_finite(*min_text) : std::nullopt;
    const auto quote_text = json_text(json_member(*pair, "minMarketBuyQuoteAmount"));
    const double min_quote = quote_text ? parse_f64_finite(*quote_text).value_or(0.0) : 0.0;
    const std::uint64_t precision =
        json_unsigned(json_member(*pair, "amountPrecision")).value_or(kDefaultAmountPrecision);
    MinOrderInfo info;
    info.min_qty = min_qty.value_or(kBitoproDefaultMinQty);
    // With a minimum of 320 TWD and 32 TWD per dollar this gives 10 dollars; an absent quote
    // minimum gives 0.
    info.min_notional = min_quote / twd_per_usd;
    // A precision of 4 gives a step of 0.0001.
    info.qty_step = std::pow(10.0, -static_cast<double>(precision));
    return info;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitopro_min_order_info(net::HttpClient client,
                                                                                              std::string symbol) {
    net::HttpRequest request = net::HttpRequest::get(bitopro_rest_base() + std::string(kBitoproTradingPairsPath));
    auto reply = co_await public_json_request(client, std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Json& data = json_member(*reply, "data");
    if (!data.is_array()) co_return std::unexpected(std::string("BitoPro trading-pairs: no data"));
    // Looked up before the rate is fetched, so that an unknown pair costs no second request.
    if (find_pair(data, symbol) == nullptr)
        co_return std::unexpected(fmt::format("BitoPro: no info for pair {}", symbol));
    const auto rate = co_await fetch_usdtwd_rate(std::move(client));
    co_return bitopro_pair_min_order_info(*reply, symbol, rate ? *rate : kUsdtwdFallbackRate);
}

}  // namespace tolvek
