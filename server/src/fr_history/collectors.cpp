/*
 * Hands both collectors the waiting times they share and launches them as detached coroutines on
 * one executor. A process-wide timings record behind a mutex holds the durations in force, and
 * callers get copies of it, so a later override doesn't change a copy already taken. The wait
 * helpers pass on the stop token and report whether the full wait took place.
 */
#include "fr_history/collectors.hpp"

#include "base/log.hpp"
#include "fr_history/backfill.hpp"
#include "fr_history/incremental.hpp"
#include "fr_history/mod.hpp"
#include "net/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <limits>
#include <mutex>

namespace tolvek::fr_history {

namespace {

constexpr std::string_view kStartTarget = "tolvek_server";
// 3653 days are ten years with three leap days, 315,619,200,000 ms.
constexpr std::chrono::milliseconds kLongestPeriod = std::chrono::hours(24 * 3653);

struct Current {
    std::mutex mutex;
    FrCollectorTimings timings;
};

Current& current() {
    static Current c;
    return c;
}

}  // namespace

FrCollectorTimings fr_collector_timings() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    return c.timings;
}

// Each override puts back the record it found, so nested ones must end in reverse order, as block
// scope does.
ScopedFrCollectorTimings::ScopedFrCollectorTimings(FrCollectorTimings timings) {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    previous_ = c.timings;
    c.timings = timings;
}

ScopedFrCollectorTimings::~ScopedFrCollectorTimings() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    c.timings = previous_;
}

std::chrono::milliseconds fr_interval_period(std::uint64_t seconds, const FrCollectorTimings& timings) {
    const auto unit =
        static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(timings.interval_second.count(), 1));
    const auto longest = static_cast<std::uint64_t>(kLongestPeriod.count());
    const std::uint64_t count = std::max<std::uint64_t>(seconds, 1);
    // Dividing first keeps the product from wrapping. With a 1000 ms unit, 0 seconds becomes 1000
    // ms, and a count above 315,619,200 gives the cap.
    const std::uint64_t ms = count > longest / unit ? longest : count * unit;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

boost::asio::awaitable<bool> fr_start_delay(std::string_view target, std::string_view collector,
                                            const FrCollectorTimings& timings, std::stop_token stop) {
    // The line names the constant, while the wait uses the timings, so under an override it still
    // says 30.
    log::info(target, "[fr-history][{}] startup delay: sleeping {}s before first tick", collector,
              kFrStartDelay.count());
    const bool slept = co_await net::sleep_for(timings.start_delay, stop);
    if (slept) log::info(target, "[fr-history][{}] startup delay complete", collector);
    co_return slept;
}

boost::asio::awaitable<bool> fr_wait_until(std::chrono::steady_clock::time_point at, std::stop_token stop) {
    const auto left = at - std::chrono::steady_clock::now();
    // An instant already passed leaves a negative duration, which is raised to zero.
    const bool slept = co_await net::sleep_for(std::max(left, std::chrono::steady_clock::duration::zero()), stop);
    co_return slept;
}

void start_fr_history_collectors(const boost::asio::any_io_executor& ex, const FrHistoryConfig& config,
                                 std::shared_ptr<FrHistoryDb> db, net::HttpClient client, std::stop_token stop) {
    if (!config.enabled) return;
    if (!db) {
        log::warn(kStartTarget, "[fr-history] workers skipped because DB is not available");
        return;
    }
    FrHistoryContext ctx = make_fr_history_context(std::move(client), config.rate_limit_per_sec);
    // This collector gets copies of the handle and context because the next line still needs both.
    boost::asio::co_spawn(ex, run_fr_backfill(db, ctx, config, stop), boost::asio::detached);
    boost::asio::co_spawn(ex, run_fr_incremental(db, std::move(ctx), config, stop), boost::asio::detached);
    log::info(kStartTarget, "[fr-history] workers started (backfill={}s incremental={}s)", config.backfill_interval_sec,
              config.incremental_interval_sec);
}

}  // namespace tolvek::fr_history
