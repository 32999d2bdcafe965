// Counts Binance's request-weight and order-count budgets from the headers of every REST answer
// into the "binance" rate-limit registry, warning when the futures weight nears its limit.
// Only records; never delays a request.
#pragma once

#include "net/http_types.hpp"

#include <cstdint>
#include <string_view>

namespace tolvek {

inline constexpr std::uint32_t kBinanceFuturesWeightLimit = 2400;
inline constexpr std::uint32_t kBinanceSpotWeightLimit = 1200;
inline constexpr std::uint32_t kBinanceWeightHigh = 1800;      // warning line from here
inline constexpr std::uint32_t kBinanceWeightCritical = 2200;  // error line from here
inline constexpr std::uint32_t kBinanceOrderLimitPerSecondWindow = 300;
inline constexpr std::uint32_t kBinanceOrderLimitOtherWindow = 160000;

// `path` is the request path without base URL and query ("/fapi/v2/account"). Call once per
// answer received, whatever its HTTP status, before reading the body.
void record_binance_rate_limit(std::string_view path, const net::HttpHeaders& headers);

}  // namespace tolvek
