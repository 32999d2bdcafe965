// Whether a coin can be withdrawn and deposited on each of a list of venues and whether the venue
// lists it as a spot pair against USDT. Binance, Bybit, Bitget and KuCoin are asked; every other
// venue gets a row that knows nothing. Rows are kept for 300 seconds in a process-wide cache.
// Beside it, the edge monitor's two look-ups: a coin's deposit and withdrawal chains and its spot
// listing. Each is a table of venue arms; a venue without a row is not asked.
#pragma once

#include "exchange/coin_chains.hpp"
#include "exchange/exchange.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// How long a fetched row is served from the cache.
inline constexpr std::chrono::seconds kCoinStatusTtl{300};
// Rows the cache holds at most: the coin is outside text, so the keys are bounded. A new key that
// finds the cache full first drops the rows older than the time to live, then the oldest row.
inline constexpr std::size_t kCoinStatusCacheLimit = 4096;

// The status of one coin on one venue; JSON keys in field order.
struct CoinStatusRow {
    std::string exchange;                  // the venue's id, also when asked by an alias
    std::optional<bool> withdraw_enabled;  // none: the venue's answer did not tell
    std::optional<bool> deposit_enabled;
    bool spot_available = false;

    bool operator==(const CoinStatusRow&) const = default;
};

// {"exchange":..,"withdraw_enabled":true|false|null,"deposit_enabled":..,"spot_available":..}.
nlohmann::ordered_json coin_status_row_json(const CoinStatusRow& row);

// The answer for the query parameters `coin`, `exchanges` (venue ids, ",") and `accounts` (account
// ids, ",", paired with the venues by position; empty: none): one member per requested text that
// names a venue, named by that text, in ascending byte order (a text asked twice gives one member).
// Never fails and logs nothing: a failure reads as false or null. The engine lock is held only to
// copy an account's credentials.
boost::asio::awaitable<nlohmann::ordered_json> fetch_coin_status(net::HttpClient client, Engine engine,
                                                                 std::map<std::string, std::string> params);

// Test hooks of the process-wide cache (steady clock).
namespace coin_status_cache {
void clear();
// Moves every stored fetch time back by the duration.
void age(std::chrono::steady_clock::duration by);
std::size_t size();
}  // namespace coin_status_cache

// ---- The tables ----

// The coin-status route's read of one venue, with the account's keys where the request pairs one.
using CoinStatusTask = boost::asio::awaitable<CoinWalletStatus> (*)(net::HttpClient client, std::string coin,
                                                                    std::optional<ApiKeyPair> keys);
struct CoinStatusArmRow {
    std::vector<ExchangeType> venues;
    CoinStatusTask task = nullptr;
};
const std::vector<CoinStatusArmRow>& coin_status_arms();

// The edge monitor's deposit check of one venue: whether any chain of the coin accepts deposits and
// withdrawals, or the venue's error text.
using CoinChainsResult = std::expected<ChainFlags, std::string>;
using CoinChainsTask = boost::asio::awaitable<CoinChainsResult> (*)(net::HttpClient client, std::string coin,
                                                                    ApiKeyPair keys);
struct CoinChainsRow {
    std::vector<ExchangeType> venues;
    std::string_view label;         // the venue as the edge notification names it
    bool signed_request = false;    // the check needs an account's key pair
    CoinChainsTask task = nullptr;  // null: the venue is labelled but not asked
};
const std::vector<CoinChainsRow>& coin_chains_arms();
const CoinChainsRow* coin_chains_arm(ExchangeType exchange) noexcept;

// The edge monitor's spot check: whether the venue lists the upper-cased coin as a spot market
// against USDT; false on any failure.
using SpotListingTask = boost::asio::awaitable<bool> (*)(net::HttpClient client, std::string upper_coin);
struct SpotListingRow {
    std::vector<ExchangeType> venues;
    SpotListingTask task = nullptr;
};
const std::vector<SpotListingRow>& spot_listing_arms();
// False without a request where the venue has no row.
boost::asio::awaitable<bool> fetch_spot_listed(net::HttpClient client, ExchangeType exchange, std::string upper_coin);

}  // namespace tolvek
