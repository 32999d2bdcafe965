// The leverage of one linear Bybit symbol: one signed POST to /v5/position/set-leverage (buy and
// sell alike), and the set-up that retries once with the maximum a refusal names.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek {

inline constexpr std::string_view kBybitSetLeveragePath = "/v5/position/set-leverage";
// "leverage not modified": the symbol already has the leverage asked for.
inline constexpr std::int64_t kBybitLeverageNotModified = 110043;

// The number of the first "maxLeverage [N]" in a message: digits with an optional "+", at most
// 4294967295; none for anything else.
std::optional<std::uint32_t> parse_bybit_max_leverage(std::string_view message);

// {"buyLeverage":"N","category":"linear","sellLeverage":"N","symbol":"..."}
std::string build_bybit_leverage_body(std::string_view symbol, std::uint32_t leverage);

// One request; (retCode, retMsg) of the answer, whatever they are. Errors are the clock, the
// signature, the transport or an undecodable body.
boost::asio::awaitable<std::expected<std::pair<std::int64_t, std::string>, std::string>> bybit_post_set_leverage(
    net::HttpClient client, std::string symbol, std::string api_key, std::string api_secret, std::uint32_t leverage);

// Asks for the leverage; when the refusal names a smaller, non-zero maximum, asks once more for it.
// Gives the leverage that was set (the one asked for, or that maximum) and logs it; failures are "Bybit set-leverage
// failed: retCode={} retMsg={}" or, after the second request, "Bybit set-leverage retry failed: retCode={} retMsg={}".
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> set_bybit_leverage(
    net::HttpClient client, std::string symbol, std::string api_key, std::string api_secret, std::uint32_t leverage);

}  // namespace tolvek
