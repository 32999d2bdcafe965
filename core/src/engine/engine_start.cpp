#include "engine/engine_start.hpp"

#include "base/log.hpp"
#include "engine/delisting_load.hpp"
#include "engine/tasks/account_tasks.hpp"
#include "net/runtime.hpp"
#include "trade_db/trade_db.hpp"

#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

std::shared_ptr<net::Runtime> build_engine_runtime(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    try {
        return std::make_shared<net::Runtime>(threads);
    } catch (const std::exception& e) {
        log::error(kLog, "Failed to build the engine runtime: {}", e.what());
    } catch (...) {
        log::error(kLog, "Failed to build the engine runtime");
    }
    std::abort();  // nothing of the engine can run without it
}

std::shared_ptr<TradeDb> open_trade_db(const std::optional<std::filesystem::path>& path) {
    auto db = path ? TradeDb::open(*path) : TradeDb::open();
    if (!db) {
        log::warn(kLog, "Failed to open TradeDb: {}. Trade recording disabled.", db.error());
        return nullptr;
    }
    log::info(kLog, "TradeDb initialized");
    return std::make_shared<TradeDb>(std::move(*db));
}

}  // namespace

asio::awaitable<Engine> Engine::start() {
    // Named first: g++ 12 mis-destroys aggregate arguments built inside a co_await expression.
    auto started = Engine::start(EngineStartOptions{});
    co_return co_await std::move(started);
}

asio::awaitable<Engine> Engine::start(EngineStartOptions options) {
    Engine engine;
    engine.state = EngineState::create();
    engine.thread_starter = std::move(options.thread_starter);

    // The sessions the logins store are what the GRVT polling and private streams find once they
    // start below.
    std::vector<AccountCredentials> grvt;
    {
        auto guard = engine.state->lock();
        for (const auto& [id, account] : guard->credentials.accounts)
            if (account.exchange == "grvt") grvt.push_back(account);
    }
    for (AccountCredentials& account : grvt) {
        if (credential_field(account, "api_key").empty()) continue;
        auto login = run_grvt_login_job(std::move(account), engine.state);
        co_await std::move(login);
    }

    engine.runtime = build_engine_runtime(options.runtime_threads);
    // Order executions start on these without waiting for a new thread.
    net::order_workers().prestart(2);
    engine.trade_db = open_trade_db(options.trade_db_path);
    load_pending_delistings(engine);
    start_background_tasks(engine, options.background);
    co_return engine;
}

}  // namespace tolvek
