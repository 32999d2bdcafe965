#include "engine/jobs/background_jobs.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using enum BackgroundJob;

// ---- Start conditions ----

AccountCredentials account(std::string id, std::string exchange, std::map<std::string, std::string> fields) {
    return AccountCredentials{std::move(id), std::move(exchange), "label", std::move(fields)};
}

struct PlanCase {
    std::string name;
    std::vector<AccountCredentials> accounts;
    bool database;
    std::vector<BackgroundJob> jobs;
    std::string binance_key;
    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

class StartConditions : public ::testing::TestWithParam<PlanCase> {};

TEST_P(StartConditions, PickTheRowsInRosterOrder) {
    const auto& c = GetParam();
    std::map<std::string, AccountCredentials> accounts;
    for (const auto& a : c.accounts) accounts.emplace(a.id, a);
    const BackgroundJobPlan plan = plan_background_jobs(accounts, c.database);
    std::vector<std::string_view> got;
    std::vector<std::string_view> want;
    for (auto j : plan.jobs) got.push_back(background_job_name(j));
    for (auto j : c.jobs) want.push_back(background_job_name(j));
    EXPECT_EQ(got, want);
    EXPECT_EQ(plan.binance_spot_api_key, c.binance_key);
}

const std::vector<BackgroundJob> kAlwaysWithDb = {usdjpy_feed,
                                                  usdtwd_rate,
                                                  fr_realtime_sampler,
                                                  fr_realtime_pruner,
                                                  kucoin_delisting_time_refresh,
                                                  binance_leverage_setup,
                                                  bybit_leverage_setup,
                                                  trade_finalizer};

INSTANTIATE_TEST_SUITE_P(
    Roster, StartConditions,
    ::testing::Values(
        PlanCase{"no_accounts", {}, true, kAlwaysWithDb, ""},
        PlanCase{"no_database",
                 {account("a", "binance_perp", {{"api_key", "K1"}}), account("b", "kucoin", {{"api_key", "K2"}})},
                 false,
                 {usdjpy_feed, usdtwd_rate, account_jobs, binance_exchange_info, kucoin_symbol_statuses,
                  binance_leverage_setup, bybit_leverage_setup},
                 ""},
        PlanCase{"binance_perp_only",
                 {account("a", "binance_perp", {{"api_key", "PERPKEY"}})},
                 true,
                 {usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner, kucoin_delisting_time_refresh,
                  binance_spot_delist_schedule, account_jobs, binance_exchange_info, binance_leverage_setup,
                  bybit_leverage_setup, trade_finalizer},
                 "PERPKEY"},
        PlanCase{
            "binance_spot_only",
            {account("a", "binance_spot", {{"api_key", "SPOTKEY"}})},
            true,
            {usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner, kucoin_delisting_time_refresh,
             binance_spot_delist_schedule, account_jobs, binance_leverage_setup, bybit_leverage_setup, trade_finalizer},
            "SPOTKEY"},
        // The spot id comes first in the key search, whatever the table order.
        PlanCase{"binance_spot_key_wins",
                 {account("a", "binance_perp", {{"api_key", "PERPKEY"}}),
                  account("b", "binance_spot", {{"api_key", ""}}), account("c", "binance_spot", {{"api_key", "S"}})},
                 true,
                 {usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner, kucoin_delisting_time_refresh,
                  binance_spot_delist_schedule, account_jobs, binance_exchange_info, binance_leverage_setup,
                  bybit_leverage_setup, trade_finalizer},
                 "S"},
        PlanCase{"bybit",
                 {account("a", "bybit", {{"api_key", "K"}})},
                 false,
                 {usdjpy_feed, usdtwd_rate, account_jobs, bybit_prelaunch, bybit_price_limits, bybit_perp_delistings,
                  bybit_spot_delisting_announcements, binance_leverage_setup, bybit_leverage_setup},
                 ""},
        PlanCase{
            "bitget_uta_spot_only",
            {account("a", "bitget_uta_spot", {{"api_key", "K"}})},
            false,
            {usdjpy_feed, usdtwd_rate, account_jobs, bitget_delistings, binance_leverage_setup, bybit_leverage_setup},
            ""},
        PlanCase{"kucoin_okx_bitget",
                 {account("a", "kucoin_perp", {{"api_key", "K"}}), account("b", "okx", {{"api_key", "K"}}),
                  account("c", "bitget_uta", {{"api_key", "K"}})},
                 true,
                 {usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner, kucoin_delisting_time_refresh,
                  kucoin_delisting_announcements, account_jobs, bitget_delistings, okx_perp_delisting_announcements,
                  bitget_symbol_statuses, kucoin_symbol_statuses, binance_leverage_setup, bybit_leverage_setup,
                  trade_finalizer},
                 ""},
        PlanCase{"hyperliquid_wallet_only",
                 {account("a", "hyperliquid", {{"wallet_address", "0xabc"}, {"api_key", ""}})},
                 false,
                 {usdjpy_feed, usdtwd_rate, account_jobs, hyperliquid_oi_caps, hyperliquid_delisted,
                  hyperliquid_delisting_votes, binance_leverage_setup, bybit_leverage_setup},
                 ""},
        // Present but empty keys, a wallet on a venue that needs a key, ids of another case.
        PlanCase{"empty_or_foreign_fields",
                 {account("a", "bybit", {{"api_key", ""}}), account("b", "binance_perp", {}),
                  account("c", "okx", {{"wallet_address", "x"}}), account("d", "Bybit", {{"api_key", "K"}}),
                  account("e", "bybit_spot", {{"api_key", "K"}})},
                 true,
                 {usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner, kucoin_delisting_time_refresh,
                  account_jobs, binance_leverage_setup, bybit_leverage_setup, trade_finalizer},
                 ""}),
    [](const auto& info) { return info.param.name; });

// ---- Pacing ----

// Records when each pass starts and ends, relative to the job's start.
struct PassLog {
    Clock::time_point origin = Clock::now();
    std::mutex mutex;
    std::vector<std::pair<long, long>> passes;  // (start ms, end ms)

    long ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count(); }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return passes.size();
    }
    std::vector<std::pair<long, long>> copy() {
        std::lock_guard lock(mutex);
        return passes;
    }
};

// A pass that lasts `durations[i]` the i-th time (the last one repeats) and stops the job after
// `count` passes.
JobPass timed_pass(std::shared_ptr<PassLog> log, std::vector<std::chrono::milliseconds> durations, std::size_t count,
                   std::shared_ptr<std::stop_source> stop) {
    return [log, durations, count, stop]() -> asio::awaitable<void> {
        const long start = log->ms();
        const std::size_t index = log->size();
        co_await net::sleep_for(durations[std::min(index, durations.size() - 1)]);
        std::lock_guard lock(log->mutex);
        log->passes.emplace_back(start, log->ms());
        if (log->passes.size() >= count) stop->request_stop();
    };
}

class JobFrame : public ::testing::Test {
protected:
    void run(JobPacing pacing, JobPass pass) {
        net::block_on(runtime.context(), run_paced_job("test_job", pacing, stop->get_token(), std::move(pass)));
    }
    net::Runtime runtime{2};
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
};

// The first point of the grid origin + k * period that is not before t.
Clock::time_point grid_at_or_after(Clock::time_point origin, Clock::duration period, Clock::time_point t) {
    if (t <= origin) return origin;
    return origin + ((t - origin + period - Clock::duration(1)) / period) * period;
}

TEST_F(JobFrame, FixedRateOverrunGetsOnePassAtOnceThenTheFirstTicksGrid) {
    ScopedJobPaceRecord record;
    auto log = std::make_shared<PassLog>();
    // Period 100 ms; the first pass lasts three and a half periods.
    constexpr auto period = 100ms;
    run(JobPacing::fixed_rate(period), timed_pass(log, {350ms, 5ms}, 4, stop));
    const auto p = log->copy();
    ASSERT_EQ(p.size(), 4u);
    const auto e = record.entries("test_job");
    ASSERT_GE(e.size(), 4u);
    const auto origin = e[0].planned;
    // For the messages: the time after the first tick, in microseconds.
    auto at = [origin](Clock::time_point t) {
        return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count()) + " us";
    };
    std::string pacing;
    for (const auto& entry : e) pacing += "asked " + at(entry.asked) + ", planned " + at(entry.planned) + "; ";
    SCOPED_TRACE(pacing);
    EXPECT_FALSE(e[0].waited);  // the first tick at once
    // The tick due during the overrun (one period after the first, unless the first was taken
    // late) comes at once.
    EXPECT_GE(e[1].asked - origin, 350ms);
    EXPECT_FALSE(e[1].waited);
    // Then the first grid point after the overrun (400 ms on an idle machine), not a second
    // catch-up: the tick is taken between the two asks around it, so it lies between their grid
    // points.
    EXPECT_EQ((e[2].planned - origin) % period, Clock::duration::zero());
    EXPECT_GE(e[2].planned, grid_at_or_after(origin, period, e[1].asked));
    EXPECT_LE(e[2].planned, grid_at_or_after(origin, period, e[2].asked));
    // Every tick: one period after the one before, or, after an overrun, the grid point the overrun
    // reached; never off the grid.
    for (std::size_t i = 1; i < e.size(); ++i) {
        const auto next = e[i - 1].planned + period;
        EXPECT_EQ((e[i].planned - origin) % period, Clock::duration::zero()) << i;
        EXPECT_GE(e[i].planned, std::max(next, grid_at_or_after(origin, period, e[i - 1].asked))) << i;
        EXPECT_LE(e[i].planned, std::max(next, grid_at_or_after(origin, period, e[i].asked))) << i;
    }
    // No pass starts before its tick (the log's origin comes before the job's).
    for (std::size_t i = 0; i < p.size(); ++i)
        EXPECT_GE(p[i].first, std::chrono::duration_cast<std::chrono::milliseconds>(e[i].planned - log->origin).count())
            << i;
    EXPECT_GE(p[2].first, 399);
    EXPECT_GE(p[3].first, 499);
}

// What follows a fixed-rate pass that overran its period by one and a half periods, per rule.
struct BehindCase {
    const char* name;
    JobPacing::Behind behind;
};

class JobFrameBehind : public JobFrame, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(JobFrameBehind, AnOverrunIsFollowedAsItsRuleSays) {
    ScopedJobPaceRecord record;
    auto log = std::make_shared<PassLog>();
    constexpr auto period = 100ms;
    run(JobPacing::fixed_rate(period).when_behind(GetParam().behind), timed_pass(log, {250ms, 5ms}, 3, stop));
    const auto e = record.entries("test_job");
    ASSERT_GE(e.size(), 3u);
    const auto origin = e[0].planned;
    const auto after_overrun = e[1];
    ASSERT_GE(after_overrun.asked - origin, 250ms);
    switch (GetParam().behind) {
        case JobPacing::Behind::one_at_once:
            // The tick due during the overrun comes at once, then the first grid again.
            EXPECT_EQ(after_overrun.planned, origin + period);
            EXPECT_FALSE(after_overrun.waited);
            EXPECT_EQ((e[2].planned - origin) % period, Clock::duration::zero());
            break;
        case JobPacing::Behind::next_tick:
            // No catch-up: the first grid point after the overrun's end.
            EXPECT_EQ((after_overrun.planned - origin) % period, Clock::duration::zero());
            EXPECT_GE(after_overrun.planned, origin + 3 * period);
            EXPECT_LE(after_overrun.planned, grid_at_or_after(origin, period, after_overrun.asked));
            break;
        case JobPacing::Behind::new_grid:
            // More than a period behind: a new grid from the overrun's end, the next pass at once.
            EXPECT_GE(after_overrun.planned - origin, 250ms);
            EXPECT_LE(after_overrun.planned, after_overrun.asked);
            EXPECT_FALSE(after_overrun.waited);
            EXPECT_EQ(e[2].planned - after_overrun.planned, period);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, JobFrameBehind,
                         ::testing::Values(BehindCase{"one_at_once", JobPacing::Behind::one_at_once},
                                           BehindCase{"next_tick", JobPacing::Behind::next_tick},
                                           BehindCase{"new_grid", JobPacing::Behind::new_grid}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobFrame, AStepThatGivesFalseEndsTheJobAndAFirstDelayPostponesTheFirstPass) {
    ScopedJobPaceRecord record;
    auto passes = std::make_shared<std::atomic<int>>(0);
    JobPlan plan;
    plan.name = "test_job";
    plan.pacing = JobPacing::sleep_after(1ms).first_after(30ms);
    net::block_on(runtime.context(), run_job(std::move(plan), stop->get_token(),
                                             [passes]() -> asio::awaitable<bool> { co_return ++*passes < 2; }));
    EXPECT_EQ(passes->load(), 2);  // the job ended by itself: the stop was never requested
    EXPECT_FALSE(stop->stop_requested());
    const auto e = record.entries("test_job");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].planned - e[0].asked, 30ms);
    EXPECT_TRUE(e[0].waited);
}

TEST_F(JobFrame, AnExceptionHookThatRethrowsEndsTheJobWithTheException) {
    auto passes = std::make_shared<std::atomic<int>>(0);
    JobPlan plan;
    plan.name = "test_job";
    plan.pacing = JobPacing::sleep_after(1ms);
    plan.on_exception = stream::end_job_with;
    log::Capture capture;
    auto job = run_job(std::move(plan), stop->get_token(), [passes]() -> asio::awaitable<bool> {
        ++*passes;
        throw std::runtime_error("broken");
        co_return true;
    });
    EXPECT_THROW(net::block_on(runtime.context(), std::move(job)), std::runtime_error);
    EXPECT_EQ(passes->load(), 1);
    EXPECT_FALSE(capture.contains("pass failed with an exception"));
}

TEST_F(JobFrame, SleepPacingStartsTheNextPassAfterThePreviousEnded) {
    ScopedJobPaceRecord record;
    auto log = std::make_shared<PassLog>();
    run(JobPacing::sleep_after(80ms), timed_pass(log, {60ms}, 3, stop));
    const auto p = log->copy();
    ASSERT_EQ(p.size(), 3u);
    const auto e = record.entries("test_job");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_FALSE(e[0].waited);  // the first pass at once
    EXPECT_EQ(e[0].planned, e[0].asked);
    for (std::size_t i = 1; i < p.size(); ++i) {
        // The sleep counts from the end of the pass before.
        EXPECT_TRUE(e[i].waited) << i;
        EXPECT_EQ(e[i].planned - e[i].asked, 80ms) << i;
        EXPECT_GE(p[i].first - p[i - 1].second, 79);
        EXPECT_GE(p[i].first - p[i - 1].first, 139);  // a fixed rate would give 80
    }
}

TEST_F(JobFrame, AnExceptionInAPassIsLoggedAndThePacingGoesOn) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    log::Capture capture;
    run(JobPacing::sleep_after(10ms), [calls, stop = stop]() -> asio::awaitable<void> {
        co_await net::sleep_for(1ms);
        if (++*calls == 3) stop->request_stop();
        if (*calls == 1) throw std::runtime_error("boom");
    });
    EXPECT_EQ(calls->load(), 3);
    EXPECT_TRUE(capture.contains(log::Level::error, "Background job test_job: pass failed with an exception: boom"));
}

// A job whose passes must land before their stores close: a stop during a pass waits for the pass
// to end. The io_context runs on this thread only, so each poll() runs exactly what is ready and the
// test sees where the job stands without any timing.
TEST(JobFrameFinish, AStopDuringAPassThatMustFinishWaitsForThePassToEnd) {
    asio::io_context io;
    std::stop_source stop;
    auto release = std::make_shared<net::AsyncNotify>(io.get_executor());
    auto passes = std::make_shared<int>(0);
    auto pass_ended = std::make_shared<bool>(false);
    JobPlan plan;
    plan.name = "finish_test";
    plan.pacing = JobPacing::sleep_after(1h);
    plan.finish_pass_on_stop = true;
    JobStep step = [release, passes, pass_ended]() -> asio::awaitable<bool> {
        ++*passes;
        co_await release->wait();
        *pass_ended = true;
        co_return true;
    };
    bool job_ended = false;
    bool pass_had_ended = false;
    asio::co_spawn(io, run_job(std::move(plan), stop.get_token(), std::move(step)), [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        job_ended = true;
        pass_had_ended = *pass_ended;
    });
    io.poll();
    ASSERT_EQ(*passes, 1);  // the pass runs and waits for its release
    stop.request_stop();
    io.poll();
    EXPECT_FALSE(job_ended) << "the job ended while its pass was still running";
    release->notify();
    io.poll();
    EXPECT_TRUE(job_ended);
    EXPECT_TRUE(pass_had_ended);
    EXPECT_EQ(*passes, 1);  // no pass after the stop
}

struct StopCase {
    std::string name;
    JobPacing pacing;
    bool pass_hangs;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class JobStop : public ::testing::TestWithParam<StopCase> {};

// The stop ends the job's thread wherever the job waits: in a long pass (the pass is left to finish
// alone), in a fixed-rate wait, or in a sleep. Each wait is an hour, so only the stop ends it within
// the test's wait.
TEST_P(JobStop, EndsTheThreadWhereverTheJobWaits) {
    const auto& c = GetParam();
    ScopedJobPaceRecord record;
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    auto started = std::make_shared<std::atomic<int>>(0);
    JobPass pass = [started, hangs = c.pass_hangs]() -> asio::awaitable<void> {
        ++*started;
        co_await net::sleep_for(hangs ? std::chrono::milliseconds(1h) : 1ms);
    };
    std::thread thread =
        start_job_thread(runtime, "stop_test", run_paced_job("stop_test", c.pacing, stop.get_token(), std::move(pass)));
    // The stop comes once the job is where the case puts it: inside the pass that hangs, or past
    // the first pass, when the frame has noted the wait it begins for the next one.
    const std::size_t notes = c.pass_hangs ? 1 : 2;
    const auto until = Clock::now() + testkit::kEventWait;
    while ((started->load() == 0 || record.entries("stop_test").size() < notes) && Clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(started->load(), 1);
    ASSERT_EQ(record.entries("stop_test").size(), notes);
    stop.request_stop();
    auto joined = std::async(std::launch::async, [&] { thread.join(); });
    EXPECT_TRUE(joined.wait_for(testkit::kEventWait) == std::future_status::ready)
        << "the job kept waiting after the stop";
    EXPECT_EQ(started->load(), 1);
    runtime->stop();
}

INSTANTIATE_TEST_SUITE_P(Waits, JobStop,
                         ::testing::Values(StopCase{"in_a_pass", JobPacing::sleep_after(10ms), true},
                                           StopCase{"in_a_fixed_rate_wait", JobPacing::fixed_rate(1h), false},
                                           StopCase{"in_a_sleep", JobPacing::sleep_after(1h), false}),
                         [](const auto& info) { return info.param.name; });

TEST(JobThread, AnExceptionEscapingTheJobIsLoggedWithItsName) {
    net::Runtime runtime(1);
    log::Capture capture;
    run_job_thread(runtime, "broken_job", []() -> asio::awaitable<void> {
        co_await net::sleep_for(1ms);
        throw std::runtime_error("gone");
    }());
    EXPECT_TRUE(capture.contains(log::Level::error, "Background job broken_job ended abnormally: gone"));
}

}  // namespace
