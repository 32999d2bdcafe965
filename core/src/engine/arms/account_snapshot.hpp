// The venue-wide account snapshot query `fetch_positions`: one account's balances and open
// positions over its venue's REST API, as one AccountSnapshot. One table of venue arms: a new
// connector adds one row in account_snapshot.cpp with the venues it serves, the credential fields
// it reads and its task.
#pragma once

#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

using SnapshotResult = std::expected<AccountSnapshot, std::string>;

// The arm that reads a venue's accounts.
enum class AccountSnapshotArm : std::uint8_t {
    BinanceSpot,  // binance_spot and binance_japan (the spot REST base for both)
    BinanceUsdm,
    BinancePm,
    Bybit,
    Bitget,
    BitgetUta,
    Okx,
    Kucoin,
    BingX,
    Hyperliquid,
    Bitbank,
    BitoPro,
    CoinW,
    Grvt,
};

// What an arm is given. Built by the query, never inside a co_await expression.
struct AccountSnapshotCall {
    net::HttpClient client;
    // The values of the row's credential fields, in the row's order ("" when absent).
    std::vector<std::string> fields;
    std::string account_id;
    EngineStateHandle engine;
    std::optional<std::string> grvt_session;  // grvt accounts only
};

using AccountSnapshotTask = boost::asio::awaitable<SnapshotResult> (*)(AccountSnapshotCall call);

struct AccountSnapshotRow {
    AccountSnapshotArm arm;
    std::vector<ExchangeType> venues;
    std::vector<std::string_view> fields;  // the credential fields the task reads, in order
    AccountSnapshotTask task = nullptr;
};

// The table, one row per arm, in AccountSnapshotArm order.
const std::vector<AccountSnapshotRow>& account_snapshot_arms();

AccountSnapshotArm account_snapshot_arm(ExchangeType exchange) noexcept;
// The credential fields the venue's arm reads, in the order it takes them.
std::vector<std::string_view> account_snapshot_fields(ExchangeType exchange);

// The account's balances and positions. Empty lists are a valid answer. For a connector that reads
// its lists apart, a failed list fails the call (Binance USD-M and portfolio margin look at the
// position read first, the others at the balance read). Only the portfolio-margin arm writes into
// the engine state (its per-asset parts, under the engine lock): the caller must not hold that
// lock. `grvt_session` is the GRVT session cookie value (absent: sent empty). The credentials must
// outlive the call.
boost::asio::awaitable<SnapshotResult> fetch_positions(ExchangeType venue, const AccountCredentials& credentials,
                                                       net::HttpClient client, std::string account_id,
                                                       EngineStateHandle engine,
                                                       std::optional<std::string> grvt_session);

}  // namespace tolvek
