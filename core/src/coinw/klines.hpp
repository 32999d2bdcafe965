// CoinW candles as a close series: the public GET "/v1/perpumPublic/klines".
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kCoinwKlinesPath = "/v1/perpumPublic/klines";
inline constexpr std::uint32_t kCoinwKlinesMaxLimit = 1500;

// The granularity code: "1m" "0", "5m" "1", "15m" "2", "1h" and "1H" "3"; any other text as it is.
std::string coinw_kline_granularity(std::string_view interval);

// The limit sent: 1 for 0, at most 1500.
std::uint32_t coinw_kline_limit(std::uint32_t limit) noexcept;

// `data` (no array: empty): arrays of at least five entries with open time and close > 0, sorted
// by open time.
CloseSeries read_coinw_klines(const nlohmann::json& answer);

// Query currencyCode (the instrument name of the symbol), granularity, klineType "0", limit; the
// answer's envelope checked.
boost::asio::awaitable<CloseSeriesResult> fetch_coinw_close_series(net::HttpClient client, std::string symbol,
                                                                   std::string granularity, std::uint32_t limit);

}  // namespace tolvek
