// The balances of one Binance spot (or Binance Japan) account, from "/api/v3/account". A spot
// account has no positions.
#pragma once

#include "exchange/coin_chains.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBinanceSpotAccountPath = "/api/v3/account";
inline constexpr std::string_view kBinanceSpotAccountParams = "omitZeroBalances=true";

// `balances` of an account answer in order: equity free + locked, available free (texts), assets
// whose total is below 1e-12 in magnitude left out. No list: an empty snapshot, not a failure.
AccountSnapshot binance_spot_account_snapshot(const nlohmann::json& answer);

// The signed GET with "omitZeroBalances=true" on the spot REST base and the reading above. Errors
// are those of the signed GET.
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_binance_spot_account(net::HttpClient client,
                                                                                               std::string api_key,
                                                                                               std::string secret);

// ---- Coin wallet status ----

// The coin's entry of a "/sapi/v1/capital/config/getall" answer: withdrawAllEnable and
// depositAllEnable when they are booleans; both absent without an entry of that coin.
ChainFlags read_binance_coin_config(const nlohmann::json& answer, std::string_view coin);

// The coin-status route's row: the spot pair "{COIN}USDT" listed ("/api/v3/exchangeInfo"), and with
// a key pair the signed coin configuration. Never fails: what could not be read stays false or absent.
boost::asio::awaitable<CoinWalletStatus> fetch_binance_coin_status(net::HttpClient client, std::string coin,
                                                                   std::optional<ApiKeyPair> keys);

}  // namespace tolvek
