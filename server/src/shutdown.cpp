/*
 * Keeps the server running until a stop signal and then takes it down step by step.
 * serve_until_stopped suspends on the signal, then hands the engine, the server and the tab loop
 * to shut_down_in_order, whose steps must keep their order because the earlier ones end the users
 * of what the later ones close.
 */
#include "shutdown.hpp"

#include "base/log.hpp"
#include "engine/tasks/streams.hpp"
#include "trade_db/trade_db.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server";

}  // namespace

boost::asio::awaitable<void> shut_down_in_order(Engine engine, std::shared_ptr<net::HttpServer> server,
                                                std::shared_ptr<TabLoopTask> tab_loop) {
    server->stop();
    log::info(kTarget, "Listener closed");
    // Before the engine's threads and the database: a pass places orders through the former and
    // writes spread history into the latter.
    co_await tab_loop->stop();
    log::info(kTarget, "Tab loop stopped");
    const std::vector<std::string> left = stop_engine_tasks(engine, kShutdownTaskLimit);
    // Those that did not end in time are named by stop_engine_tasks.
    if (left.empty())
        log::info(kTarget, "Engine tasks stopped");
    else
        log::info(kTarget, "Engine tasks stopped, {} left running", left.size());
    // The engine can run without a trade database; then there is nothing to close and no line is
    // logged.
    if (engine.trade_db) {
        engine.trade_db->close();
        log::info(kTarget, "TradeDb closed");
    }
}

boost::asio::awaitable<std::expected<void, std::string>> serve_until_stopped(Engine engine,
                                                                             std::shared_ptr<net::HttpServer> server,
                                                                             std::shared_ptr<TabLoopTask> tab_loop) {
    // From here asio catches both signals in place of their default action, which ends the process
    // at once. One that arrives before the wait is queued for it.
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
    // as_tuple delivers a failed wait as a value instead of an exception, so it can be returned as
    // this function's error.
    auto [ec, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(fmt::format("waiting for the stop signal: {}", ec.message()));
    log::info(kTarget, "Received {}, shutting down", number == SIGINT ? "SIGINT" : "SIGTERM");
    co_await shut_down_in_order(std::move(engine), std::move(server), std::move(tab_loop));
    co_return std::expected<void, std::string>{};
}

}  // namespace tolvek
