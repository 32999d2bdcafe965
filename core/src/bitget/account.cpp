#include "bitget/account.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "json/accessors.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <tuple>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// The `data` array of an answer, or null.
const Json* data_array(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find("data");
    if (it == answer.end() || !it->is_array()) return nullptr;
    return &*it;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    if (!object.is_object()) return std::string(fallback);
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::string(fallback);
    return it->get<std::string>();
}

bool is_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool is_dust(double value) {
    return std::fabs(value) < kBitgetDustThreshold;
}

using Balances = std::expected<std::vector<BalanceEntry>, std::string>;

boost::asio::awaitable<Balances> fetch_futures_balances(net::HttpClient client, std::string api_key,
                                                        std::string secret_key, std::string passphrase) {
    auto answer = co_await bitget_signed_get(
        std::move(client), bitget_rest_base() + std::string(kBitgetFuturesAccountsPath),
        std::string(kBitgetUsdtFuturesQuery), std::move(api_key), std::move(secret_key), std::move(passphrase));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_bitget_futures_balances(*answer);
}

boost::asio::awaitable<Balances> fetch_spot_balances(net::HttpClient client, std::string api_key,
                                                     std::string secret_key, std::string passphrase) {
    auto answer =
        co_await bitget_signed_get(std::move(client), bitget_rest_base() + std::string(kBitgetSpotAssetsPath),
                                   std::string(), std::move(api_key), std::move(secret_key), std::move(passphrase));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_bitget_spot_balances(*answer);
}

// Never fails: what could not be read is left out.
boost::asio::awaitable<std::vector<BalanceEntry>> fetch_balances(net::HttpClient client, std::string api_key,
                                                                 std::string secret_key, std::string passphrase) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto futures_job = fetch_futures_balances(client, api_key, secret_key, passphrase);
    auto spot_job = fetch_spot_balances(client, api_key, secret_key, passphrase);
    auto [futures, spot] = co_await (std::move(futures_job) && std::move(spot_job));
    std::vector<BalanceEntry> balances;
    if (futures) {
        balances = std::move(*futures);
    } else {
        log::warn(kBitgetLogTarget, "Bitget futures balance fetch failed: {}", futures.error());
    }
    if (spot) {
        for (auto& entry : *spot) balances.push_back(std::move(entry));
    }
    co_return balances;
}

boost::asio::awaitable<std::expected<std::vector<PositionEntry>, std::string>> fetch_positions(net::HttpClient client,
                                                                                               std::string api_key,
                                                                                               std::string secret_key,
                                                                                               std::string passphrase) {
    auto answer = co_await bitget_signed_get(
        std::move(client), bitget_rest_base() + std::string(kBitgetAllPositionPath),
        std::string(kBitgetUsdtFuturesQuery), std::move(api_key), std::move(secret_key), std::move(passphrase));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_bitget_positions(*answer);
}

}  // namespace

std::vector<BalanceEntry> parse_bitget_futures_balances(const Json& answer) {
    std::vector<BalanceEntry> out;
    const Json* data = data_array(answer);
    if (data == nullptr) return out;
    for (const Json& item : *data) {
        const double equity =
            is_text(item, "accountEquity") ? json_str_f64(item, "accountEquity") : json_str_f64(item, "equity");
        if (is_dust(equity)) continue;
        out.push_back(BalanceEntry{text_or(item, "marginCoin", ""), equity, json_str_f64(item, "available"),
                                   json_str_f64(item, "unrealizedPL")});
    }
    return out;
}

std::vector<BalanceEntry> parse_bitget_spot_balances(const Json& answer) {
    std::vector<BalanceEntry> out;
    const Json* data = data_array(answer);
    if (data == nullptr) return out;
    for (const Json& item : *data) {
        const double available = json_str_f64(item, "available");
        const double equity = available + json_str_f64(item, "frozen");
        // A plain comparison: a negative holding is no balance either.
        if (!(equity >= kBitgetDustThreshold)) continue;
        out.push_back(BalanceEntry{text_or(item, "coin", "") + "_SPOT", equity, available, 0.0});
    }
    return out;
}

std::vector<PositionEntry> parse_bitget_positions(const Json& answer) {
    std::vector<PositionEntry> out;
    const Json* data = data_array(answer);
    if (data == nullptr) return out;
    for (const Json& item : *data) {
        const double size = json_str_f64(item, "total");
        if (is_dust(size)) continue;
        out.push_back(PositionEntry{text_or(item, "symbol", ""), text_or(item, "holdSide", ""),
                                    text_or(item, "marginMode", "crossed"), size, json_str_f64(item, "openPriceAvg"),
                                    json_str_f64(item, "unrealizedPL"), json_str_f64(item, "achievedProfits"),
                                    json_str_f64(item, "leverage"), json_str_f64(item, "liquidationPrice"), now_ms()});
    }
    return out;
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bitget_positions(net::HttpClient client,
                                                                                           std::string api_key,
                                                                                           std::string secret_key,
                                                                                           std::string passphrase) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto balances_job = fetch_balances(client, api_key, secret_key, passphrase);
    auto positions_job = fetch_positions(client, api_key, secret_key, passphrase);
    auto [balances, positions] = co_await (std::move(balances_job) && std::move(positions_job));
    if (!positions) co_return std::unexpected(std::move(positions.error()));
    AccountSnapshot snapshot;
    snapshot.balances = std::move(balances);
    snapshot.positions = std::move(*positions);
    co_return snapshot;
}

}  // namespace tolvek
