// Bybit candles as a close series: GET "/v5/market/kline" of a linear or spot market.
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBybitKlinePath = "/v5/market/kline";

// "1m" "1", "5m" "5", "15m" "15", "1h" "60"; any other text "1".
std::string_view bybit_kline_interval(std::string_view interval) noexcept;

// `result`.`list` read as text candle rows, in the venue's order; "Bybit kline: no list" without it.
CloseSeriesResult read_bybit_klines(const nlohmann::json& answer);

// Query category, symbol, interval (already Bybit's code), limit.
boost::asio::awaitable<CloseSeriesResult> fetch_bybit_close_series(net::HttpClient client, bool spot,
                                                                   std::string symbol, std::string interval,
                                                                   std::uint32_t limit);

}  // namespace tolvek
