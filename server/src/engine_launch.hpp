// The engine as this server starts it while the engine's own start (its account tasks, REST
// polling and logins) is not part of the build: its state with the stored accounts, its runtime
// and the trade database, and no background thread.
#pragma once

#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tolvek {

boost::asio::awaitable<std::expected<Engine, std::string>> start_engine_without_tasks();

}  // namespace tolvek
