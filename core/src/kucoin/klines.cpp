#include "kucoin/klines.hpp"

#include "base/clock.hpp"
#include "exchange/public_rest.hpp"
#include "kucoin/rest.hpp"
#include "net/endpoints.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

KucoinKlineGranularity kucoin_kline_granularity(std::string_view interval) noexcept {
    if (interval == "5m") return {5, 300'000};
    if (interval == "15m") return {15, 900'000};
    if (interval == "1h") return {60, 3'600'000};
    return {1, 60'000};
}

std::expected<void, std::string> append_kucoin_klines(const Json& answer, CloseSeries& out) {
    const Json& data = json_member(answer, "data");
    if (!data.is_array()) return std::unexpected("KuCoin kline: no data");
    for (const Json& item : data) {
        if (!item.is_array()) return std::unexpected("bad item");
        if (item.size() < 5) continue;
        out.push_back({json_integer(item[0]).value_or(0), json_number(item[4]).value_or(0.0)});
    }
    return {};
}

boost::asio::awaitable<CloseSeriesResult> fetch_kucoin_close_series(net::HttpClient client, std::string symbol,
                                                                    std::string interval, std::uint32_t limit) {
    const KucoinKlineGranularity granularity = kucoin_kline_granularity(interval);
    const std::uint32_t window = std::min(limit, kKucoinKlineWindow);
    const std::uint32_t windows = (limit + kKucoinKlineWindow - 1) / kKucoinKlineWindow;
    const std::string base = net::endpoints::base(kKucoinFuturesRestEndpoint);
    auto cursor = static_cast<std::int64_t>(now_ms());
    CloseSeries series;
    for (std::uint32_t sent = 0; sent < windows; ++sent) {
        const std::int64_t to = cursor;
        const std::int64_t span = granularity.ms * window;
        const std::int64_t from = to > span ? to - span : 0;
        const std::string url = public_query_url(base, kKucoinKlineQueryPath,
                                                 {{"symbol", symbol},
                                                  {"granularity", std::to_string(granularity.minutes)},
                                                  {"from", std::to_string(from)},
                                                  {"to", std::to_string(to)}});
        auto answer = co_await public_json_request(client, net::HttpRequest::get(url));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        const Json& data = json_member(*answer, "data");
        if (data.is_array() && data.empty()) break;
        if (auto added = append_kucoin_klines(*answer, series); !added) co_return std::unexpected(added.error());
        const auto t0 = json_unsigned(data.front().is_array() && !data.front().empty() ? data.front()[0] : Json());
        if (!t0 || *t0 == 0 || *t0 >= static_cast<std::uint64_t>(std::max<std::int64_t>(cursor, 0))) break;
        cursor = static_cast<std::int64_t>(*t0);
        if (series.size() >= limit) break;
    }
    sort_unique_by_open_time(series);
    keep_newest(series, limit);
    co_return series;
}

}  // namespace tolvek
