// The endpoints about the server process itself: its version, the published version, health
// figures and a restart.
#pragma once

#include "app_state.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string_view>

namespace tolvek {

inline constexpr std::chrono::milliseconds kUpdateCheckTimeout{5000};
inline constexpr std::chrono::milliseconds kRestartDelay{500};

// {"version": APP_VERSION_FULL}
net::HttpResponse get_version();

// Reads the manifest (a new client each call, the time-out for the whole request) whatever the
// status; always 200: {"changelog"?, "current", "latest", "update_available"}.
boost::asio::awaitable<net::HttpResponse> update_check(std::chrono::milliseconds timeout = kUpdateCheckTimeout);

// The resident memory in MiB from the text of /proc/self/status; 0.0 when it is not there.
double memory_mb_from_status(std::string_view status_text);

// A figure read anew at most once per interval; between reads every caller gets the last one. The
// health answer's memory figure comes from one, so that a monitor polling health (or a load test)
// does not make every answer format the kernel's whole status page. Callable from any thread: the
// caller that finds the figure stale reads it, the others meanwhile answer the last one.
class CachedReading {
public:
    using Clock = std::chrono::steady_clock;

    CachedReading(std::chrono::milliseconds interval, std::function<double()> read)
        : interval_(interval), read_(std::move(read)) {}

    double get(Clock::time_point now);

private:
    static constexpr Clock::rep kNeverRead = std::numeric_limits<Clock::rep>::min();

    std::chrono::milliseconds interval_;
    std::function<double()> read_;
    std::atomic<Clock::rep> read_at_{kNeverRead};
    std::atomic<double> value_{0.0};
};

inline constexpr std::chrono::milliseconds kMemoryReadInterval{1000};

// {"accounts","memory_mb","status","tabs","tick_ms","tick_us","uptime_secs","version","ws_connections"};
// the memory figure is at most kMemoryReadInterval old.
net::HttpResponse get_health(const AppState& state);

// Logs, starts restart_process on the executor of the caller without waiting, answers
// {"status":"restarting"}.
boost::asio::awaitable<net::HttpResponse> restart_server(std::chrono::milliseconds delay = kRestartDelay);

// After the delay, starts this executable again with the same arguments and ends this process
// with status 0; when the start fails it logs why and the server goes on.
boost::asio::awaitable<void> restart_process(std::chrono::milliseconds delay = kRestartDelay);

}  // namespace tolvek
