// The leverage and isolated-margin actions: the asset look-up in the "meta" reply, both forms of
// each action (JSON for the body, MessagePack for the hash), and the operations that fetch meta,
// sign and send one action through the signed exchange request.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// The perpetual asset id of the coin: its position in the reply's "universe" array. Errors:
// "Hyperliquid: no universe in meta", "Hyperliquid: {} not found in universe".
std::expected<std::uint64_t, std::string> hyperliquid_meta_asset(const nlohmann::json& meta, std::string_view coin);

// A dollar amount in millionths: amount x 1,000,000 rounded half away from zero, held at the ends of
// the signed 64-bit range; NaN gives 0.
std::int64_t hyperliquid_ntli(double amount) noexcept;

// {"asset","isCross","leverage","type":"updateLeverage"}
nlohmann::json hyperliquid_leverage_action_json(std::uint64_t asset, bool is_cross, std::uint32_t leverage);
// {"asset","isBuy","ntli","type":"updateIsolatedMargin"}
nlohmann::json hyperliquid_isolated_margin_action_json(std::uint64_t asset, bool is_buy, std::int64_t ntli);

// Both operations take the caller's client by reference (it must outlive the operation), fetch meta
// on every call, take the nonce from next_hyperliquid_nonce() and make one attempt. The result is
// the venue's whole answer; errors are the meta and look-up errors above, the signing error (nothing
// is sent), the client's transport error, the decoder's message, or, for an answer whose "status"
// is "err", "Hyperliquid updateLeverage failed: {}" / "Hyperliquid updateIsolatedMargin failed: {}"
// with the answer's "response" text or "unknown error". The HTTP status is not examined.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> update_hyperliquid_leverage(
    const net::HttpClient& client, std::string coin, std::string private_key, bool is_cross, std::uint32_t leverage);
// `amount` in dollars; is_buy is true for a long position.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> update_hyperliquid_isolated_margin(
    const net::HttpClient& client, std::string coin, std::string private_key, double amount, bool is_buy);

}  // namespace tolvek
