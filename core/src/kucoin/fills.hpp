// The fills of one KuCoin futures order: its fills from the fill list, each size turned from
// contracts into coins with its contract's multiplier, asked once per symbol and call. Nothing is
// sized with a guessed multiplier: an unreadable contract answer fails the query, and the trade
// finalizer asks again.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinFillsPath = "/api/v1/fills";

// The members of one fill item: price as text, else as a JSON number; size and fee as JSON
// numbers, else as text (0 for anything else); the symbol as text.
struct KucoinFillItem {
    std::string symbol;
    double price = 0.0;
    double size = 0.0;
    double fee = 0.0;
};
KucoinFillItem read_kucoin_fill_item(const nlohmann::json& item);

// Signed GET of the fill list with "orderId={}" (percent-encoded); then, for each symbol of the
// items not asked yet, the public contract read. Each item adds size x multiplier at its price and
// the absolute value of its fee; an item without a symbol counts with multiplier 1. Fee currency
// "USDT"; `data`.`items` that is not a list gives the empty fill in "USDT". Errors: those of the
// signed GET, and "KuCoin: multiplier unknown for {symbol}: {reason}" when a contract answer is
// lost, not JSON, refused by its envelope or without a numeric multiplier.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_kucoin_order_fills(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string passphrase, std::string order_id);

}  // namespace tolvek
