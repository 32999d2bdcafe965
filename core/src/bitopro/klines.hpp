// BitoPro candles as a close series: GET "/trading-history/{symbol}" on the v3 base for a time
// range of limit + 1 candles up to now, the TWD closes turned into US dollars.
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitoproTradingHistoryPath = "/trading-history/";

// Seconds of one candle: "5m" 300, "15m" 900, "1h" 3600, anything else 60.
std::int64_t bitopro_candle_seconds(std::string_view interval) noexcept;

// `data` (no array: empty): `timestamp` (integer or text) and `close` (text), kept when both are
// > 0, the close divided by the TWD rate when that is > 0. The venue's order.
CloseSeries read_bitopro_klines(const nlohmann::json& answer, double usdtwd);

// Query resolution (the interval as given), from, to (whole seconds).
boost::asio::awaitable<CloseSeriesResult> fetch_bitopro_close_series(net::HttpClient client, std::string symbol,
                                                                     std::string interval, std::uint32_t limit,
                                                                     double usdtwd);

}  // namespace tolvek
