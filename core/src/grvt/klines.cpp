#include "grvt/klines.hpp"

#include "exchange/public_rest.hpp"
#include "grvt/rest.hpp"
#include "net/endpoints.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::string_view grvt_kline_interval(std::string_view interval) noexcept {
    if (interval == "5m") return "CI_5_M";
    if (interval == "15m") return "CI_15_M";
    if (interval == "1h") return "CI_1_H";
    return "CI_1_M";
}

std::string grvt_kline_body(std::string_view instrument, std::string_view interval, std::uint32_t limit) {
    Json body{{"instrument", instrument}, {"interval", interval}, {"type", "TRADE"}, {"limit", limit}};
    return body.dump();
}

CloseSeriesResult read_grvt_klines(const Json& answer) {
    const Json& result = json_member(answer, "result");
    if (!result.is_array()) return std::unexpected("GRVT kline: no result");
    CloseSeries out;
    out.reserve(result.size());
    for (const Json& item : result) {
        const std::int64_t open_ns = json_text_i64(json_member(item, "open_time"));
        const double close = json_text_f64(json_member(item, "close"));
        if (open_ns > 0 && close > 0.0) out.push_back({open_ns / 1'000'000, close});
    }
    return out;
}

boost::asio::awaitable<CloseSeriesResult> fetch_grvt_close_series(net::HttpClient client, std::string instrument,
                                                                  std::string interval, std::uint32_t limit) {
    auto request = net::HttpRequest::post_json(net::endpoints::base(kGrvtMarketEndpoint) + std::string(kGrvtKlinePath),
                                               grvt_kline_body(instrument, interval, limit));
    auto answer = co_await public_json_request(std::move(client), std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_grvt_klines(*answer);
}

}  // namespace tolvek
