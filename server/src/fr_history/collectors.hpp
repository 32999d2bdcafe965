// What the two funding-history collectors share: the durations they wait (one record with a
// process-wide test override), the period of a configured interval, the stop-aware wait for a
// schedule point, the guard that turns an escaping exception into a failure text, and the
// start-up step that starts both collectors.
#pragma once

#include "config/fr_history.hpp"
#include "fr_history/db.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::fr_history {

// Both collectors wait this long after they are started (the log lines name it in seconds).
inline constexpr std::chrono::seconds kFrStartDelay{30};
// The one-time Binance seven-day job's pause between two pages.
inline constexpr std::chrono::seconds kFrRecentPagePause{30};
// The Binance USD-M bulk tick's fixed period.
inline constexpr std::chrono::seconds kFrBinanceBulkPeriod{300};

struct FrCollectorTimings {
    std::chrono::milliseconds start_delay = kFrStartDelay;
    std::chrono::milliseconds recent_page_pause = kFrRecentPagePause;
    // The length of one second of the configured intervals (backfill_interval_sec and
    // incremental_interval_sec): the backfill tick and the incremental cycle periods.
    std::chrono::milliseconds interval_second{1000};
    std::chrono::milliseconds bulk_period = kFrBinanceBulkPeriod;
};

// The values in force (the defaults above unless a ScopedFrCollectorTimings is alive). Each
// collector reads them once, when it starts.
FrCollectorTimings fr_collector_timings();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedFrCollectorTimings {
public:
    explicit ScopedFrCollectorTimings(FrCollectorTimings timings);
    ~ScopedFrCollectorTimings();
    ScopedFrCollectorTimings(const ScopedFrCollectorTimings&) = delete;
    ScopedFrCollectorTimings& operator=(const ScopedFrCollectorTimings&) = delete;

private:
    FrCollectorTimings previous_;
};

// The period of a configured interval: max(seconds, 1) interval seconds, capped at ten years so
// that no oversized setting overflows the schedule's clock arithmetic.
std::chrono::milliseconds fr_interval_period(std::uint64_t seconds, const FrCollectorTimings& timings);

// The start delay of one collector ("backfill" or "incremental"), logged under its target before
// and after; false when the stop came first.
boost::asio::awaitable<bool> fr_start_delay(std::string_view target, std::string_view collector,
                                            const FrCollectorTimings& timings, std::stop_token stop);

// Waits until the instant (at once when it has passed); false when the stop came first.
boost::asio::awaitable<bool> fr_wait_until(std::chrono::steady_clock::time_point at, std::stop_token stop);

// Runs one refresh, pass or tick; an exception that escapes it comes back as its failure text, so
// that one broken step is logged like any failure and the collector goes on.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> guarded(
    boost::asio::awaitable<std::expected<T, std::string>> step) {
    std::string failure;
    try {
        co_return co_await std::move(step);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return std::unexpected(std::move(failure));
}

// The start-up step of the collectors. With the history off: nothing. On without a database:
// the warning that the workers are skipped. Otherwise one context (the client and the eight
// limiters of the configured pacing) for both, the backfill collector and then the incremental
// collector spawned on the executor, and the line naming the configured intervals. The stop ends
// both at their next wait (the server never stops them).
void start_fr_history_collectors(const boost::asio::any_io_executor& ex, const FrHistoryConfig& config,
                                 std::shared_ptr<FrHistoryDb> db, net::HttpClient client, std::stop_token stop = {});

}  // namespace tolvek::fr_history
