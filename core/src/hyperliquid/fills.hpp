// The fills of one Hyperliquid order, picked by its order id out of the user's list of fills.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// {"type":"userFills","user": address}: no time window, no coin.
nlohmann::json hyperliquid_user_fills_body(std::string_view user);

// Whether a fill's `oid` names the order: a non-negative JSON integer written in decimal, or a text,
// equal to the order id.
bool hyperliquid_fill_of_order(const nlohmann::json& fill, std::string_view order_id);

// The order's fills of a userFills reply folded: px, sz, fee (texts); the fee currency is the first
// non-empty feeToken of those fills, a fill without feeToken counting as "USDC"; "USDC" when none.
// A reply that is not a list fails with "Hyperliquid userFills: expected array".
std::expected<FillSummary, std::string> fold_hyperliquid_user_fills(const nlohmann::json& reply,
                                                                    std::string_view order_id);

// The info request and the fold; the request's errors unchanged.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_hyperliquid_order_fills(
    net::HttpClient client, std::string wallet_address, std::string order_id);

}  // namespace tolvek
