// bitbank candles in JPY: one UTC day per request, GET "/{pair}/candlestick/{type}/{YYYYMMDD}" on
// the public base.
#pragma once

#include "exchange/kline_close.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

// "1m" "1min", "5m" "5min", "15m" "15min", "1h" "1hour"; anything else "1min".
std::string_view bitbank_candle_type(std::string_view interval) noexcept;
// Candles of one day: "5m" 288, "15m" 96, "1h" 24, anything else 1440.
std::uint32_t bitbank_candles_per_day(std::string_view interval) noexcept;

// The UTC calendar date of a day count since the Unix epoch, as YYYYMMDD.
std::string utc_date_text(std::int64_t days_since_epoch);

// base + "/{pair}/candlestick/{type}/{date}", the pair and type percent-encoded.
std::string bitbank_candlestick_url(std::string_view base, std::string_view pair, std::string_view candle_type,
                                    std::string_view date);

// The rows of one day's answer appended to `out`: only when `success` is 1; each `ohlcv` row of
// at least six entries with close (entry 3, text) and time (entry 5, integer) above 0.
void append_bitbank_candles(const nlohmann::json& answer, CloseSeries& out);

}  // namespace tolvek
