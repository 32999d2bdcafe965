#include "bitget/queries.hpp"

#include "bitget/market.hpp"
#include "bitget/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

boost::asio::awaitable<JsonResult> bitget_public_json(net::HttpClient client, std::string_view path,
                                                      QueryParams pairs) {
    net::HttpRequest request = build_bitget_public_get(bitget_rest_base(), path, pairs);
    co_return co_await public_json_request(std::move(client), std::move(request));
}

QueryParams symbol_and_product(const std::string& symbol) {
    return QueryParams{{"symbol", symbol}, {"productType", std::string(kBitgetQueryProductType)}};
}

}  // namespace

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bitget_open_interest(
    net::HttpClient client, std::string symbol) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto interest_job = bitget_public_json(client, kBitgetOpenInterestPath, symbol_and_product(symbol));
    auto ticker_job = bitget_public_json(client, kBitgetTickerPath, symbol_and_product(symbol));
    auto [interest, ticker] = co_await (std::move(interest_job) && std::move(ticker_job));
    if (!interest) co_return std::unexpected(std::move(interest.error()));
    if (!ticker) co_return std::unexpected(std::move(ticker.error()));
    const double size = json_str_f64(json_first(json_member(*interest, "data"), "openInterestList"), "size");
    const double price = json_str_f64(json_first(*ticker, "data"), "lastPr");
    co_return std::pair{price * size, size};
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bitget_funding_rate(net::HttpClient client,
                                                                                          std::string symbol) {
    JsonResult answer =
        co_await bitget_public_json(std::move(client), kBitgetCurrentFundRatePath, symbol_and_product(symbol));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& entry = json_first(*answer, "data");
    if (entry.is_null()) co_return std::unexpected(std::string("Bitget funding rate: no data"));
    FundingInfo info;
    info.rate = json_str_f64(entry, "fundingRate");
    info.next_settlement_ms = json_str_u64(entry, "nextUpdate").value_or(0);
    info.interval_hours = json_str_u64(entry, "fundingRateInterval").value_or(kBitgetDefaultFundingIntervalHours);
    info.cap_upper = json_str_f64(entry, "maxFundingRate");
    info.cap_lower = json_str_f64(entry, "minFundingRate");
    info.from_ws = false;
    co_return info;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bitget_funding_settlements(
    net::HttpClient client, std::string symbol, std::uint32_t count) {
    auto page = co_await fetch_bitget_funding_history(std::move(client), std::move(symbol),
                                                      std::string(kBitgetQueryProductType), count, 1);
    if (page) sort_newest_first(*page);
    co_return page;
}

std::expected<MinOrderInfo, std::string> bitget_contract_min_order_info(const Json& contract) {
    const auto min_text = json_text(json_member(contract, "minTradeNum"));
    if (!min_text) return std::unexpected(std::string("no minTradeNum"));
    const auto min_qty = parse_required_decimal(*min_text);
    if (!min_qty) return std::unexpected(min_qty.error());
    MinOrderInfo info;
    info.min_qty = *min_qty;
    info.min_notional = json_str_f64(contract, "minTradeUSDT");
    const auto step_text = json_text(json_member(contract, "sizeMultiplier"));
    const auto step = step_text ? parse_f64_finite(*step_text) : std::nullopt;
    info.qty_step = step.value_or(*min_qty);
    return info;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitget_min_order_info(net::HttpClient client,
                                                                                             std::string symbol) {
    QueryParams pairs = {{"productType", std::string(kBitgetQueryProductType)}, {"symbol", symbol}};
    JsonResult answer = co_await bitget_public_json(std::move(client), kBitgetContractsPath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& data = json_member(*answer, "data");
    if (!data.is_array()) co_return std::unexpected(std::string("Bitget contracts API: no data array"));
    for (const Json& contract : data)
        if (json_text(json_member(contract, "symbol")) == std::optional<std::string_view>(symbol))
            co_return bitget_contract_min_order_info(contract);
    co_return std::unexpected(fmt::format("symbol '{}' not found in Bitget contracts", symbol));
}

}  // namespace tolvek
