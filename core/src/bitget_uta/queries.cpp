#include "bitget_uta/queries.hpp"

#include "bitget/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

constexpr std::uint64_t kDefaultIntervalHours = 8;

boost::asio::awaitable<JsonResult> uta_public_json(net::HttpClient client, std::string_view path, QueryParams pairs) {
    net::HttpRequest request = build_bitget_public_get(bitget_rest_base(), path, pairs);
    co_return co_await public_json_request(std::move(client), std::move(request));
}

std::optional<double> text_number(const Json& object, std::string_view key) {
    const auto text = json_text(json_member(object, key));
    return text ? parse_f64_finite(*text) : std::nullopt;
}

// The text of the first key whose value is a JSON string, read as an unsigned integer.
std::uint64_t first_text_u64(const Json& entry, std::string_view first, std::string_view second,
                             std::uint64_t fallback) {
    for (std::string_view key : {first, second}) {
        if (json_member(entry, key).is_string()) return json_str_u64(entry, key).value_or(fallback);
    }
    return fallback;
}

}  // namespace

std::pair<double, double> bitget_uta_open_interest(const Json& answer) {
    const Json& data = json_member(answer, "data");
    std::optional<std::string_view> oi_text = json_text(json_member(json_first(data, "list"), "openInterest"));
    if (!oi_text) oi_text = json_text(json_member(data, "openInterest"));
    if (!oi_text) return {0.0, 0.0};
    const auto oi = parse_f64_finite(*oi_text);
    if (!oi) return {0.0, 0.0};
    if (*oi <= 0) return {*oi, *oi};
    std::optional<std::string_view> price_text = json_text(json_member(data, "lastPrice"));
    if (!price_text) price_text = json_text(json_member(data, "markPrice"));
    const auto price = price_text ? parse_f64_finite(*price_text) : std::nullopt;
    if (!price) return {*oi, *oi};
    return {*oi * *price, *oi};
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bitget_uta_open_interest(
    net::HttpClient client, std::string symbol, std::string category) {
    QueryParams pairs = {{"symbol", std::move(symbol)}, {"category", std::move(category)}};
    JsonResult answer = co_await uta_public_json(std::move(client), kBitgetUtaOpenInterestPath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return bitget_uta_open_interest(*answer);
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bitget_uta_funding_rate(net::HttpClient client,
                                                                                              std::string symbol,
                                                                                              std::string category) {
    QueryParams pairs = {{"symbol", std::move(symbol)}, {"category", std::move(category)}};
    JsonResult answer = co_await uta_public_json(std::move(client), kBitgetUtaCurrentFundRatePath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& entry = json_first(*answer, "data");
    if (entry.is_null()) co_return std::unexpected(std::string("UTA funding rate: no data"));
    FundingInfo info;
    info.rate = json_str_f64(entry, "fundingRate");
    info.next_settlement_ms = first_text_u64(entry, "nextUpdate", "nextFundingTime", 0);
    info.interval_hours = first_text_u64(entry, "fundingRateInterval", "fundingInterval", kDefaultIntervalHours);
    info.cap_upper = json_str_f64(entry, "maxFundingRate");
    info.cap_lower = json_str_f64(entry, "minFundingRate");
    info.from_ws = false;
    co_return info;
}

std::vector<FundingSettlement> parse_bitget_uta_funding_history(const Json& answer) {
    const Json& data = json_member(answer, "data");
    const Json& nested = json_member(data, "resultList");
    const Json& list = nested.is_array() ? nested : data;
    std::vector<FundingSettlement> out;
    if (!list.is_array()) return out;
    for (const Json& element : list) {
        const auto time = json_str_u64(element, "fundingRateTimestamp");
        if (!time || *time < kBitgetUtaMinSettlementMs) continue;
        out.push_back(FundingSettlement{*time, json_str_f64(element, "fundingRate")});
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bitget_uta_funding_history(
    net::HttpClient client, std::string symbol, std::string category, std::uint32_t count, std::uint32_t cursor) {
    QueryParams pairs = {{"symbol", std::move(symbol)},
                         {"category", std::move(category)},
                         {"limit", std::to_string(count)},
                         {"cursor", std::to_string(cursor)}};
    JsonResult answer = co_await uta_public_json(std::move(client), kBitgetUtaHistoryFundRatePath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<FundingSettlement> list = parse_bitget_uta_funding_history(*answer);
    sort_newest_first(list);
    co_return list;
}

std::expected<MinOrderInfo, std::string> bitget_uta_instrument_min_order_info(const Json& instrument) {
    std::optional<std::string_view> min_text = json_text(json_member(instrument, "minOrderQty"));
    if (!min_text) min_text = json_text(json_member(instrument, "minTradeNum"));
    if (!min_text) return std::unexpected(std::string("no minOrderQty"));
    const auto min_qty = parse_required_decimal(*min_text);
    if (!min_qty) return std::unexpected(min_qty.error());
    MinOrderInfo info;
    info.min_qty = *min_qty;
    info.min_notional = json_str_f64(instrument, "minOrderAmount");
    info.qty_step = text_number(instrument, "quantityMultiplier").value_or(*min_qty);
    return info;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitget_uta_min_order_info(net::HttpClient client,
                                                                                                 std::string symbol,
                                                                                                 std::string category) {
    QueryParams pairs = {{"category", category}, {"symbol", symbol}};
    JsonResult answer = co_await uta_public_json(std::move(client), kBitgetUtaInstrumentsPath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& data = json_member(*answer, "data");
    if (data.is_array()) {
        for (const Json& instrument : data)
            if (json_text(json_member(instrument, "symbol")) == std::optional<std::string_view>(symbol))
                co_return bitget_uta_instrument_min_order_info(instrument);
    }
    co_return std::unexpected(fmt::format("symbol '{}' not found in UTA instruments ({})", symbol, category));
}

}  // namespace tolvek
