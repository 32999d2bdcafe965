/*
 * Puts together an Engine from a runtime, its state and the trade database; a database that cannot
 * be opened is logged and the engine is still returned, with trade_db left unassigned.
 */
#include "engine_launch.hpp"

#include "base/log.hpp"
#include "net/runtime.hpp"
#include "trade_db/trade_db.hpp"

#include <algorithm>
#include <thread>

namespace tolvek {

boost::asio::awaitable<std::expected<Engine, std::string>> start_engine_without_tasks() {
    Engine engine;
    // hardware_concurrency may return 0 when the count is unknown.
    engine.runtime = std::make_shared<net::Runtime>(std::max(2u, std::thread::hardware_concurrency()));
    engine.state = EngineState::create();
    auto db = TradeDb::open();
    if (db)
        engine.trade_db = std::make_shared<TradeDb>(std::move(*db));
    else
        log::error("tolvek_core::engine", "Trade database unavailable, trades will not be recorded: {}", db.error());
    co_return engine;
}

}  // namespace tolvek
