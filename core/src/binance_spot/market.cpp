#include "binance_spot/market.hpp"

#include "binance_common/klines.hpp"
#include "binance_common/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kExchangeInfoPath = "/api/v3/exchangeInfo";
constexpr std::string_view kKlinesPath = "/api/v3/klines";

std::string_view text_of(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

}  // namespace

std::expected<MinOrderInfo, std::string> parse_binance_spot_min_order_info(const nlohmann::json& answer,
                                                                           std::string_view symbol) {
    const Json* match = nullptr;
    if (answer.is_object()) {
        auto symbols = answer.find("symbols");
        if (symbols != answer.end() && symbols->is_array()) {
            for (const auto& item : *symbols) {
                if (item.is_object() && item.contains("symbol") && item["symbol"].is_string() &&
                    item["symbol"].get_ref<const std::string&>() == symbol) {
                    match = &item;
                    break;
                }
            }
        }
    }
    if (match == nullptr)
        return std::unexpected(fmt::format("Binance Spot: symbol {} not found in exchangeInfo", symbol));
    auto filters = match->find("filters");
    if (filters == match->end() || !filters->is_array())
        return std::unexpected(fmt::format("Binance Spot: no filters for {}", symbol));
    MinOrderInfo info;
    for (const auto& filter : *filters) {
        if (!filter.is_object()) continue;
        const std::string_view type = text_of(filter, "filterType");
        if (type == "LOT_SIZE") {
            info.min_qty = json_str_f64(filter, "minQty");
            info.qty_step = json_str_f64(filter, "stepSize");
        } else if (type == "NOTIONAL") {
            info.min_notional = json_str_f64(filter, "minNotional");
        } else if (type == "MIN_NOTIONAL") {
            // The older filter counts only where no NOTIONAL filter has given a value.
            if (info.min_notional == 0.0) info.min_notional = json_str_f64(filter, "minNotional");
        }
    }
    return info;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_binance_spot_min_order_info(
    net::HttpClient client, std::string symbol) {
    auto value =
        co_await binance_public_get(std::move(client), binance_spot_rest_base(), std::string(kExchangeInfoPath),
                                    "symbol=" + net::percent_encode(symbol), BinanceStatusCheck::Ignore);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return parse_binance_spot_min_order_info(*value, symbol);
}

boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, double>>, std::string>>
fetch_binance_spot_klines(net::HttpClient client, std::string symbol, std::string interval, std::uint32_t limit) {
    std::vector<std::pair<std::string, std::string>> params{
        {"symbol", std::move(symbol)}, {"interval", std::move(interval)}, {"limit", std::to_string(limit)}};
    auto value = co_await binance_public_get(std::move(client), binance_spot_rest_base(), std::string(kKlinesPath),
                                             net::form_encode(params), BinanceStatusCheck::Ignore);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return parse_binance_klines(*value);
}

// ---- The spot listing ----

boost::asio::awaitable<bool> fetch_binance_spot_listed(net::HttpClient client, std::string upper_coin) {
    std::string url = fmt::format("{}/api/v3/ticker/price?symbol={}", binance_spot_rest_base(),
                                  net::percent_encode(upper_coin + "USDT"));
    auto a = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    co_return a&& json_text(json_member(*a, "price")).has_value();
}

}  // namespace tolvek
