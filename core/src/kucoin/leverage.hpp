// The cross-margin leverage of one KuCoin futures contract: one signed POST to
// /api/v2/changeCrossUserLeverage.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinCrossLeveragePath = "/api/v2/changeCrossUserLeverage";

// {"leverage":"N","symbol":"..."}: the leverage goes as a JSON text.
nlohmann::json build_kucoin_leverage_body(std::string_view symbol, std::uint32_t leverage);

// Asks for the leverage; on success logs "KuCoin set leverage (cross): {} → {}x". Errors are those
// of the signed POST, a refusal among them ("KuCoin API error: code={} msg={}"). The answer's
// data is not read.
boost::asio::awaitable<std::expected<void, std::string>> kucoin_change_cross_leverage(
    net::HttpClient client, std::string symbol, std::uint32_t leverage, std::string api_key, std::string secret_key,
    std::string passphrase);

}  // namespace tolvek
