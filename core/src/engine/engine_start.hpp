// Engine::start and what tests may set for it.
#pragma once

#include "engine/jobs/background_start.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace tolvek {

struct EngineStartOptions {
    // The trade database file; none: trades.db beside the executable (TradeDb::open()).
    std::optional<std::filesystem::path> trade_db_path;
    // Where the engine's threads start (kept in Engine::thread_starter); null: Engine::threads.
    ThreadStarter thread_starter;
    // Worker threads of the engine's runtime; 0: one per processor core.
    unsigned runtime_threads = 0;
    // Jobs that start_background_tasks is handed.
    BackgroundTaskOptions background;
};

// Engine::start (declared with Engine), in order: EngineState::create(); every "grvt" account with
// an API key logged in, one after the other, on the caller's runtime (run_grvt_login_job); the
// engine's runtime (a failure to build it ends the process); the trade database ("TradeDb
// initialized", or "Failed to open TradeDb: {error}. Trade recording disabled." and none); the
// pending delistings from it; start_background_tasks. No failure is returned.

}  // namespace tolvek
