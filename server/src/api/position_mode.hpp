// The position-mode checker: once an hour it asks the venue of every derivatives account whether
// the account holds one net position per symbol (one-way mode), which the order logic assumes,
// and keeps one warning per account found in hedge mode in EngineState::position_mode_warnings,
// which the accounts page shows. It only warns: nothing is changed on the venue. The engine asks
// the venues (check_position_mode); this file keeps the schedule, the warnings and the log lines.
#pragma once

#include "app_state.hpp"
#include "engine/arms/position_mode.hpp"
#include "exchange/account.hpp"
#include "exchange/exchange.hpp"
#include "net/http_client.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// The wait before the first pass, and the fixed rate of the passes after it.
inline stream::Timing kPositionModeFirstDelay{"position-mode first delay", std::chrono::milliseconds(30'000)};
inline stream::Timing kPositionModeInterval{"position-mode interval", std::chrono::milliseconds(3'600'000)};

// "{venue} は hedge mode で運用中です。..." for the venue's display name.
std::string position_mode_warning(std::string_view display_name);

// One pass over a copy of the accounts, one account after the other; a stop ends it before the
// next account and keeps a late answer from being written.
boost::asio::awaitable<void> run_position_mode_pass(AppStateHandle state, std::stop_token stop);

// The first pass after kPositionModeFirstDelay, then at a fixed rate of kPositionModeInterval
// (an overrun pass is followed by one at once); ends on the stop at any wait.
boost::asio::awaitable<void> run_position_mode_checker(AppStateHandle state, std::stop_token stop = {});

}  // namespace tolvek
