// What every GRVT call shares: the endpoint-table entries of the auth, trades and market-data
// hosts, the session cookie header, the JSON body decoding, the clock in nanoseconds and the
// cutting of logged bodies at a character boundary.
#pragma once

#include "base/text.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGrvtLogTarget = "tolvek_core::grvt";

// Endpoint-table entries (net/endpoints.cpp).
inline constexpr std::string_view kGrvtAuthEndpoint = "GRVT_AUTH";           // "/auth/api_key/login"
inline constexpr std::string_view kGrvtTradesEndpoint = "GRVT_TRADES_REST";  // "/full/v1/..." private calls
inline constexpr std::string_view kGrvtTradesWsEndpoint = "GRVT_TRADES_WS";  // private stream "/ws"
inline constexpr std::string_view kGrvtMarketEndpoint = "GRVT_MARKET_REST";  // public "/full/v1/..." reads
inline constexpr std::string_view kGrvtMarketWsEndpoint = "GRVT_MARKET_WS";  // market stream "/ws"
inline constexpr std::string_view kGrvtInstrumentsPath = "/full/v1/instruments";

// The value of the `Cookie` header of every private request and of the position stream:
// "gravity=" + the session value (also for an empty session).
std::string grvt_cookie_header(std::string_view session);

// The body as JSON, or "error decoding response body: {}" with the parser's message.
std::expected<nlohmann::json, std::string> decode_grvt_body(std::string_view body);

// Nanoseconds since the Unix epoch. Follows the test clock when one is set (its milliseconds
// times 1,000,000). Error: "system clock reads {} ms, before the Unix epoch".
std::expected<std::uint64_t, std::string> grvt_now_ns();

}  // namespace tolvek
