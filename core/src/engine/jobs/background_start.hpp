// The start of the engine's background threads: the reference-rate feeds, the real-time funding
// samples, the delisting and restriction refreshers of the venues that have accounts, every
// account's threads, the two leverage sweeps and the trade finalizer. Which of them start is
// decided once (plan_background_jobs) from the accounts and the trade database present.
#pragma once

#include "engine/arms/leverage_setup.hpp"
#include "engine/jobs/background_jobs.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <stop_token>

namespace tolvek {

// A job whose body is handed in by the caller: it gets the engine state and the stop token, and runs
// on the engine's runtime.
using EngineJob = std::function<boost::asio::awaitable<void>(EngineStateHandle state, std::stop_token stop)>;

struct BackgroundTaskOptions {
    // The one-shot leverage sweeps of the Binance and Bybit sides of all tabs. A row whose job is
    // null is not started, with a warning.
    EngineJob binance_leverage_sweep = &tolvek::binance_leverage_sweep;
    EngineJob bybit_leverage_sweep = &tolvek::bybit_leverage_sweep;
};

// Starts the rows of the plan in roster order, each job on its own engine thread
// (Engine::start_thread, named by background_job_name) blocking on the engine's runtime until the
// job ends or the thread is stopped; a row whose thread cannot start ends the process. For the
// account row every account whose exchange id names a venue and whose key is set gets its REST
// poller, its income task (Binance USD-M futures and portfolio margin) and its private stream
// (spawn_account_tasks with the start-up rule). Without a runtime it logs and starts nothing. Gives
// the rows it started.
BackgroundJobPlan start_background_tasks(const Engine& engine, const BackgroundTaskOptions& options = {});

}  // namespace tolvek
