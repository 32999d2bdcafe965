#include "engine/jobs/background_start.hpp"

#include "base/log.hpp"
#include "bitopro/usdtwd.hpp"
#include "engine/jobs/fr_realtime.hpp"
#include "engine/jobs/job_table.hpp"
#include "engine/orders/trade_finalizer.hpp"
#include "engine/tasks/account_tasks.hpp"
#include "net/runtime.hpp"
#include "trade_db/trade_db.hpp"
#include "usdjpy/feed.hpp"

#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

using JobBody = std::function<asio::awaitable<void>(std::stop_token)>;

// The body of one roster row, built from the engine's handles: the refreshers from their rows of
// the job table, the other jobs here; null for a row that has no job of its own (the account row)
// or whose job the caller did not hand in.
JobBody row_job(BackgroundJob job, const Engine& engine, const BackgroundJobPlan& plan,
                const BackgroundTaskOptions& options) {
    using enum BackgroundJob;
    EngineStateHandle state = engine.state;
    std::shared_ptr<TradeDb> db = engine.trade_db;
    if (const JobRow* row = job_row(job)) {
        return [row, state, db, key = plan.binance_spot_api_key](std::stop_token stop) {
            JobInputs inputs;
            inputs.state = state;
            inputs.db = db;
            inputs.api_key = key;
            return run_job_row(*row, std::move(inputs), JobControl(stop));
        };
    }
    switch (job) {
        case usdjpy_feed:
            return [state](std::stop_token stop) { return run_usdjpy_feed(state, stop); };
        case usdtwd_rate:
            return [state](std::stop_token stop) { return run_usdtwd_refresh(state, stop); };
        case fr_realtime_sampler:
            return [state, db](std::stop_token stop) { return run_fr_realtime_sampler(state, db, JobControl(stop)); };
        case fr_realtime_pruner:
            return [db](std::stop_token stop) { return run_fr_realtime_pruner(db, JobControl(stop)); };
        case binance_leverage_setup:
        case bybit_leverage_setup: {
            const EngineJob& sweep =
                job == binance_leverage_setup ? options.binance_leverage_sweep : options.bybit_leverage_sweep;
            if (!sweep) return nullptr;
            return [sweep, state](std::stop_token stop) { return sweep(state, stop); };
        }
        case trade_finalizer:
            return [state, db](std::stop_token stop) { return trade_finalizer_job(state, db, stop); };
        default:
            // The account row starts its threads itself; every other row is in the job table.
            return nullptr;
    }
}

void start_row(const Engine& engine, BackgroundJob job, JobBody body) {
    std::string name(background_job_name(job));
    bool started = false;
    try {
        started = engine.start_thread(name, [runtime = engine.runtime, name, body = std::move(body)](
                                                std::stop_token stop) { run_job_thread(*runtime, name, body(stop)); });
    } catch (const std::exception& e) {
        // The engine cannot run without its background jobs; nothing is retried.
        log::error(kLog, "Background job {} could not start its thread: {}", name, e.what());
        std::abort();
    }
    if (!started) log::warn(kLog, "Background job {} not started: the engine is stopping", name);
}

}  // namespace

BackgroundJobPlan start_background_tasks(const Engine& engine, const BackgroundTaskOptions& options) {
    // One copy of the accounts: every start condition and the account threads come from it.
    std::map<std::string, AccountCredentials> accounts = engine.state->lock()->credentials.accounts;
    BackgroundJobPlan plan = plan_background_jobs(accounts, engine.trade_db != nullptr);
    BackgroundJobPlan started;
    started.binance_spot_api_key = plan.binance_spot_api_key;
    if (!engine.runtime) {
        log::error(kLog, "Background jobs not started: the engine has no runtime");
        return started;
    }
    for (BackgroundJob job : plan.jobs) {
        if (job == BackgroundJob::account_jobs) {
            for (const auto& [id, account] : accounts) spawn_account_tasks(engine, account, AccountKeyRule::start_up);
            started.jobs.push_back(job);
            continue;
        }
        JobBody body = row_job(job, engine, plan, options);
        if (!body) {
            log::warn(kLog, "Background job {} not started: no job was handed in", background_job_name(job));
            continue;
        }
        start_row(engine, job, std::move(body));
        started.jobs.push_back(job);
    }
    return started;
}

}  // namespace tolvek
