// The frame every background job of the engine runs in: a thread of its own that blocks on the
// engine's runtime until the job ends, with its passes on the job runner (paced by a fixed-rate
// timer or by a sleep after each pass, a stop that ends the job within a moment wherever it
// waits). Also the roster of the jobs that engine start-up launches, with the one function that
// decides which of them start.
#pragma once

#include "credentials/credential_store.hpp"
#include "stream/job.hpp"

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

// The frame of the passes is the stream kit's job runner (stream/job.hpp), which a venue's own
// polls run on as well.
using stream::exception_text;
using stream::going_on;
using stream::JobPaceEntry;
using stream::JobPacing;
using stream::JobPass;
using stream::JobPlan;
using stream::JobStep;
using stream::run_job;
using stream::run_paced_job;
using stream::run_single_pass;
using stream::ScopedJobPaceRecord;

// The thread body: enters the runtime and blocks on the job until it returns. An exception that
// escapes it is logged with the job's name.
void run_job_thread(net::Runtime& runtime, std::string name, boost::asio::awaitable<void> job);

// Starts that body on a new thread, which keeps the runtime alive while it runs. The caller
// detaches or joins the thread.
std::thread start_job_thread(std::shared_ptr<net::Runtime> runtime, std::string name, boost::asio::awaitable<void> job);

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
