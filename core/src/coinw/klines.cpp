#include "coinw/klines.hpp"

#include "coinw/rest.hpp"
#include "exchange/public_rest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::string coinw_kline_granularity(std::string_view interval) {
    if (interval == "1m") return "0";
    if (interval == "5m") return "1";
    if (interval == "15m") return "2";
    if (interval == "1h" || interval == "1H") return "3";
    return std::string(interval);
}

std::uint32_t coinw_kline_limit(std::uint32_t limit) noexcept {
    return limit == 0 ? 1 : std::min(limit, kCoinwKlinesMaxLimit);
}

CloseSeries read_coinw_klines(const Json& answer) {
    CloseSeries out;
    const Json& data = json_member(answer, "data");
    if (!data.is_array()) return out;
    out.reserve(data.size());
    for (const Json& item : data) {
        if (!item.is_array() || item.size() < 5) continue;
        const std::int64_t open_time = coinw_value_i64(item[0]);
        const double close = coinw_value_f64(item[4]);
        if (open_time > 0 && close > 0.0) out.push_back({open_time, close});
    }
    sort_by_open_time(out);
    return out;
}

boost::asio::awaitable<CloseSeriesResult> fetch_coinw_close_series(net::HttpClient client, std::string symbol,
                                                                   std::string granularity, std::uint32_t limit) {
    QueryParams pairs;
    pairs.emplace_back("currencyCode", coinw_instrument_name(symbol));
    pairs.emplace_back("granularity", std::move(granularity));
    pairs.emplace_back("klineType", "0");
    pairs.emplace_back("limit", std::to_string(coinw_kline_limit(limit)));
    auto answer = co_await coinw_public_get(std::move(client), std::string(kCoinwKlinesPath), std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_coinw_klines(*answer);
}

}  // namespace tolvek
