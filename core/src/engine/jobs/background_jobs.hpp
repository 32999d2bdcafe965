// The frame every background job of the engine runs in: a thread of its own that blocks on the
// engine's runtime until the job ends, passes paced by a fixed-rate timer or by a sleep after each
// pass, and a stop that ends the job within a moment wherever it waits. Also the roster of the
// jobs that engine start-up launches, with the one function that decides which of them start.
#pragma once

#include "credentials/credential_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvek {

namespace net {
class Runtime;
}

// What a job is given beside its handles: the stop signal, and overrides that tests use to shorten
// the job's pacing period and its request time-out.
// Not an aggregate on purpose: a default `JobControl{}` argument may end up inside a co_await
// expression, where g++ 12 mis-destroys aggregate temporaries.
struct JobControl {
    JobControl() = default;
    explicit JobControl(std::stop_token s, std::optional<std::chrono::milliseconds> p = std::nullopt,
                        std::optional<std::chrono::milliseconds> t = std::nullopt)
        : stop(std::move(s)), period(p), request_timeout(t) {}

    std::stop_token stop;
    std::optional<std::chrono::milliseconds> period;
    std::optional<std::chrono::milliseconds> request_timeout;

    std::chrono::milliseconds period_or(std::chrono::milliseconds standard) const { return period.value_or(standard); }
    std::chrono::milliseconds timeout_or(std::chrono::milliseconds standard) const {
        return request_timeout.value_or(standard);
    }
};

// How passes follow each other. Fixed rate: the first tick at once, then every period counted from
// it; a pass that overruns is followed by one pass at once and then the grid again (missed ticks
// are dropped). Sleep after: the first pass at once, then the period after the end of every pass.
// A failed pass never changes the pacing.
struct JobPacing {
    enum class Kind { fixed_rate, sleep_after };
    Kind kind = Kind::sleep_after;
    std::chrono::milliseconds period{0};

    static JobPacing fixed_rate(std::chrono::milliseconds p) { return {Kind::fixed_rate, p}; }
    static JobPacing sleep_after(std::chrono::milliseconds p) { return {Kind::sleep_after, p}; }
};

// One pass of a job, called once per pass. A pass may be left running when the stop comes (the
// frame keeps this function alive until it ends), so it must check the stop before it writes.
using JobPass = std::function<boost::asio::awaitable<void>()>;

// Runs passes with the pacing until the stop is requested; returns right after the stop, even in
// the middle of a pass (which then finishes on its own and must write nothing). An exception that
// escapes a pass is logged at error level with the job's name, and the pacing goes on.
boost::asio::awaitable<void> run_paced_job(std::string name, JobPacing pacing, std::stop_token stop, JobPass pass);

// Runs one pass the way run_paced_job runs each of its passes: true when it ended, false when the
// stop came first (the pass is then left to finish on its own and must write nothing). For
// one-shot jobs, and for a job whose first pass comes before its pacing starts.
boost::asio::awaitable<bool> run_single_pass(std::string name, std::stop_token stop, JobPass pass);

// The thread body: enters the runtime and blocks on the job until it returns. An exception that
// escapes it is logged with the job's name.
void run_job_thread(net::Runtime& runtime, std::string name, boost::asio::awaitable<void> job);

// Starts that body on a new thread, which keeps the runtime alive while it runs. The caller
// detaches or joins the thread.
std::thread start_job_thread(std::shared_ptr<net::Runtime> runtime, std::string name, boost::asio::awaitable<void> job);

// Tests only: how each pass of a paced job was paced, as the frame decided it. `asked` is when the
// frame began to wait for the pass (the job's start, or the end of the previous pass), `planned`
// the tick it waited for (fixed rate) or the end of its sleep (sleep after); `waited` is false when
// the tick was already due, so the pass started at once. A test checks these decisions instead of
// the arrival times of the passes' effects, which a loaded machine delays.
struct JobPaceEntry {
    std::string job;
    std::chrono::steady_clock::time_point asked;
    std::chrono::steady_clock::time_point planned;
    bool waited = false;
};

// While alive, every pass of every paced job of the process is noted, in order.
class ScopedJobPaceRecord {
public:
    ScopedJobPaceRecord();
    ~ScopedJobPaceRecord();
    ScopedJobPaceRecord(const ScopedJobPaceRecord&) = delete;
    ScopedJobPaceRecord& operator=(const ScopedJobPaceRecord&) = delete;

    // The entries of the job of this name, in order.
    std::vector<JobPaceEntry> entries(std::string_view job) const;
};

// ---- Roster ----

// The background jobs in start order; the value is the row of the start roster.
enum class BackgroundJob : std::uint8_t {
    usdjpy_feed = 1,
    usdtwd_rate,
    fr_realtime_sampler,
    fr_realtime_pruner,
    kucoin_delisting_time_refresh,
    kucoin_delisting_announcements,
    binance_spot_delist_schedule,
    account_jobs,  // the per-account threads; which accounts get them is the account spawners' rule
    hyperliquid_oi_caps,
    bybit_prelaunch,
    bybit_price_limits,
    binance_exchange_info,
    bybit_perp_delistings,
    bybit_spot_delisting_announcements,
    bitget_delistings,
    okx_perp_delisting_announcements,
    hyperliquid_delisted,
    hyperliquid_delisting_votes,
    bitget_symbol_statuses,
    kucoin_symbol_statuses,
    binance_leverage_setup,
    bybit_leverage_setup,
    trade_finalizer,
};

// A short name for logs and thread records ("bybit_prelaunch").
std::string_view background_job_name(BackgroundJob job) noexcept;

// The jobs to start, in order, and the API key the Binance spot delist schedule is read with.
struct BackgroundJobPlan {
    std::vector<BackgroundJob> jobs;
    std::string binance_spot_api_key;  // set exactly when binance_spot_delist_schedule starts

    bool starts(BackgroundJob job) const noexcept;
};

// The start conditions, evaluated once at start-up from the accounts and whether a trade database
// is open. An account counts for an exchange id when its `exchange` equals the id exactly and the
// credential field the job needs (`api_key`, or `wallet_address` for Hyperliquid) is not empty.
// The Binance key comes from the ids binance_spot, binance, binance_perp, binance_pm in this order:
// the first id that has such an account gives the key of its first one in the table.
// account_jobs is listed whenever there is an account at all.
BackgroundJobPlan plan_background_jobs(const std::map<std::string, AccountCredentials>& accounts, bool has_trade_db);

}  // namespace tolvek
