#include "startup.hpp"

#include "api/min_order_refresh.hpp"
#include "api/position_mode.hpp"
#include "api/state_feed.hpp"
#include "base/dotenv.hpp"
#include "base/env_var.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/app_config.hpp"
#include "edge_monitor/monitor.hpp"
#include "engine/arms/premium_index.hpp"
#include "engine/engine_start.hpp"
#include "engine/tasks/tab_tasks.hpp"
#include "fr_history/collectors.hpp"
#include "fr_history/db.hpp"
#include "http/access_gate.hpp"
#include "http/routes.hpp"
#include "loop/tab_loop.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "reports/asset_report.hpp"
#include "restore.hpp"
#include "shutdown.hpp"
#include "trade_db/trade_db.hpp"
#include "tray.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server";

// A process started by a restart (TOLVEK_RESTART_OF names the process it replaces, its parent)
// waits until that process has ended, and with it let go of the port, before it binds: the old
// one exits right after the start, but a loaded machine may run this one first. Bounded: after
// 10 s it binds all the same (and reports a port still taken as any start would).
boost::asio::awaitable<void> wait_for_the_replaced_process() {
    const auto replaced = env_text("TOLVEK_RESTART_OF");
    if (!replaced) co_return;
    const auto pid = parse_u64_decimal(*replaced);
    if (!pid) co_return;
    for (int i = 0; i < 1000 && static_cast<std::uint64_t>(::getppid()) == *pid; ++i)
        co_await net::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

std::string listen_address() {
    auto value = env_text("TOLVEK_LISTEN");
    return value && !value->empty() ? *value : std::string(kDefaultListenAddress);
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::unexpected(fmt::format("invalid listen address {}: expected host:port", address));
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = parse_u32_decimal(address.substr(colon + 1));
    if (!port || *port > 65535) return std::unexpected(fmt::format("invalid listen address {}: bad port", address));
    return std::pair{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::string browser_address(std::string_view host, std::uint16_t port) {
    // A wildcard address listens on every interface, this machine's own included.
    if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
    if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}", host, port);
    return fmt::format("http://{}:{}", host, port);
}

boost::asio::awaitable<void> run_spread_history_cleanup(AppStateHandle state, std::chrono::milliseconds interval) {
    for (;;) {
        co_await net::sleep_for(interval);
        const std::shared_ptr<TradeDb> db = state->engine.trade_db;
        if (!db) continue;
        auto pruned = db->prune_spread_history();
        if (pruned && *pruned > 0) log::debug(kTarget, "Pruned {} old spread records", *pruned);
    }
}

boost::asio::awaitable<std::expected<void, std::string>> run_server(net::ContextThreads& connection_threads) {
    // 1. No console to detach from here; the Windows build frees its console at this point.
    // 2. The logger only when TOLVEK_LOG is set now, before .env can set it.
    log::init_from_env();
    net::endpoints::init_from_env();
    // 3.
    load_dotenv();
    // 4, 5.
    log::info(kTarget, "Tolvek v{}", APP_VERSION_FULL);
    auto exe = current_executable_path();
    if (!exe) co_return std::unexpected(fmt::format("cannot find the executable's path: {}", exe.error()));
    log::info(kTarget, "Executable path: {}", exe->string());
    // 6. Self-update with a client of its own.
    {
        const net::HttpClient update_client;
        auto updated = co_await check_and_update(update_client, *exe);
        if (!updated) {
            log::warn(kTarget, "Update check error: {}", updated.error());
        } else if (*updated) {
            log::info(kTarget, "Update applied. Restarting...");
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    // 7. The engine reports its own failures (a trade database that did not open) and goes on.
    Engine engine = co_await Engine::start();
    // 8, 9.
    const AppConfig config = load_config();
    std::vector<TabTradeConfig> trade_configs = apply_config_to_engine(*engine.state, config);
    // 10. The edge-monitor settings are copied into the state below.
    // 11. The funding-rate history database, when enabled; the server serves on without it.
    std::shared_ptr<FrHistoryDb> fr_history_db = open_fr_history_at_start(config.fr_history);
    // 12. The tasks of every tab now in the engine, with no lock held.
    std::vector<std::uint64_t> tab_ids;
    {
        auto s = engine.state->lock();
        for (const auto& tab : s->tabs) tab_ids.push_back(tab.id);
    }
    for (std::uint64_t id : tab_ids) spawn_tab_tasks(engine, id);
    // 13 to 18.
    net::HttpClientOptions shared_options;
    shared_options.user_agent = std::string(kSharedClientUserAgent);
    AppStateParts parts;
    parts.engine = engine;
    parts.trade_configs = std::move(trade_configs);
    parts.http_client = net::HttpClient(shared_options);
    parts.edge_monitor = config.edge_monitor;
    parts.asset_notify = config.asset_notify;
    parts.fr_history_db = std::move(fr_history_db);
    parts.started_at = std::chrono::steady_clock::now();
    AppStateHandle state = make_app_state(std::move(parts));
    // 19. Background tasks, none awaited.
    auto ex = co_await boost::asio::this_coro::executor;
    // Task 1: the daily asset report, whatever its settings say (they are read at each report).
    boost::asio::co_spawn(ex, run_asset_notify_scheduler(state), boost::asio::detached);
    // Task 2: the edge monitor, when its loaded settings enable it.
    if (config.edge_monitor.enabled) {
        *state->edge_monitor_task.lock() = spawn_edge_monitor(ex, state->edge_monitor_settings);
        log::info(kTarget, "[edge-monitor] Started (integrated mode)");
    }
    if (state->engine.runtime) {
        // The premium-index pollers (BingX's) run on the engine's runtime for the whole process.
        for (std::thread& poller : start_premium_pollers(state->engine, std::stop_token{}))
            if (poller.joinable()) poller.detach();
    }
    // Task 4: the position-mode checker, for the whole process.
    boost::asio::co_spawn(ex, run_position_mode_checker(state), boost::asio::detached);
    log::info(kTarget, "[position-mode-checker] started");
    // Tasks 5 and 6: the funding-history collectors, backfill first, when their database opened.
    fr_history::start_fr_history_collectors(ex, config.fr_history, state->fr_history_db, state->http_client);
    // Task 7: the order rules of every restored tab, once; after the funding-history collectors,
    // before the tab loop.
    spawn_startup_min_order_fetches(ex, state->engine);
    // Task 8: the tab loop, until the shutdown stops it.
    std::shared_ptr<TabLoopTask> tab_loop = TabLoopTask::spawn(ex, state);
    boost::asio::co_spawn(ex, run_spread_history_cleanup(state), boost::asio::detached);
    // 20.
    auto router = std::make_shared<Router>(build_router(state, make_access_gate(state)));
    // 21.
    const std::string address = listen_address();
    log::info(kTarget, "Tolvek server listening on {}", address);
    auto host_port = split_host_port(address);
    if (!host_port) co_return std::unexpected(host_port.error());
    net::HttpServerOptions options;
    options.address = host_port->first;
    options.port = host_port->second;
    options.refusal_answer = server_refusal_answer;
    co_await wait_for_the_replaced_process();
    auto& context = static_cast<boost::asio::io_context&>(ex.context());
    auto server = std::make_shared<net::HttpServer>(context, options, connection_threads);
    server->set_handler([router](net::ServerRequest r) { return router->dispatch(std::move(r)); });
    server->set_ws_handler(state_feed_handler(state), state_feed_filter(state));
    auto bound = server->start();
    if (!bound) co_return std::unexpected(bound.error());
    // 22.
    std::thread([browser = browser_address(host_port->first, *bound)] { run_tray(browser); }).detach();
    // 23. Serving ends on SIGTERM or SIGINT.
    co_return co_await serve_until_stopped(state->engine, server, std::move(tab_loop));
}

}  // namespace tolvek
