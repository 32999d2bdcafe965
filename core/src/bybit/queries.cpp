#include "bybit/queries.hpp"

#include "base/helpers.hpp"
#include "bybit/instruments.hpp"
#include "bybit/market.hpp"
#include "bybit/rest.hpp"
#include "exchange/http_status.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

boost::asio::awaitable<JsonResult> bybit_public_get(net::HttpClient client, std::string_view path, QueryParams pairs) {
    net::HttpRequest request = net::HttpRequest::get(public_query_url(bybit_rest_base(), path, pairs));
    co_return co_await public_json_request(std::move(client), std::move(request));
}

const Json& first_of_list(const Json& answer) {
    return json_first(json_member(answer, "result"), "list");
}

// A text number that parses; none when absent, not text or unreadable.
std::optional<double> parsed_text(const Json& object, std::string_view key) {
    const auto text = json_text(json_member(object, key));
    if (!text) return std::nullopt;
    return parse_f64_finite(*text);
}

}  // namespace

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bybit_open_interest(
    net::HttpClient client, std::string symbol) {
    QueryParams pairs = {{"category", "linear"}, {"symbol", symbol}};
    JsonResult answer = co_await bybit_public_get(std::move(client), kBybitTickersPath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& entry = first_of_list(*answer);
    if (entry.is_null()) co_return std::unexpected(fmt::format("Bybit OI: no data for {}", symbol));
    co_return std::pair{json_str_f64(entry, "openInterestValue"), json_str_f64(entry, "openInterest")};
}

std::uint64_t bybit_funding_interval_hours(const Json& instrument) {
    const Json& minutes = json_member(instrument, "fundingInterval");
    std::optional<std::uint64_t> value = json_str_u64(instrument, "fundingInterval");
    if (!value) value = json_unsigned(minutes);
    return value ? *value / 60 : kBybitDefaultIntervalHours;
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bybit_funding_rate(net::HttpClient client,
                                                                                         std::string symbol) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto tickers_job =
        bybit_public_get(client, kBybitTickersPath, QueryParams{{"category", "linear"}, {"symbol", symbol}});
    auto instruments_job =
        bybit_public_get(client, kBybitInstrumentsPath, QueryParams{{"category", "linear"}, {"symbol", symbol}});
    auto [tickers, instruments] = co_await (std::move(tickers_job) && std::move(instruments_job));
    if (!tickers) co_return std::unexpected(std::move(tickers.error()));
    if (!instruments) co_return std::unexpected(std::move(instruments.error()));
    const Json& ticker = first_of_list(*tickers);
    if (ticker.is_null()) co_return std::unexpected(fmt::format("Bybit tickers: no data for {}", symbol));
    const Json& instrument = first_of_list(*instruments);
    FundingInfo info;
    info.rate = json_str_f64(ticker, "fundingRate");
    info.next_settlement_ms = json_str_u64(ticker, "nextFundingTime").value_or(0);
    info.interval_hours = bybit_funding_interval_hours(instrument);
    info.cap_upper = json_str_f64(instrument, "upperFundingRate");
    info.cap_lower = json_str_f64(instrument, "lowerFundingRate");
    info.from_ws = false;
    co_return info;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bybit_funding_history_page(
    net::HttpClient client, std::string symbol, std::uint32_t count, std::uint64_t start_ms, std::uint64_t end_ms) {
    QueryParams pairs = {{"category", "linear"}, {"symbol", symbol}, {"limit", std::to_string(count)}};
    if (start_ms != 0) pairs.emplace_back("startTime", std::to_string(start_ms));
    if (end_ms != 0) pairs.emplace_back("endTime", std::to_string(end_ms));
    net::HttpRequest request =
        net::HttpRequest::get(public_query_url(bybit_rest_base(), kBybitFundingHistoryPath, pairs));
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    record_bybit_rate_limit(kBybitFundingHistoryPath, answer->headers);
    const std::string where = fmt::format("{} (symbol={})", kBybitFundingHistoryPath, symbol);
    if (!answer->ok()) co_return std::unexpected(http_status_error(answer->status, where, answer->body));
    Json document;
    try {
        document = Json::parse(answer->body);
    } catch (const Json::exception& e) {
        co_return std::unexpected(fmt::format("JSON decode failed for {}: {}", where, e.what()));
    }
    const BybitRetStatus status = read_bybit_ret(document);
    if (status.code != 0)
        co_return std::unexpected(
            fmt::format("Bybit API error from {}: retCode={} retMsg={}", where, status.code, status.message));
    std::vector<FundingSettlement> list = parse_bybit_funding_history(document);
    std::stable_sort(list.begin(), list.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms > b.settlement_ms;
    });
    co_return list;
}

std::expected<MinOrderInfo, std::string> bybit_min_order_info(const Json& instrument, std::string_view symbol) {
    const Json& filter = json_member(instrument, "lotSizeFilter");
    const auto min_qty = parsed_text(filter, "minOrderQty");
    if (!min_qty) return std::unexpected(fmt::format("no minOrderQty for {}", symbol));
    MinOrderInfo info;
    info.min_qty = *min_qty;
    info.min_notional = parsed_text(filter, "minOrderAmt")
                            .or_else([&] { return parsed_text(filter, "minNotionalValue"); })
                            .value_or(0.0);
    info.qty_step =
        parsed_text(filter, "qtyStep").or_else([&] { return parsed_text(filter, "basePrecision"); }).value_or(*min_qty);
    return info;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bybit_min_order_info(net::HttpClient client,
                                                                                            std::string symbol,
                                                                                            std::string product_type) {
    const std::string category = product_type == "SPOT" ? "spot" : "linear";
    QueryParams pairs = {{"category", category}, {"symbol", symbol}};
    JsonResult answer = co_await bybit_public_get(std::move(client), kBybitInstrumentsPath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& entry = first_of_list(*answer);
    if (entry.is_null())
        co_return std::unexpected(fmt::format("Bybit instruments: no data for {} (category={})", symbol, category));
    co_return bybit_min_order_info(entry, symbol);
}

}  // namespace tolvek
