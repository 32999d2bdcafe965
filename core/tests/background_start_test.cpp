/*
 * Starts an engine's background jobs with a thread starter that records each request and runs
 * nothing, then compares the recorded names with the roster rows and account threads expected for
 * the given accounts, database and options. The fixture's constructor installs the recorder and a
 * runtime. A test then adds accounts or opens the database, and calls `start()` last, because the
 * choice of threads depends on what the engine holds at that moment. Tests that need a job's
 * behaviour take its recorded body and run it on a thread of their own with a stop token.
 */
#include "engine/jobs/background_start.hpp"

#include "base/log.hpp"
#include "binance_announcements/delist_schedule.hpp"
#include "binance_common/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using enum BackgroundJob;

// Records the threads an engine starts, in order, with their bodies; runs none of them.
struct ThreadRecorder {
    struct Started {
        std::string name;
        std::function<void(std::stop_token)> body;
    };
    // Guards `started`. Both the starter closure and the readers below take it, and the readers
    // hand out copies, so nothing refers to the vector after the lock is released.
    std::mutex mutex;
    std::vector<Started> started;

    // The closure keeps a pointer to this recorder, so the recorder has to outlive every use of
    // the starter. Returning true tells the engine that the thread started, although the body is
    // merely stored.
    ThreadStarter starter() {
        return [this](std::string name, std::function<void(std::stop_token)> body) {
            std::lock_guard lock(mutex);
            started.push_back({std::move(name), std::move(body)});
            return true;
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& s : started) out.push_back(s.name);
        return out;
    }
    // Gives a copy of the first body recorded under the name. An unknown name gives an empty
    // function, which callers must test before calling.
    std::function<void(std::stop_token)> body(std::string_view name) {
        std::lock_guard lock(mutex);
        for (const auto& s : started)
            if (s.name == name) return s.body;
        return nullptr;
    }
};

std::vector<std::string> row_names(std::initializer_list<BackgroundJob> jobs) {
    std::vector<std::string> out;
    for (BackgroundJob job : jobs) out.emplace_back(background_job_name(job));
    return out;
}

// The names that are roster rows (not account threads), in order.
std::vector<std::string> rows_of(const std::vector<std::string>& names) {
    // A space tells the two kinds apart: "rest poller p" is an account thread, while a row name
    // such as "binance_exchange_info" has none.
    std::vector<std::string> out;
    for (const auto& n : names)
        if (n.find(' ') == std::string::npos) out.push_back(n);
    return out;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class BackgroundStart : public ::testing::Test {
protected:
    // The runtime is needed even though no body runs here: without one, `start_background_tasks`
    // logs an error and starts nothing.
    BackgroundStart() {
        engine.runtime = std::make_shared<net::Runtime>(2);
        engine.thread_starter = recorder.starter();
    }
    void TearDown() override { net::shutdown_http_transfers(); }

    void add(std::string id, std::string exchange, std::map<std::string, std::string> fields) {
        // `id` is copied, not moved, because the label is built from it in the same expression.
        // Account "p" is labelled "Lp", which the log texts of failed private threads show.
        engine.state->lock()->credentials.put_account(
            AccountCredentials{id, std::move(exchange), "L" + id, std::move(fields)});
    }
    // A failed ASSERT leaves just this helper, not the calling test, which would then go on
    // without a database and miss the rows that need one.
    void open_db() {
        auto db = TradeDb::open(dir / "trades.db");
        ASSERT_TRUE(db) << db.error();
        engine.trade_db = std::make_shared<TradeDb>(std::move(*db));
    }
    std::vector<std::string> start() {
        start_background_tasks(engine, options);
        return recorder.names();
    }

    // Declared first and so destroyed last, after the engine that may still hold the database file
    // inside it. The recorder likewise outlives the engine whose starter points to it.
    testkit::TempDir dir;
    ThreadRecorder recorder;
    Engine engine;
    BackgroundTaskOptions options;
    log::Capture logs;
};

TEST_F(BackgroundStart, WithoutAccountsTheAlwaysRowsStartInOrder) {
    open_db();
    EXPECT_EQ(start(), row_names({usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner,
                                  kucoin_delisting_time_refresh, binance_leverage_setup, bybit_leverage_setup,
                                  trade_finalizer}));
}

TEST_F(BackgroundStart, WithoutADatabaseNoDatabaseRowStarts) {
    // Four rows fewer than with a database: the two `fr_realtime` jobs,
    // `kucoin_delisting_time_refresh` and `trade_finalizer` all drop out. The order of the rest is
    // unchanged.
    EXPECT_EQ(start(), row_names({usdjpy_feed, usdtwd_rate, binance_leverage_setup, bybit_leverage_setup}));
}

TEST_F(BackgroundStart, ASweepThatWasNotHandedInIsLeftOutWithAWarning) {
    // An empty sweep must cost its own row and nothing else. The returned plan has to agree with
    // the threads that were really requested.
    options.bybit_leverage_sweep = nullptr;
    const auto plan = start_background_tasks(engine, options);
    EXPECT_EQ(recorder.names(), row_names({usdjpy_feed, usdtwd_rate, binance_leverage_setup}));
    EXPECT_FALSE(plan.starts(bybit_leverage_setup));
    EXPECT_TRUE(logs.contains(log::Level::warn, "Background job bybit_leverage_setup not started"));
}

TEST_F(BackgroundStart, BinanceAccountsGiveTheSpotKeyTheExchangeInfoAndOneIncomeThread) {
    open_db();
    // The perpetual account comes first, so a job that took the key of the first Binance account
    // would send PERPKEY and fail the header check at the end.
    add("p", "binance_perp", {{"api_key", "PERPKEY"}, {"secret_key", "S"}});
    add("s", "binance_spot", {{"api_key", "SPOTKEY"}, {"secret_key", "S"}});
    const auto names = start();
    EXPECT_EQ(rows_of(names),
              row_names({usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner,
                         kucoin_delisting_time_refresh, binance_spot_delist_schedule, binance_exchange_info,
                         binance_leverage_setup, bybit_leverage_setup, trade_finalizer}));
    for (std::string_view n : {"rest poller p", "income p", "private p", "rest poller s", "private s"})
        EXPECT_TRUE(has(names, n)) << n;
    EXPECT_FALSE(has(names, "income s"));

    // The schedule job reads with the binance_spot account's key.
    testkit::FakeVenue venue;
    // The override must be in place before the body runs, or the job would call the real endpoint.
    net::endpoints::ScopedOverride spot(kBinanceSpotRestEndpoint, venue.http_url());
    venue.on("GET", std::string(kBinanceSpotDelistSchedulePath), testkit::Reply::json("[]"));
    auto body = recorder.body(background_job_name(binance_spot_delist_schedule));
    ASSERT_TRUE(body);
    // `std::jthread` passes its own stop token to the lambda. Declared after the venue and the
    // override, it is stopped and joined before they go away if the next ASSERT returns early.
    std::jthread thread([body](std::stop_token stop) { body(stop); });
    ASSERT_TRUE(venue.wait_for_requests(1));
    thread.request_stop();
    thread.join();
    EXPECT_EQ(venue.requests().at(0).headers.get("X-MBX-APIKEY"), std::optional<std::string_view>("SPOTKEY"));
}

TEST_F(BackgroundStart, ByExactExchangeTextAndKey) {
    // Three of these accounts get no thread: "k" has a secret but no `api_key`, "u" has a key for
    // ftx, and "g" has a `private_key` alone. A `wallet_address` is enough for "h".
    add("y", "bybit_spot", {{"api_key", "K"}});
    add("k", "kucoin", {{"secret_key", "S"}});
    add("u", "ftx", {{"api_key", "K"}});
    add("g", "grvt", {{"private_key", "P"}});
    add("h", "hyperliquid", {{"wallet_address", "0xabc"}});
    add("b", "bitget_uta_spot", {{"api_key", "K"}});
    open_db();
    const auto names = start();
    // The rows follow the roster, not the order in which accounts were added: `bitget_delistings`
    // stands between Hyperliquid rows although the Bitget account came last.
    EXPECT_EQ(rows_of(names),
              row_names({usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner,
                         kucoin_delisting_time_refresh, hyperliquid_oi_caps, bitget_delistings, hyperliquid_delisted,
                         hyperliquid_delisting_votes, binance_leverage_setup, bybit_leverage_setup, trade_finalizer}));
    for (std::string_view n : {"rest poller y", "private y", "rest poller h", "private h", "rest poller b"})
        EXPECT_TRUE(has(names, n)) << n;
    for (std::string_view id : {"k", "u", "g"})
        for (std::string_view kind : {"rest poller", "private", "income"})
            EXPECT_FALSE(has(names, fmt::format("{} {}", kind, id))) << kind << " " << id;
}

TEST_F(BackgroundStart, RowBodiesRunTheirJobOnTheRuntimeUntilTheStop) {
    open_db();
    start();
    for (BackgroundJob job : {trade_finalizer, binance_leverage_setup, bybit_leverage_setup}) {
        auto body = recorder.body(background_job_name(job));
        ASSERT_TRUE(body) << background_job_name(job);
        std::stop_source stop;
        // Shared with the thread, because a job that ignores the stop is detached and may set the
        // promise after this iteration has ended.
        auto ended = std::make_shared<std::promise<void>>();
        auto ended_future = ended->get_future();
        std::thread thread([body, ended, token = stop.get_token()] {
            body(token);
            ended->set_value();
        });
        std::this_thread::sleep_for(50ms);  // most likely inside the job's wait when the stop comes
        EXPECT_EQ(ended_future.wait_for(0s), std::future_status::timeout) << background_job_name(job);
        stop.request_stop();
        // Each job runs until stopped: only the stop can end it within the wait.
        if (ended_future.wait_for(testkit::kEventWait) != std::future_status::ready) {
            ADD_FAILURE() << background_job_name(job) << " did not end on the stop";
            // Destroying a joinable `std::thread` would terminate the process, so the stuck thread
            // is let go and the remaining jobs are still checked.
            thread.detach();
            continue;
        }
        thread.join();
    }
    EXPECT_FALSE(logs.contains("ended abnormally"));
}

TEST_F(BackgroundStart, AccountThreadsThatCannotStartAreReportedAndTheRowsGoOn) {
    add("p", "binance_perp", {{"api_key", "K"}});
    auto record = recorder.starter();
    engine.thread_starter = [record](std::string name, std::function<void(std::stop_token)> body) {
        // Fails the account threads alone, told by the space in their names. They never reach the
        // recorder, so the names returned below are just the rows that started.
        if (name.find(' ') != std::string::npos)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return record(std::move(name), std::move(body));
    };
    const auto names = start();
    EXPECT_EQ(names, row_names({usdjpy_feed, usdtwd_rate, binance_exchange_info, binance_leverage_setup,
                                bybit_leverage_setup}));
    for (std::string_view n :
         {"rest poller p not started: ", "income p not started: ", "Lp (p) private WS not started: "})
        EXPECT_TRUE(logs.contains(log::Level::error, n)) << n;
}

TEST(BackgroundStartDeath, ARowWhoseThreadCannotStartEndsTheProcess) {
    // The threadsafe style runs the statement in a freshly executed copy of the test program,
    // which suits code that creates threads. The engine is built inside the statement for the same
    // reason.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Engine engine;
            engine.runtime = std::make_shared<net::Runtime>(1);
            engine.thread_starter = [](std::string, std::function<void(std::stop_token)>) -> bool {
                // With no accounts, the first thread requested is a roster row. Its failure is
                // fatal, unlike that of an account thread, which is logged and passed over.
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
            start_background_tasks(engine);
        },
        "");
}

TEST(BackgroundStartWithoutRuntime, StartsNothing) {
    ThreadRecorder recorder;
    Engine engine;
    // The starter works, so the empty list below comes from the missing runtime.
    engine.thread_starter = recorder.starter();
    log::Capture logs;
    start_background_tasks(engine);
    EXPECT_TRUE(recorder.names().empty());
    EXPECT_TRUE(logs.contains(log::Level::error, "Background jobs not started: the engine has no runtime"));
}

}  // namespace
