#include "grvt/queries.hpp"

#include "exchange/public_rest.hpp"
#include "grvt/market.hpp"
#include "grvt/rest.hpp"
#include "json/accessors.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

boost::asio::awaitable<JsonResult> market_post(net::HttpClient client, std::string_view path, std::string body) {
    net::HttpRequest request = net::HttpRequest::post_json(
        fmt::format("{}{}", net::endpoints::base(kGrvtMarketEndpoint), path), std::move(body));
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode_grvt_body(answer->body);
}

}  // namespace

std::pair<double, double> grvt_open_interest(const Json& ticker_answer) {
    const Json& result = json_member(ticker_answer, "result");
    const double oi = json_str_f64(result, "open_interest");
    const double mark = json_str_f64(result, "mark_price");
    return {oi > 0 && mark > 0 ? oi * mark : oi, oi};
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_grvt_open_interest(
    net::HttpClient client, std::string instrument) {
    JsonResult answer = co_await market_post(std::move(client), kGrvtTickerPath, grvt_ticker_body(instrument));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return grvt_open_interest(*answer);
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_grvt_funding_rate(net::HttpClient client,
                                                                                        std::string instrument) {
    JsonResult ticker = co_await market_post(client, kGrvtTickerPath, grvt_ticker_body(instrument));
    if (!ticker) co_return std::unexpected(std::move(ticker.error()));
    const GrvtTickerFunding values = read_grvt_ticker(*ticker);
    const auto now_ns = grvt_now_ns();
    if (!now_ns) co_return std::unexpected(now_ns.error());
    FundingInfo info;
    info.rate = values.rate;
    info.next_settlement_ms = values.next_settlement_ms;
    info.interval_hours = kGrvtQueryDefaultIntervalHours;
    info.from_ws = false;
    JsonResult funding =
        co_await market_post(std::move(client), kGrvtFundingPath, grvt_funding_body(*now_ns, instrument, 1));
    if (funding) {
        const auto hours = json_unsigned(json_member(json_first(*funding, "result"), "funding_interval_hours"));
        if (hours) info.interval_hours = *hours;
    }
    co_return info;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_grvt_recent_funding(
    net::HttpClient client, std::string instrument, std::uint32_t count) {
    const auto now_ns = grvt_now_ns();
    if (!now_ns) co_return std::unexpected(now_ns.error());
    JsonResult answer =
        co_await market_post(std::move(client), kGrvtFundingPath, grvt_funding_body(*now_ns, instrument, count));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::vector<FundingSettlement> list = parse_grvt_funding_history(*answer);
    sort_newest_first(list);
    co_return list;
}

std::string grvt_instruments_body(std::string_view instrument) {
    const std::string_view underlying = instrument.substr(0, instrument.find('_'));
    Json body = Json::object();
    body["is_active"] = true;
    body["kind"] = Json::array({"PERPETUAL"});
    body["quote"] = Json::array({"USDT"});
    body["underlying"] = Json::array({underlying});
    return body.dump();
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_grvt_min_order_info(net::HttpClient client,
                                                                                           std::string instrument) {
    JsonResult answer =
        co_await market_post(std::move(client), kGrvtInstrumentsPath, grvt_instruments_body(instrument));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& result = json_member(*answer, "result");
    if (!result.is_array()) co_return std::unexpected(std::string("instruments API: no result array"));
    for (const Json& entry : result) {
        if (json_text(json_member(entry, "instrument")) != std::optional<std::string_view>(instrument)) continue;
        const auto min_text = json_text(json_member(entry, "min_size"));
        if (!min_text) co_return std::unexpected(std::string("no min_size"));
        const auto min_size = parse_required_decimal(*min_text);
        if (!min_size) co_return std::unexpected(min_size.error());
        co_return MinOrderInfo{*min_size, json_str_f64(entry, "min_notional"), *min_size};
    }
    co_return std::unexpected(fmt::format("instrument '{}' not found", instrument));
}

}  // namespace tolvek
