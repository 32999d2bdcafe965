#include "shutdown.hpp"

#include "base/log.hpp"
#include "engine/streams.hpp"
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

boost::asio::awaitable<std::expected<void, std::string>> serve_until_stopped(Engine engine,
                                                                             std::shared_ptr<net::HttpServer> server) {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
    auto [ec, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(fmt::format("waiting for the stop signal: {}", ec.message()));
    log::info(kTarget, "Received {}, shutting down", number == SIGINT ? "SIGINT" : "SIGTERM");
    server->stop();
    log::info(kTarget, "Listener closed");
    const std::vector<std::string> left = stop_engine_tasks(engine, kShutdownTaskLimit);
    // Those that did not end in time are named by stop_engine_tasks.
    if (left.empty())
        log::info(kTarget, "Engine tasks stopped");
    else
        log::info(kTarget, "Engine tasks stopped, {} left running", left.size());
    if (engine.trade_db) {
        engine.trade_db->close();
        log::info(kTarget, "TradeDb closed");
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace tolvek
