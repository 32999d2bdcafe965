// The end of serving: SIGTERM or SIGINT stop the process in order, so no trade being written is
// cut off and the trade database is left whole with its journal folded in.
#pragma once

#include "loop/tab_loop.hpp"
#include "net/http_server.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tolvek {

// How long the engine's stream and account threads get to end after the stop.
inline constexpr std::chrono::milliseconds kShutdownTaskLimit{5000};

// The steps after the stop signal, in this order: the listener and every open connection closed
// ("Listener closed"); the tab loop stopped and its pass in progress finished ("Tab loop stopped"),
// so that no pass decides an order or writes a row after what it uses is gone; the engine's threads
// stopped within kShutdownTaskLimit ("Engine tasks stopped", or "..., {n} left running"); the trade
// database closed ("TradeDb closed").
boost::asio::awaitable<void> shut_down_in_order(Engine engine, std::shared_ptr<net::HttpServer> server,
                                                std::shared_ptr<TabLoopTask> tab_loop);

// Waits for SIGTERM or SIGINT, logs "Received {signal}, shutting down" and shuts down in order.
// Gives success then; an error only when the signals cannot be waited for.
boost::asio::awaitable<std::expected<void, std::string>> serve_until_stopped(Engine engine,
                                                                             std::shared_ptr<net::HttpServer> server,
                                                                             std::shared_ptr<TabLoopTask> tab_loop);

}  // namespace tolvek
