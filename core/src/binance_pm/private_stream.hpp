// The Binance portfolio-margin user-data stream of one account: the listen-key stream of
// binance_common run with the portfolio-margin REST base, "/papi/v1/listenKey" and
// "/pm/ws/{key}", its account events handed to the portfolio-margin handlers.
#pragma once

#include "base/shared.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBinancePmListenKeyPath = "/papi/v1/listenKey";
inline constexpr std::string_view kBinancePmUserStreamPath = "/pm/ws";

// What one frame of the stream meant: "ACCOUNT_UPDATE" goes to apply_binance_pm_account_update,
// "outboundAccountPosition" to apply_binance_pm_balance_update (each takes the engine lock
// itself); "listenKeyExpired" ends the pass; anything else ("balanceUpdate" too) and text that is
// not JSON change nothing.
enum class BinancePmUserEvent { Ignored, AccountUpdate, BalanceUpdate, ListenKeyExpired };
BinancePmUserEvent apply_binance_pm_user_frame(std::string_view frame, const std::string& account_id,
                                               Shared<EngineState>& state);

// One pass for a binance_pm account (see binance_common/user_stream.hpp). Errors: "BinancePM:
// failed to get listenKey", the listen-key request's and the connection's failures. `secret` is
// not used: nothing of this stream is signed.
boost::asio::awaitable<std::expected<void, std::string>> run_binance_pm_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> engine,
    std::stop_token stop = {});

}  // namespace tolvek
