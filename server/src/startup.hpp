// The process start-up: logging, the .env file, the banner, the self-update, the engine, the
// configuration and its tabs, the application state, the background tasks, the router, the
// listener, the tray and serving. Only the update check and the engine start are awaited before
// serving.
#pragma once

#include "app_state.hpp"
#include "net/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tolvek {

inline constexpr std::string_view kDefaultListenAddress = "0.0.0.0:8080";
inline constexpr std::chrono::seconds kSpreadCleanupInterval{300};

// The listener address: TOLVEK_LISTEN when set, else "0.0.0.0:8080".
std::string listen_address();
// "host:port" ("[::1]:8080" for IPv6) as host and port.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(std::string_view address);

// The address a browser on this machine opens for a listener on host and port: "localhost" for
// the wildcard addresses, brackets around an IPv6 host ("http://127.0.0.1:50407").
std::string browser_address(std::string_view host, std::uint16_t port);

// Forever: after each interval, deletes the spread-history rows older than one hour from the
// engine's trade database (none: nothing to do) and logs at debug level how many went.
boost::asio::awaitable<void> run_spread_history_cleanup(AppStateHandle state,
                                                        std::chrono::milliseconds interval = kSpreadCleanupInterval);

// The start-up sequence, then serving until SIGTERM or SIGINT (serve_until_stopped); returns with
// a fatal error (the caller prints "Error: {}" and exits with 1) or after the orderly shutdown
// (the caller exits with 0). An applied update ends the process with status 0 from inside. The
// HTTP server's connections are served on `connection_threads`, which outlive the call.
boost::asio::awaitable<std::expected<void, std::string>> run_server(net::ContextThreads& connection_threads);

}  // namespace tolvek
