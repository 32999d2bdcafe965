/*
 * Asks a derivatives venue whether an account is in one-way or hedge mode. check_position_mode
 * finds the venue's row, gathers the client, the venue and three credential fields into one
 * PositionModeCall and awaits the row's task, whose outcome it returns unchanged. The tasks are
 * thin adapters: each hands its venue's request the fields that request takes. Nothing is shared
 * between calls except the constant table.
 */
#include "engine/arms/position_mode.hpp"

#include "binance_common/account.hpp"
#include "bingx/account.hpp"
#include "bitget_uta/account.hpp"
#include "bybit/account.hpp"
#include "engine/arms/row_lookup.hpp"
#include "okx/account.hpp"

#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;

// Passes the passphrase as well, as okx_arm does; the other arms leave that field of the call
// unread.
asio::awaitable<PositionModeOutcome> bitget_uta_arm(PositionModeCall call) {
    co_return co_await fetch_bitget_uta_position_mode(std::move(call.client), std::move(call.api_key),
                                                      std::move(call.secret), std::move(call.passphrase));
}

asio::awaitable<PositionModeOutcome> bybit_arm(PositionModeCall call) {
    co_return co_await fetch_bybit_position_mode(std::move(call.client), std::move(call.api_key),
                                                 std::move(call.secret));
}

asio::awaitable<PositionModeOutcome> binance_arm(PositionModeCall call) {
    // Both Binance venues in the table come here, so the venue in the call sets the flag:
    // BinancePm gives true, BinancePerp gives false.
    const bool portfolio_margin = call.venue == E::BinancePm;
    co_return co_await fetch_binance_position_mode(std::move(call.client), portfolio_margin, std::move(call.api_key),
                                                   std::move(call.secret));
}

asio::awaitable<PositionModeOutcome> okx_arm(PositionModeCall call) {
    co_return co_await fetch_okx_position_mode(std::move(call.client), std::move(call.api_key), std::move(call.secret),
                                               std::move(call.passphrase));
}

asio::awaitable<PositionModeOutcome> bingx_arm(PositionModeCall call) {
    co_return co_await fetch_bingx_position_mode(std::move(call.client), std::move(call.api_key),
                                                 std::move(call.secret));
}

}  // namespace

const std::vector<PositionModeRow>& position_mode_arms() {
    static const std::vector<PositionModeRow> rows = {
        {{E::BitgetUta}, bitget_uta_arm},
        {{E::Bybit}, bybit_arm},
        {{E::BinancePerp, E::BinancePm}, binance_arm},
        {{E::Okx}, okx_arm},
        {{E::BingX}, bingx_arm},
    };
    return rows;
}

asio::awaitable<PositionModeOutcome> check_position_mode(net::HttpClient client, ExchangeType venue,
                                                         AccountCredentials account) {
    const PositionModeRow* row = row_for(position_mode_arms(), venue);
    if (row == nullptr || row->task == nullptr) co_return PositionMode::undetermined;
    // The braces fill the fields in declaration order, so secret and passphrase, both strings,
    // would swap silently if either list were reordered alone.
    PositionModeCall call{std::move(client), venue, credential_field(account, "api_key"),
                          credential_field(account, "secret_key"), credential_field(account, "passphrase")};
    co_return co_await row->task(std::move(call));
}

}  // namespace tolvek
