// BitoPro account reads: the balance list of an account from "/accounts/balance", as the account
// snapshot, the private stream's REST fallback and the order path use it.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitoproBalancePath = "/accounts/balance";
// An amount at or below this is dust: such a coin is left out (TWD never is).
inline constexpr double kBitoproDustAmount = 1e-8;

// A decimal number held in a JSON text (digits with optional sign, fraction and exponent), finite;
// 0 for a member that is missing, not a text, not a number or not finite.
double bitopro_decimal_or_zero(const nlohmann::json& object, std::string_view member);

// Whether a currency's entry belongs in a balance list: TWD always, any other currency when its
// amount is above kBitoproDustAmount.
bool bitopro_balance_kept(std::string_view currency, double amount) noexcept;

// The balance list of a balance reply, in the reply's order: each element of `data` gives
// `currency` upper-cased (empty when missing or not a text), `equity` from `amount`, `available`
// from `available` and `unrealized_pnl` 0, and is kept by bitopro_balance_kept. Fails with
// "no data array in balance response" when `data` is missing or not an array.
std::expected<std::vector<BalanceEntry>, std::string> bitopro_balances_from_reply(const nlohmann::json& reply);

// One signed GET of "/accounts/balance" and the mapping above; the request's error unchanged.
boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_bitopro_balances(
    net::HttpClient client, std::string api_key, std::string secret_key);

}  // namespace tolvek
