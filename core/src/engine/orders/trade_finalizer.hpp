// The trade finalizer: the background job that turns recorded, pending trades into finished ones.
// Every pass walks the pending rows of the trade database, asks each venue for the fills of every
// leg still pending, stores a leg's fills as soon as its venue reports a filled quantity, and, once
// both legs are known, stores the fill edge and the profit pairs, then posts the trade message to
// the main webhook. A trade still pending after its time limit is finalized with what it holds,
// without a message. The job keeps nothing between passes: the database holds every trade's state.
#pragma once

#include "credentials/credential_store.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

class TradeDb;

namespace net {
class Runtime;
}

// Wait before the first pass, and after the end of every pass.
inline constexpr std::chrono::milliseconds kTradeFinalizerFirstWait{5000};
inline constexpr std::chrono::milliseconds kTradeFinalizerPassWait{5000};
// A trade older than this (strictly) is finalized with the fills it holds.
inline constexpr std::chrono::milliseconds kTradeForceFinalizeAge{300'000};
// Whole-request limit of every fill query and message of a pass: a venue that never answers
// must not hold back every later trade.
inline constexpr std::chrono::milliseconds kTradeFinalizerRequestTimeout{15'000};

struct TradeFinalizerTimings {
    std::chrono::milliseconds first_wait = kTradeFinalizerFirstWait;
    std::chrono::milliseconds pass_wait = kTradeFinalizerPassWait;
    std::chrono::milliseconds force_finalize_age = kTradeForceFinalizeAge;
    std::chrono::milliseconds request_timeout = kTradeFinalizerRequestTimeout;
};

// The values in force (the constants above unless a ScopedTradeFinalizerTimings is alive).
TradeFinalizerTimings trade_finalizer_timings();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedTradeFinalizerTimings {
public:
    explicit ScopedTradeFinalizerTimings(TradeFinalizerTimings timings);
    ~ScopedTradeFinalizerTimings();
    ScopedTradeFinalizerTimings(const ScopedTradeFinalizerTimings&) = delete;
    ScopedTradeFinalizerTimings& operator=(const ScopedTradeFinalizerTimings&) = delete;

private:
    TradeFinalizerTimings previous_;
};

// The account a leg was placed with: the account of a non-empty id the store holds, else (empty
// id, or an id no longer stored) the first account of the same exchange id; none when neither.
// Engine lock held by the caller.
std::optional<AccountCredentials> find_account_credentials(const EngineState& state, std::string_view account_id,
                                                           std::string_view exchange);

// The GRVT session cookie value of a leg's account, empty when there is none: only for exchange
// "grvt"; with an account id, that account's session (no fallback); with an empty id, the session
// of the first GRVT account of the store. Engine lock held by the caller.
std::string find_grvt_session(const EngineState& state, std::string_view account_id, std::string_view exchange);

// One pass over the pending trades, in id order. Every failure is logged and absorbed. Nothing is
// written once `stop` is requested (a pass left running by a stopped job ends without effect),
// except that a message follows a finalize that already happened.
boost::asio::awaitable<void> finalize_pending_trades(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                     std::stop_token stop = {});

// The job: the first wait, then passes each followed by the pass wait, until the stop; the stop
// ends it within a moment wherever it waits.
boost::asio::awaitable<void> trade_finalizer_job(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                 std::stop_token stop);

// The body of the finalizer's own thread: blocks the calling (non-worker) thread on the job on the
// engine's runtime until the job ends. Start it only when the trade database is open.
void run_trade_finalizer(std::shared_ptr<net::Runtime> runtime, EngineStateHandle state, std::shared_ptr<TradeDb> db,
                         std::stop_token stop = {});

}  // namespace tolvek
