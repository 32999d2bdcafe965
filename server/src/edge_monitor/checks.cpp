/*
 * Finds out a coin's deposit and withdrawal status, and whether it is listed for spot trading, on
 * one venue. The status path looks up the venue's table row, picks credentials if that row needs a
 * signed request, awaits the row's task and labels the result. Where there is no row, task, key
 * pair or successful answer, the caller still gets a status, with default flags.
 */
#include "edge_monitor/checks.hpp"

#include "base/log.hpp"
#include "engine/arms/coin_status.hpp"

#include <utility>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::edge_monitor";

DepositWithdrawStatus labelled(std::string_view label, std::string coin, ChainFlags flags = {}) {
    return DepositWithdrawStatus{std::string(label), std::move(coin), flags.deposit, flags.withdraw};
}

// The first account of the venue id in id order; none when there is none or its key or secret is empty.
std::optional<ApiKeyPair> monitor_keys(const CredentialStore& credentials, std::string_view exchange) {
    const auto accounts = credentials.accounts_for_exchange(exchange);
    if (accounts.empty()) return std::nullopt;
    // Only the first account is looked at: if its key or secret is empty, a second account with a
    // complete pair is not tried.
    ApiKeyPair keys{credential_field(*accounts.front(), "api_key"), credential_field(*accounts.front(), "secret_key")};
    if (keys.api_key.empty() || keys.secret_key.empty()) return std::nullopt;
    return keys;
}

}  // namespace

std::optional<BybitKeys> monitor_bybit_keys(const CredentialStore& credentials) {
    auto keys = monitor_keys(credentials, ExchangeType::Bybit.as_str());
    if (!keys) return std::nullopt;
    return BybitKeys{std::move(keys->api_key), std::move(keys->secret_key)};
}

boost::asio::awaitable<DepositWithdrawStatus> fetch_deposit_withdraw_status(
    net::HttpClient client, ExchangeType exchange, std::string coin,
    std::shared_ptr<const CredentialStore> credentials) {
    const CoinChainsRow* row = coin_chains_arm(exchange);
    if (row == nullptr) co_return labelled(exchange.display_name(), std::move(coin));
    if (row->task == nullptr) co_return labelled(row->label, std::move(coin));
    ApiKeyPair keys;
    if (row->signed_request) {
        // Signed with the first account of the venue.
        auto found = credentials ? monitor_keys(*credentials, exchange.as_str()) : std::nullopt;
        // Without a usable key pair the task is not started, so no unsigned request goes out in
        // its place.
        if (!found) co_return labelled(row->label, std::move(coin));
        keys = std::move(*found);
    }
    // `coin` is passed without std::move because the log line and the returned status below still
    // need it.
    const CoinChainsResult flags = co_await row->task(std::move(client), coin, std::move(keys));
    if (!flags) {
        log::warn(kTarget, "[edge-monitor] Deposit status check failed for {} on {}: {}", coin, exchange.debug_name(),
                  flags.error());
        // A failed check carries the venue's display name, where a successful one carries the
        // row's label.
        co_return labelled(exchange.display_name(), std::move(coin));
    }
    co_return labelled(row->label, std::move(coin), *flags);
}

boost::asio::awaitable<bool> fetch_spot_prices(net::HttpClient client, ExchangeType exchange, std::string coin) {
    co_return co_await fetch_spot_listed(std::move(client), exchange, to_upper_unicode(coin));
}

}  // namespace tolvek
