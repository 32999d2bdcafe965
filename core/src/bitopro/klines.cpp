#include "bitopro/klines.hpp"

#include "base/clock.hpp"
#include "bitopro/rest.hpp"
#include "exchange/public_rest.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::int64_t bitopro_candle_seconds(std::string_view interval) noexcept {
    if (interval == "5m") return 300;
    if (interval == "15m") return 900;
    if (interval == "1h") return 3600;
    return 60;
}

CloseSeries read_bitopro_klines(const Json& answer, double usdtwd) {
    CloseSeries out;
    const Json& data = json_member(answer, "data");
    if (!data.is_array()) return out;
    const double divisor = usdtwd > 0.0 ? usdtwd : 1.0;
    out.reserve(data.size());
    for (const Json& item : data) {
        const Json& stamp = json_member(item, "timestamp");
        const std::int64_t time = json_integer(stamp).value_or(json_text_i64(stamp));
        const double close = json_text_f64(json_member(item, "close"));
        if (time > 0 && close > 0.0) out.push_back({time, close / divisor});
    }
    return out;
}

boost::asio::awaitable<CloseSeriesResult> fetch_bitopro_close_series(net::HttpClient client, std::string symbol,
                                                                     std::string interval, std::uint32_t limit,
                                                                     double usdtwd) {
    const auto to = static_cast<std::int64_t>(now_ms() / 1000);
    const std::int64_t span = bitopro_candle_seconds(interval) * (static_cast<std::int64_t>(limit) + 1);
    const std::int64_t from = to > span ? to - span : 0;
    const std::string url = public_query_url(
        bitopro_rest_base(), std::string(kBitoproTradingHistoryPath) + net::percent_encode(symbol),
        {{"resolution", std::move(interval)}, {"from", std::to_string(from)}, {"to", std::to_string(to)}});
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(url));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_bitopro_klines(*answer, usdtwd);
}

}  // namespace tolvek
