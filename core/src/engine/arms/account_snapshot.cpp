#include "engine/arms/account_snapshot.hpp"

#include "binance/account.hpp"
#include "binance_common/account.hpp"
#include "binance_pm/account.hpp"
#include "binance_spot/account.hpp"
#include "bingx/account.hpp"
#include "bitbank/account.hpp"
#include "bitget/account.hpp"
#include "bitget_uta/account.hpp"
#include "bitopro/account.hpp"
#include "bybit/account.hpp"
#include "coinw/account.hpp"
#include "engine/arms/row_lookup.hpp"
#include "grvt/account.hpp"
#include "hyperliquid/account.hpp"
#include "kucoin/account.hpp"
#include "okx/account.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using A = AccountSnapshotArm;

// ---- Arms: each adapts the table's call to its venue's read ----

asio::awaitable<SnapshotResult> binance_spot_arm(AccountSnapshotCall call) {
    co_return co_await fetch_binance_spot_account(std::move(call.client), std::move(call.fields[0]),
                                                  std::move(call.fields[1]));
}

asio::awaitable<SnapshotResult> binance_usdm_arm(AccountSnapshotCall call) {
    auto reads =
        co_await fetch_binance_positions(std::move(call.client), std::move(call.fields[0]), std::move(call.fields[1]));
    co_return binance_account_snapshot(std::move(reads));
}

asio::awaitable<SnapshotResult> binance_pm_arm(AccountSnapshotCall call) {
    // The balance read keeps its per-asset parts in the engine state.
    if (!call.engine) co_return std::unexpected(std::string("BinancePM: no engine state to keep the balance parts"));
    auto reads =
        co_await fetch_binance_pm_positions(std::move(call.engine), std::move(call.account_id), std::move(call.client),
                                            std::move(call.fields[0]), std::move(call.fields[1]));
    co_return binance_account_snapshot(std::move(reads));
}

asio::awaitable<SnapshotResult> bybit_arm(AccountSnapshotCall call) {
    co_return co_await fetch_bybit_positions(std::move(call.client), std::move(call.fields[0]),
                                             std::move(call.fields[1]));
}

asio::awaitable<SnapshotResult> bitget_arm(AccountSnapshotCall call) {
    co_return co_await fetch_bitget_positions(std::move(call.client), std::move(call.fields[0]),
                                              std::move(call.fields[1]), std::move(call.fields[2]));
}

asio::awaitable<SnapshotResult> bitget_uta_arm(AccountSnapshotCall call) {
    co_return co_await fetch_bitget_uta_positions(std::move(call.client), std::move(call.fields[0]),
                                                  std::move(call.fields[1]), std::move(call.fields[2]));
}

asio::awaitable<SnapshotResult> okx_arm(AccountSnapshotCall call) {
    co_return co_await fetch_okx_positions(std::move(call.client), std::move(call.fields[0]), std::move(call.fields[1]),
                                           std::move(call.fields[2]));
}

asio::awaitable<SnapshotResult> kucoin_arm(AccountSnapshotCall call) {
    auto outcome = co_await fetch_kucoin_positions(std::move(call.client), std::move(call.fields[0]),
                                                   std::move(call.fields[1]), std::move(call.fields[2]));
    co_return kucoin_account_snapshot(std::move(outcome));
}

// BingX requests go through the connector's own client, not the caller's.
asio::awaitable<SnapshotResult> bingx_arm(AccountSnapshotCall call) {
    auto reads = co_await fetch_bingx_positions(std::move(call.fields[0]), std::move(call.fields[1]));
    co_return bingx_account_snapshot(std::move(reads));
}

// The connector gives the finished snapshot, spot holdings already folded in as "{coin}_SPOT".
asio::awaitable<SnapshotResult> hyperliquid_arm(AccountSnapshotCall call) {
    co_return co_await fetch_hyperliquid_positions(std::move(call.client), std::move(call.fields[0]));
}

asio::awaitable<SnapshotResult> bitbank_arm(AccountSnapshotCall call) {
    co_return co_await fetch_bitbank_positions(std::move(call.client), std::move(call.fields[0]),
                                               std::move(call.fields[1]));
}

asio::awaitable<SnapshotResult> bitopro_arm(AccountSnapshotCall call) {
    auto balances =
        co_await fetch_bitopro_balances(std::move(call.client), std::move(call.fields[0]), std::move(call.fields[1]));
    if (!balances) co_return std::unexpected(std::move(balances.error()));
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*balances);
    co_return snapshot;
}

asio::awaitable<SnapshotResult> coinw_arm(AccountSnapshotCall call) {
    auto outcome =
        co_await fetch_coinw_positions(std::move(call.client), std::move(call.fields[0]), std::move(call.fields[1]));
    co_return coinw_account_snapshot(std::move(outcome));
}

asio::awaitable<SnapshotResult> grvt_arm(AccountSnapshotCall call) {
    std::string session = call.grvt_session.value_or("");
    co_return co_await fetch_grvt_account_summary(std::move(call.client), std::move(call.fields[0]),
                                                  std::move(session));
}

const std::vector<std::string_view> kKeySecret{"api_key", "secret_key"};
const std::vector<std::string_view> kWithPassphrase{"api_key", "secret_key", "passphrase"};

}  // namespace

const std::vector<AccountSnapshotRow>& account_snapshot_arms() {
    static const std::vector<AccountSnapshotRow> rows = {
        {A::BinanceSpot, {E::BinanceSpot, E::BinanceJapan}, kKeySecret, binance_spot_arm},
        {A::BinanceUsdm, {E::BinancePerp}, kKeySecret, binance_usdm_arm},
        {A::BinancePm, {E::BinancePm}, kKeySecret, binance_pm_arm},
        {A::Bybit, {E::Bybit}, kKeySecret, bybit_arm},
        {A::Bitget, {E::Bitget}, kWithPassphrase, bitget_arm},
        {A::BitgetUta, {E::BitgetUta}, kWithPassphrase, bitget_uta_arm},
        {A::Okx, {E::Okx}, kWithPassphrase, okx_arm},
        {A::Kucoin, {E::KucoinPerp}, kWithPassphrase, kucoin_arm},
        {A::BingX, {E::BingX}, kKeySecret, bingx_arm},
        {A::Hyperliquid, {E::Hyperliquid}, {"wallet_address"}, hyperliquid_arm},
        {A::Bitbank, {E::Bitbank}, kKeySecret, bitbank_arm},
        {A::BitoPro, {E::BitoPro}, kKeySecret, bitopro_arm},
        {A::CoinW, {E::CoinW}, kKeySecret, coinw_arm},
        {A::Grvt, {E::Grvt}, {"sub_account_id"}, grvt_arm},
    };
    return rows;
}

AccountSnapshotArm account_snapshot_arm(ExchangeType exchange) noexcept {
    const AccountSnapshotRow* row = row_for(account_snapshot_arms(), exchange);
    return row != nullptr ? row->arm : AccountSnapshotArm::BinanceUsdm;  // every venue has its row
}

std::vector<std::string_view> account_snapshot_fields(ExchangeType exchange) {
    const AccountSnapshotRow* row = row_for(account_snapshot_arms(), exchange);
    return row != nullptr ? row->fields : std::vector<std::string_view>{};
}

asio::awaitable<SnapshotResult> fetch_positions(ExchangeType venue, const AccountCredentials& credentials,
                                                net::HttpClient client, std::string account_id,
                                                EngineStateHandle engine, std::optional<std::string> grvt_session) {
    const AccountSnapshotRow* row = row_for(account_snapshot_arms(), venue);
    if (row == nullptr) co_return std::unexpected(fmt::format("{} account snapshot: no arm", venue.display_name()));
    AccountSnapshotCall call;
    call.client = std::move(client);
    for (std::string_view field : row->fields) call.fields.push_back(credential_field(credentials, field));
    call.account_id = std::move(account_id);
    call.engine = std::move(engine);
    if (venue == ExchangeType::Grvt) call.grvt_session = std::move(grvt_session);
    co_return co_await row->task(std::move(call));
}

}  // namespace tolvek
