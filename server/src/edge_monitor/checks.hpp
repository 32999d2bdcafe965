// The two venue look-ups that enrich an edge notification: whether a coin can be deposited to and
// withdrawn from a venue (Bitget, Bybit with the trader's keys, KuCoin), and whether the venue has
// a spot market of the coin against USDT. Each asks one venue at most once, never retries and
// never fails: a problem becomes an absent answer (logged for the deposit check) or false. The
// engine's tables of venue arms ask the venues; this file picks the keys, labels and logs.
#pragma once

#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tolvek {

struct DepositWithdrawStatus {
    std::string exchange;  // the label shown in the message
    std::string coin;
    std::optional<bool> deposit_enabled;  // absent: no answer
    std::optional<bool> withdraw_enabled;

    bool operator==(const DepositWithdrawStatus&) const = default;
};

// The Bybit key pair the check signs with: the first account of exchange "bybit" in id order;
// none when there is none or its key or secret is empty.
struct BybitKeys {
    std::string api_key;
    std::string secret_key;
};
std::optional<BybitKeys> monitor_bybit_keys(const CredentialStore& credentials);

// Always a record: the venue's own label and the flags on success; the display name and no flags
// when the check failed (warning logged) or the venue has no check.
boost::asio::awaitable<DepositWithdrawStatus> fetch_deposit_withdraw_status(
    net::HttpClient client, ExchangeType exchange, std::string coin,
    std::shared_ptr<const CredentialStore> credentials);

// Whether the venue lists the (upper-cased) coin as a spot market against USDT; false on any
// failure and, without a request, for venues that are not asked.
boost::asio::awaitable<bool> fetch_spot_prices(net::HttpClient client, ExchangeType exchange, std::string coin);

}  // namespace tolvek
