/*
 * Answers coin look-ups per venue by sending them through tables of coroutines, with a shared
 * cache in front of the status look-up. fetch_coin_status walks the requested venues one after
 * another: a fresh cached row is used as it is, otherwise the paired account's keys are copied,
 * venue_row asks the venue's arm and store_row keeps the outcome. The cache is guarded by a
 * reader-writer lock that is never held across a co_await. The chain and spot-listing tables are
 * separate from the cache, so those look-ups ask again each time.
 */
#include "engine/arms/coin_status.hpp"

#include "base/text.hpp"
#include "binance_spot/account.hpp"
#include "binance_spot/market.hpp"
#include "bitget/market.hpp"
#include "bybit/account.hpp"
#include "bybit/market.hpp"
#include "engine/arms/row_lookup.hpp"
#include "exchange/exchange.hpp"
#include "hyperliquid/queries.hpp"
#include "kucoin/queries.hpp"
#include "okx/market.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The time is taken when the row is stored, after the venue answered, on the steady clock, so a
// change of the wall clock does not age rows.
struct CacheEntry {
    Clock::time_point fetched;
    CoinStatusRow row;
};

// The map is keyed by the requested venue text and the coin, as in bybit:BTC. Readers share the
// mutex; store_row and the hooks that change entries take it exclusively.
struct CoinStatusCache {
    std::shared_mutex mutex;
    std::map<std::string, CacheEntry, std::less<>> entries;
};

CoinStatusCache& cache() {
    static CoinStatusCache instance;
    return instance;
}

// The comparison is strict: a row aged 299 seconds is served, one aged exactly 300 is not.
bool fresh(const CacheEntry& entry, Clock::time_point now) {
    return now - entry.fetched < kCoinStatusTtl;
}

// Returns a copy made under the lock, so a later eviction cannot touch what the caller holds. An
// expired row is reported as missing but left in place, because a shared lock does not permit
// erasing; store_row replaces or sweeps it.
std::optional<CoinStatusRow> cached_row(const std::string& key) {
    CoinStatusCache& c = cache();
    std::shared_lock lock(c.mutex);
    const auto it = c.entries.find(key);
    if (it == c.entries.end() || !fresh(it->second, Clock::now())) return std::nullopt;
    return it->second.row;
}

void store_row(const std::string& key, const CoinStatusRow& row) {
    CoinStatusCache& c = cache();
    std::unique_lock lock(c.mutex);
    const Clock::time_point now = Clock::now();
    // Replacing a key that is already present does not grow the map, so it evicts nothing.
    if (c.entries.size() >= kCoinStatusCacheLimit && !c.entries.contains(key)) {
        std::erase_if(c.entries, [&](const auto& item) { return !fresh(item.second, now); });
        // Still full after the sweep means that the remaining rows are all fresh. One is then
        // given up: the map goes from 4096 to 4095 and the insert below brings it back to 4096.
        // Among equal times the first in key order goes.
        if (c.entries.size() >= kCoinStatusCacheLimit) {
            auto oldest = c.entries.begin();
            for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
                if (it->second.fetched < oldest->second.fetched) oldest = it;
            c.entries.erase(oldest);
        }
    }
    c.entries.insert_or_assign(key, CacheEntry{now, row});
}

// Keeps empty pieces, because accounts are paired with venues by position: "a,,b" gives "a", ""
// and "b", and an empty text gives one empty item. Spaces are not trimmed.
std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        items.emplace_back(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

// An absent parameter and an empty one look the same to the caller.
std::string param(const std::map<std::string, std::string>& params, const std::string& name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// The account's api_key and secret_key, copied under the engine lock; none for an empty or unknown id.
std::optional<ApiKeyPair> account_keys(const Engine& engine, const std::string& account_id) {
    if (account_id.empty() || !engine.state) return std::nullopt;
    // Both fields are read under one guard, so they belong to the same state of the account. There
    // is no co_await in this function, so the lock is released before a request starts.
    auto guard = engine.state->lock();
    const auto it = guard->credentials.accounts.find(account_id);
    if (it == guard->credentials.accounts.end()) return std::nullopt;
    return ApiKeyPair{credential_field(it->second, "api_key"), credential_field(it->second, "secret_key")};
}

asio::awaitable<CoinWalletStatus> binance_status(net::HttpClient client, std::string coin,
                                                 std::optional<ApiKeyPair> keys) {
    co_return co_await fetch_binance_coin_status(std::move(client), std::move(coin), std::move(keys));
}

asio::awaitable<CoinWalletStatus> bybit_status(net::HttpClient client, std::string coin,
                                               std::optional<ApiKeyPair> keys) {
    co_return co_await fetch_bybit_coin_status(std::move(client), std::move(coin), std::move(keys));
}

// Takes the keys without using them, since a table row needs this exact signature; the Bitget and
// KuCoin reads go out without an account.
asio::awaitable<CoinWalletStatus> bitget_status(net::HttpClient client, std::string coin, std::optional<ApiKeyPair>) {
    co_return co_await fetch_bitget_coin_status(std::move(client), std::move(coin));
}

asio::awaitable<CoinWalletStatus> kucoin_status(net::HttpClient client, std::string coin, std::optional<ApiKeyPair>) {
    co_return co_await fetch_kucoin_coin_status(std::move(client), std::move(coin));
}

asio::awaitable<CoinChainsResult> bitget_chains(net::HttpClient client, std::string coin, ApiKeyPair) {
    co_return co_await fetch_bitget_coin_chains(std::move(client), std::move(coin));
}

asio::awaitable<CoinChainsResult> kucoin_chains(net::HttpClient client, std::string coin, ApiKeyPair) {
    co_return co_await fetch_kucoin_coin_chains(std::move(client), std::move(coin));
}

// The one chain arm that passes the keys on, matching the signed_request flag of its row.
asio::awaitable<CoinChainsResult> bybit_chains(net::HttpClient client, std::string coin, ApiKeyPair keys) {
    co_return co_await fetch_bybit_coin_chains(std::move(client), std::move(coin), std::move(keys));
}

asio::awaitable<bool> bitget_spot(net::HttpClient client, std::string coin) {
    co_return co_await fetch_bitget_spot_listed(std::move(client), std::move(coin));
}
asio::awaitable<bool> bybit_spot(net::HttpClient client, std::string coin) {
    co_return co_await fetch_bybit_spot_listed(std::move(client), std::move(coin));
}
asio::awaitable<bool> binance_spot(net::HttpClient client, std::string coin) {
    co_return co_await fetch_binance_spot_listed(std::move(client), std::move(coin));
}
asio::awaitable<bool> okx_spot(net::HttpClient client, std::string coin) {
    co_return co_await fetch_okx_spot_listed(std::move(client), std::move(coin));
}
asio::awaitable<bool> kucoin_spot(net::HttpClient client, std::string coin) {
    co_return co_await fetch_kucoin_spot_listed(std::move(client), std::move(coin));
}
asio::awaitable<bool> hyperliquid_spot(net::HttpClient client, std::string coin) {
    co_return co_await fetch_hyperliquid_spot_listed(std::move(client), std::move(coin));
}

asio::awaitable<CoinStatusRow> venue_row(net::HttpClient client, ExchangeType venue, std::string coin,
                                         std::optional<ApiKeyPair> keys) {
    // The defaults already mean not known and not listed, so a venue without an arm needs no
    // further handling.
    CoinStatusRow row;
    // No row: nothing is known, nothing is asked.
    if (const CoinStatusArmRow* arm = row_for(coin_status_arms(), venue); arm != nullptr && arm->task != nullptr) {
        const CoinWalletStatus status = co_await arm->task(std::move(client), std::move(coin), std::move(keys));
        row.withdraw_enabled = status.withdraw_enabled;
        row.deposit_enabled = status.deposit_enabled;
        row.spot_available = status.spot_available;
    }
    row.exchange = std::string(venue.as_str());
    co_return row;
}

}  // namespace

nlohmann::ordered_json coin_status_row_json(const CoinStatusRow& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["exchange"] = row.exchange;
    // The explicit JSON value is needed because a bool and nullptr have no common type for the
    // conditional; nullptr then converts to JSON null.
    out["withdraw_enabled"] = row.withdraw_enabled ? nlohmann::ordered_json(*row.withdraw_enabled) : nullptr;
    out["deposit_enabled"] = row.deposit_enabled ? nlohmann::ordered_json(*row.deposit_enabled) : nullptr;
    out["spot_available"] = row.spot_available;
    return out;
}

boost::asio::awaitable<nlohmann::ordered_json> fetch_coin_status(net::HttpClient client, Engine engine,
                                                                 std::map<std::string, std::string> params) {
    // Upper-casing first lets btc and BTC share one cache entry.
    const std::string coin = to_upper_unicode(param(params, "coin"));
    const std::string exchanges = param(params, "exchanges");
    std::map<std::string, CoinStatusRow> rows;  // ascending byte order of the member names
    // Without this test an empty list would still split into one empty item. Either parameter
    // missing gives an empty object.
    if (!coin.empty() && !exchanges.empty()) {
        const std::vector<std::string> items = split_commas(exchanges);
        const std::vector<std::string> accounts = split_commas(param(params, "accounts"));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::optional<ExchangeType> venue = ExchangeType::from_id(items[i]);
            if (!venue) continue;  // its position still pairs with the accounts
            // Built from the requested text, so an alias gets an entry of its own. The account is
            // not part of the key.
            const std::string key = fmt::format("{}:{}", items[i], coin);
            if (std::optional<CoinStatusRow> hit = cached_row(key)) {
                rows.insert_or_assign(items[i], std::move(*hit));
                continue;
            }
            std::optional<ApiKeyPair> keys;
            // A venue beyond the end of the account list is asked without keys: with three venues
            // and one account, the second and third have none.
            if (i < accounts.size()) keys = account_keys(engine, accounts[i]);
            CoinStatusRow row = co_await venue_row(client, *venue, coin, std::move(keys));
            // Stored whatever the answer told, so a row of unknowns is also served until it
            // expires.
            store_row(key, row);
            rows.insert_or_assign(items[i], std::move(row));
        }
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, row] : rows) out[name] = coin_status_row_json(row);
    co_return out;
}

namespace coin_status_cache {

void clear() {
    CoinStatusCache& c = cache();
    std::unique_lock lock(c.mutex);
    c.entries.clear();
}

// Ageing by the full 300 seconds expires the rows present, since the freshness test is strict.
void age(std::chrono::steady_clock::duration by) {
    CoinStatusCache& c = cache();
    std::unique_lock lock(c.mutex);
    for (auto& [key, entry] : c.entries) entry.fetched -= by;
}

// Counts expired rows too, as they stay until replaced or swept.
std::size_t size() {
    CoinStatusCache& c = cache();
    std::shared_lock lock(c.mutex);
    return c.entries.size();
}

}  // namespace coin_status_cache

const std::vector<CoinStatusArmRow>& coin_status_arms() {
    using E = ExchangeType;
    // A venue absent here, such as Okx, still gets a row from venue_row, with null flags and
    // spot_available false.
    static const std::vector<CoinStatusArmRow> rows = {
        {{E::BinancePerp, E::BinanceSpot, E::BinanceJapan, E::BinancePm}, binance_status},
        {{E::Bybit}, bybit_status},
        {{E::Bitget, E::BitgetUta}, bitget_status},
        {{E::KucoinPerp}, kucoin_status},
    };
    return rows;
}

const std::vector<CoinChainsRow>& coin_chains_arms() {
    using E = ExchangeType;
    static const std::vector<CoinChainsRow> rows = {
        {{E::BitgetUta}, "Bitget", false, bitget_chains},
        {{E::KucoinPerp}, "KuCoin", false, kucoin_chains},
        {{E::Bybit}, "Bybit", true, bybit_chains},
        {{E::BinancePerp}, "Binance", false, nullptr},
    };
    return rows;
}

// Callers have to test for null, and a row that is found can still hold a null task, as the
// Binance one does.
const CoinChainsRow* coin_chains_arm(ExchangeType exchange) noexcept {
    return row_for(coin_chains_arms(), exchange);
}

const std::vector<SpotListingRow>& spot_listing_arms() {
    using E = ExchangeType;
    static const std::vector<SpotListingRow> rows = {
        {{E::BitgetUta}, bitget_spot}, {{E::Bybit}, bybit_spot},       {{E::BinancePerp}, binance_spot},
        {{E::Okx}, okx_spot},          {{E::KucoinPerp}, kucoin_spot}, {{E::Hyperliquid}, hyperliquid_spot},
    };
    return rows;
}

// The coin has to be upper-cased by the caller; it is passed on unchanged.
asio::awaitable<bool> fetch_spot_listed(net::HttpClient client, ExchangeType exchange, std::string upper_coin) {
    const SpotListingRow* row = row_for(spot_listing_arms(), exchange);
    if (row == nullptr || row->task == nullptr) co_return false;
    co_return co_await row->task(std::move(client), std::move(upper_coin));
}

}  // namespace tolvek
