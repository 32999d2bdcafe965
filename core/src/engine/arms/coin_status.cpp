#include "engine/arms/coin_status.hpp"

#include "binance_common/rate_usage.hpp"
#include "binance_common/rest.hpp"
#include "bitget/rest.hpp"
#include "bybit/rest.hpp"
#include "exchange/exchange.hpp"
#include "exchange/public_rest.hpp"
#include "kucoin/rest.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct CacheEntry {
    Clock::time_point fetched;
    CoinStatusRow row;
};

struct CoinStatusCache {
    std::shared_mutex mutex;
    std::map<std::string, CacheEntry, std::less<>> entries;
};

CoinStatusCache& cache() {
    static CoinStatusCache instance;
    return instance;
}

bool fresh(const CacheEntry& entry, Clock::time_point now) {
    return now - entry.fetched < kCoinStatusTtl;
}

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
    if (c.entries.size() >= kCoinStatusCacheLimit && !c.entries.contains(key)) {
        std::erase_if(c.entries, [&](const auto& item) { return !fresh(item.second, now); });
        if (c.entries.size() >= kCoinStatusCacheLimit) {
            auto oldest = c.entries.begin();
            for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
                if (it->second.fetched < oldest->second.fetched) oldest = it;
            c.entries.erase(oldest);
        }
    }
    c.entries.insert_or_assign(key, CacheEntry{now, row});
}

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

std::string param(const std::map<std::string, std::string>& params, const std::string& name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// The account's api_key and secret_key, copied under the engine lock; none for an empty or unknown id.
std::optional<std::pair<std::string, std::string>> account_keys(const Engine& engine, const std::string& account_id) {
    if (account_id.empty() || !engine.state) return std::nullopt;
    auto guard = engine.state->lock();
    const auto it = guard->credentials.accounts.find(account_id);
    if (it == guard->credentials.accounts.end()) return std::nullopt;
    return std::pair{credential_field(it->second, "api_key"), credential_field(it->second, "secret_key")};
}

std::optional<bool> boolean_of(const Json& object, std::string_view key) {
    const Json& value = json_member(object, key);
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

bool text_is(const Json& object, std::string_view key, std::string_view wanted) {
    return json_text(json_member(object, key)) == std::optional<std::string_view>(wanted);
}

boost::asio::awaitable<CoinStatusRow> binance_row(net::HttpClient client, std::string coin,
                                                  std::optional<std::pair<std::string, std::string>> keys) {
    CoinStatusRow row;
    const std::string base = binance_spot_rest_base();
    const QueryParams symbol = {{"symbol", coin + "USDT"}};
    net::HttpRequest request = net::HttpRequest::get(public_query_url(base, "/api/v3/exchangeInfo", symbol));
    net::HttpResult answer = co_await client.send(std::move(request));
    if (answer) {
        record_binance_rate_limit("/api/v3/exchangeInfo", answer->headers);
        const auto document = decode_public_body(answer->body);
        if (document) {
            const Json& symbols = json_member(*document, "symbols");
            row.spot_available = symbols.is_array() && !symbols.empty();
        }
    }
    if (!keys) co_return row;
    auto config = co_await binance_signed_get(client, base, "/sapi/v1/capital/config/getall",
                                              "coin=" + net::percent_encode(coin), keys->first, keys->second);
    if (config && config->is_array()) {
        for (const Json& entry : *config) {
            if (!text_is(entry, "coin", coin)) continue;
            row.withdraw_enabled = boolean_of(entry, "withdrawAllEnable");
            row.deposit_enabled = boolean_of(entry, "depositAllEnable");
            break;
        }
    }
    co_return row;
}

boost::asio::awaitable<CoinStatusRow> bybit_row(net::HttpClient client, std::string coin,
                                                std::optional<std::pair<std::string, std::string>> keys) {
    CoinStatusRow row;
    const QueryParams pairs = {{"category", "spot"}, {"symbol", coin + "USDT"}};
    net::HttpRequest request =
        net::HttpRequest::get(public_query_url(bybit_rest_base(), "/v5/market/instruments-info", pairs));
    auto instruments = co_await public_json_request(client, std::move(request));
    if (instruments) {
        const Json& list = json_member(json_member(*instruments, "result"), "list");
        row.spot_available = list.is_array() && !list.empty();
    }
    if (!keys) co_return row;
    auto info = co_await bybit_signed_get(client, "/v5/asset/coin/query-info", "coin=" + net::percent_encode(coin),
                                          keys->first, keys->second);
    if (!info) co_return row;
    bool withdraw = false;
    bool deposit = false;
    const Json& rows = json_member(json_member(*info, "result"), "rows");
    if (rows.is_array()) {
        for (const Json& entry : rows) {
            const Json& chains = json_member(entry, "chains");
            if (!chains.is_array()) continue;
            for (const Json& chain : chains) {
                withdraw = withdraw || text_is(chain, "chainWithdraw", "1");
                deposit = deposit || text_is(chain, "chainDeposit", "1");
            }
        }
    }
    row.withdraw_enabled = withdraw;
    row.deposit_enabled = deposit;
    co_return row;
}

boost::asio::awaitable<CoinStatusRow> bitget_row(net::HttpClient client, std::string coin) {
    CoinStatusRow row;
    const QueryParams pairs = {{"coin", coin}};
    net::HttpRequest request =
        net::HttpRequest::get(public_query_url(bitget_rest_base(), "/api/v2/spot/public/coins", pairs));
    auto answer = co_await public_json_request(std::move(client), std::move(request));
    if (!answer) co_return row;
    const Json& first = json_first(*answer, "data");
    if (first.is_null()) co_return row;
    row.spot_available = true;
    bool withdraw = false;
    bool deposit = false;
    const Json& chains = json_member(first, "chains");
    if (chains.is_array()) {
        for (const Json& chain : chains) {
            withdraw = withdraw || text_is(chain, "withdrawable", "true");
            deposit = deposit || text_is(chain, "rechargeable", "true");
        }
    }
    row.withdraw_enabled = withdraw;
    row.deposit_enabled = deposit;
    co_return row;
}

boost::asio::awaitable<CoinStatusRow> kucoin_row(net::HttpClient client, std::string coin) {
    CoinStatusRow row;
    net::HttpRequest request = net::HttpRequest::get(
        fmt::format("{}/api/v2/currencies/{}", kucoin_spot_rest_base(), net::percent_encode(coin)));
    auto answer = co_await public_json_request(std::move(client), std::move(request));
    if (!answer) co_return row;
    const Json& data = json_member(*answer, "data");
    row.spot_available = json_member(data, "currency").is_string();
    const Json& chains = json_member(data, "chains");
    if (chains.is_array()) {
        bool withdraw = false;
        bool deposit = false;
        for (const Json& chain : chains) {
            withdraw = withdraw || json_member(chain, "isWithdrawEnabled") == Json(true);
            deposit = deposit || json_member(chain, "isDepositEnabled") == Json(true);
        }
        row.withdraw_enabled = withdraw;
        row.deposit_enabled = deposit;
    }
    co_return row;
}

boost::asio::awaitable<CoinStatusRow> venue_row(net::HttpClient client, ExchangeType venue, std::string coin,
                                                std::optional<std::pair<std::string, std::string>> keys) {
    CoinStatusRow row;
    switch (venue.value()) {
        case ExchangeType::Value::BinancePerp:
        case ExchangeType::Value::BinanceSpot:
        case ExchangeType::Value::BinanceJapan:
        case ExchangeType::Value::BinancePm:
            row = co_await binance_row(std::move(client), std::move(coin), std::move(keys));
            break;
        case ExchangeType::Value::Bybit:
            row = co_await bybit_row(std::move(client), std::move(coin), std::move(keys));
            break;
        case ExchangeType::Value::Bitget:
        case ExchangeType::Value::BitgetUta:
            row = co_await bitget_row(std::move(client), std::move(coin));
            break;
        case ExchangeType::Value::KucoinPerp:
            row = co_await kucoin_row(std::move(client), std::move(coin));
            break;
        default:  // no rule: nothing is known, nothing is asked
            break;
    }
    row.exchange = std::string(venue.as_str());
    co_return row;
}

}  // namespace

nlohmann::ordered_json coin_status_row_json(const CoinStatusRow& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["exchange"] = row.exchange;
    out["withdraw_enabled"] = row.withdraw_enabled ? nlohmann::ordered_json(*row.withdraw_enabled) : nullptr;
    out["deposit_enabled"] = row.deposit_enabled ? nlohmann::ordered_json(*row.deposit_enabled) : nullptr;
    out["spot_available"] = row.spot_available;
    return out;
}

boost::asio::awaitable<nlohmann::ordered_json> fetch_coin_status(net::HttpClient client, Engine engine,
                                                                 std::map<std::string, std::string> params) {
    const std::string coin = to_upper_unicode(param(params, "coin"));
    const std::string exchanges = param(params, "exchanges");
    std::map<std::string, CoinStatusRow> rows;  // ascending byte order of the member names
    if (!coin.empty() && !exchanges.empty()) {
        const std::vector<std::string> items = split_commas(exchanges);
        const std::vector<std::string> accounts = split_commas(param(params, "accounts"));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::optional<ExchangeType> venue = ExchangeType::from_id(items[i]);
            if (!venue) continue;  // its position still pairs with the accounts
            const std::string key = fmt::format("{}:{}", items[i], coin);
            if (std::optional<CoinStatusRow> hit = cached_row(key)) {
                rows.insert_or_assign(items[i], std::move(*hit));
                continue;
            }
            std::optional<std::pair<std::string, std::string>> keys;
            if (i < accounts.size()) keys = account_keys(engine, accounts[i]);
            CoinStatusRow row = co_await venue_row(client, *venue, coin, std::move(keys));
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

void age(std::chrono::steady_clock::duration by) {
    CoinStatusCache& c = cache();
    std::unique_lock lock(c.mutex);
    for (auto& [key, entry] : c.entries) entry.fetched -= by;
}

std::size_t size() {
    CoinStatusCache& c = cache();
    std::shared_lock lock(c.mutex);
    return c.entries.size();
}

}  // namespace coin_status_cache

}  // namespace tolvek
