// KuCoin futures candles as a close series: windows of at most 200 candles walked back from now,
// each window ending at the oldest candle of the answer before.
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinKlineQueryPath = "/api/v1/kline/query";
inline constexpr std::uint32_t kKucoinKlineWindow = 200;

struct KucoinKlineGranularity {
    std::uint32_t minutes = 1;
    std::int64_t ms = 60'000;
};

// "5m" 5, "15m" 15, "1h" 60; anything else 1 minute.
KucoinKlineGranularity kucoin_kline_granularity(std::string_view interval) noexcept;

// The rows of one window's `data`, appended to `out`: "KuCoin kline: no data" unless `data` is an
// array, "bad item" for an element that is not an array; rows of fewer than five entries skipped.
std::expected<void, std::string> append_kucoin_klines(const nlohmann::json& answer, CloseSeries& out);

// At most ceil(limit / 200) windows; ascending, without repeated open times, the newest `limit`.
boost::asio::awaitable<CloseSeriesResult> fetch_kucoin_close_series(net::HttpClient client, std::string symbol,
                                                                    std::string interval, std::uint32_t limit);

}  // namespace tolvek
