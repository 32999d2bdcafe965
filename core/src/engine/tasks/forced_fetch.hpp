// The forced position fetch of the pre-trade position check: when a tab's positions stayed stale
// through several orders, its accounts' balances and positions are read over REST at once, outside
// the polling interval, and written into the engine state; the tab's `pos_check_pending` is
// cleared at the end whatever the results.
#pragma once

#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

namespace net {
class Runtime;
}

// One account to refresh.
struct ForcedFetchTarget {
    std::string account_id;
    AccountCredentials account;
    ExchangeType exchange = ExchangeType::Bybit;
    std::optional<std::string> grvt_session;
};

// The job: fetches the targets one after the other with one client (the pair-order request
// time-out), stamps every fetched position with the job's start time, replaces the account's
// positions (also with an empty list), and its balances and symbol leverages only when the answer
// holds some; a failure is logged and leaves the account's entries as they were. Then clears the
// tab's `pos_check_pending` (nothing when the tab is gone).
boost::asio::awaitable<void> forced_position_fetch(EngineStateHandle state, std::uint64_t tab_id,
                                                   std::vector<ForcedFetchTarget> targets);

// The body of the forced fetch's thread: blocks the calling (non-worker) thread on the job on the
// engine's shared runtime, or on a context of its own when the engine has none.
void run_forced_position_fetch(std::shared_ptr<net::Runtime> runtime, EngineStateHandle state, std::uint64_t tab_id,
                               std::vector<ForcedFetchTarget> targets);

}  // namespace tolvek
