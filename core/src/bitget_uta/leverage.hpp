// The leverage of one symbol in one category of a Bitget unified trading account (v3 API).
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitgetUtaSetLeveragePath = "/api/v3/account/set-leverage";

// {"category":..,"leverage":"N","symbol":..}: the leverage as a JSON text of decimal digits.
nlohmann::json build_bitget_uta_leverage_body(std::string_view category, std::string_view symbol,
                                              std::uint32_t leverage);

// One signed POST; on success logs "Bitget UTA set leverage: {category} {symbol} → {N}x". A failure is
// bitget_signed_post's error unchanged, with no log line and no retry. The category is sent as
// given, "SPOT" included.
boost::asio::awaitable<std::expected<void, std::string>> set_bitget_uta_leverage(
    net::HttpClient client, std::string category, std::string symbol, std::string api_key, std::string secret_key,
    std::string passphrase, std::uint32_t leverage);

}  // namespace tolvek
