// The position-mode checker: once an hour it asks the venue of every derivatives account whether
// the account holds one net position per symbol (one-way mode), which the order logic assumes,
// and keeps one warning per account found in hedge mode in EngineState::position_mode_warnings,
// which the accounts page shows. It only warns: nothing is changed on the venue.
#pragma once

#include "app_state.hpp"
#include "exchange/account.hpp"
#include "exchange/exchange.hpp"
#include "net/http_client.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// The wait before the first pass, and the fixed rate of the passes after it.
inline stream::Timing kPositionModeFirstDelay{"position-mode first delay", std::chrono::milliseconds(30'000)};
inline stream::Timing kPositionModeInterval{"position-mode interval", std::chrono::milliseconds(3'600'000)};

enum class PositionMode { one_way, hedge, undetermined };
using PositionModeOutcome = std::expected<PositionMode, std::string>;

// "{venue} は hedge mode で運用中です。..." for the venue's display name.
std::string position_mode_warning(std::string_view display_name);

// The readings of each venue's answer (the whole answer as its signed call gave it).
// Bitget UTA: data.holdMode "one_way_mode" / "hedge_mode" / other text undetermined.
PositionModeOutcome read_bitget_hold_mode(const nlohmann::json& answer);
// Bybit: result.list non-empty, hedge when any positionIdx (integer or integer text) is 1 or 2.
PositionModeOutcome read_bybit_position_mode(const nlohmann::json& answer);
// Binance (and BingX's data): dualSidePosition as a boolean, or a text where only "true" (any
// letter case) is hedge; anything else fails with the given text.
PositionModeOutcome read_dual_side_position(const nlohmann::json& holder, std::string_view missing_error);
// OKX: posMode of the first data element, "net_mode" / "long_short_mode" / other undetermined.
PositionModeOutcome read_okx_pos_mode(const nlohmann::json& answer);
// BingX: the envelope check ("positionSide/dual"), then data.dualSidePosition.
PositionModeOutcome read_bingx_dual_side(const nlohmann::json& answer);

// Asks the venue with the account's api_key, secret_key and passphrase (empty when absent). A venue
// without a position-mode request is undetermined without a request.
boost::asio::awaitable<PositionModeOutcome> check_position_mode(net::HttpClient client, ExchangeType venue,
                                                                AccountCredentials account);

// One pass over a copy of the accounts, one account after the other; a stop ends it before the
// next account and keeps a late answer from being written.
boost::asio::awaitable<void> run_position_mode_pass(AppStateHandle state, std::stop_token stop);

// The first pass after kPositionModeFirstDelay, then at a fixed rate of kPositionModeInterval
// (an overrun pass is followed by one at once); ends on the stop at any wait.
boost::asio::awaitable<void> run_position_mode_checker(AppStateHandle state, std::stop_token stop = {});

}  // namespace tolvek
