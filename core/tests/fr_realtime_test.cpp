/*
 * Follows funding rates from the open tabs into the fr_realtime_history table and out of it again
 * when they grow old. The fixture holds a real SQLite file in a temporary directory, the shared
 * engine state and a clock set to a known time. Some tests call the collecting, sampling and
 * pruning steps directly; the others run the sampler or the pruner as a job on its own thread and
 * wait for rows or log records to appear. Those jobs are ended in a set order: request the stop,
 * join the thread, then stop the runtime.
 */
#include "engine/jobs/fr_realtime.hpp"

#include "base/log.hpp"
#include "net/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'750'000'000'000;
// Seven days in milliseconds, the age up to which a sample is kept.
constexpr std::int64_t kWeekMs = 604'800'000;

// Side B may be left out. Its symbol is then empty, which makes the collector skip it, so such a
// tab yields one sample at most.
TabState tab(std::string account_a, std::string type_a, std::string symbol_a, FundingInfo funding_a,
             std::string account_b = {}, std::string type_b = {}, std::string symbol_b = {},
             FundingInfo funding_b = {}) {
    TabState t;
    t.account_id_a = std::move(account_a);
    t.exchange_type_a = std::move(type_a);
    t.symbol_a = std::move(symbol_a);
    t.funding_a = funding_a;
    t.account_id_b = std::move(account_b);
    t.exchange_type_b = std::move(type_b);
    t.symbol_b = std::move(symbol_b);
    t.funding_b = funding_b;
    return t;
}

FundingInfo funding(double rate, std::uint64_t next, std::uint64_t interval) {
    FundingInfo f;
    f.rate = rate;
    f.next_settlement_ms = next;
    f.interval_hours = interval;
    return f;
}

class FrRealtime : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TradeDb::open(path());
        ASSERT_TRUE(opened) << opened.error();
        db = std::make_shared<TradeDb>(std::move(*opened));
        auto guard = state->lock();
        // Tabs are cleared so that a pass sees just what the test sets. The two accounts matter
        // because a side without an exchange type takes its exchange from its account.
        guard->tabs.clear();
        guard->credentials.put_account(AccountCredentials{"acc-bybit", "bybit", "main", {}});
        guard->credentials.put_account(AccountCredentials{"acc-okx", "okx", "second", {}});
    }

    std::string path() const { return (dir / "trades.db").string(); }
    // The lock lasts for this one statement, so a job can read the tabs as soon as they are in
    // place.
    void set_tabs(std::vector<TabState> tabs) { state->lock()->tabs = std::move(tabs); }
    std::vector<FrRealtimeEntry> rows(std::string_view exchange, std::string_view symbol) const {
        return db->fr_realtime_history(exchange, symbol, 0).value();
    }
    // Counts through a connection of its own and over all exchanges and symbols, so it also
    // catches rows that a lookup by name would miss.
    std::int64_t row_count() const {
        auto conn = sqlite::Database::open(path());
        auto stmt = conn->prepare("SELECT COUNT(*) FROM fr_realtime_history");
        EXPECT_TRUE(stmt->step().value());
        return stmt->column_int64(0).value();
    }
    // The TradeDb stays open while the table disappears beneath it, so its later prunes fail at
    // the statement and not at opening.
    void drop_samples_table() const {
        auto conn = sqlite::Database::open(path());
        ASSERT_TRUE(conn->exec("DROP TABLE fr_realtime_history"));
    }

    testkit::TempDir dir;
    // Fixed at kNow, as the pruning pass takes no time argument and the rows' ages are counted
    // back from this value.
    testkit::TestClock clock{kNow};
    std::shared_ptr<TradeDb> db;
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
};

TEST_F(FrRealtime, SidesAreSampledOncePerExchangeAndSymbolInTabOrder) {
    set_tabs({
        tab("acc-bybit", "", "BTCUSDT", funding(0.0001, 1'750'003'600'000, 8), "acc-okx", "", "BTC-USDT-SWAP",
            funding(0.0, 1'750'003'600'000, 4)),
        // The same pair again, with other values: the first tab's values stay.
        tab("acc-bybit", "", "BTCUSDT", funding(0.0009, 1'750'009'000'000, 1)),
        // The tab's exchange type wins over its account; no account and no type: skipped.
        tab("acc-bybit", "binance", "BTCUSDT", funding(0.0002, 7, 8), "gone", "", "ETHUSDT", funding(0.0003, 7, 8)),
        // No funding data yet (rate 0, no next settlement), an empty symbol: skipped.
        tab("acc-okx", "", "ETH-USDT-SWAP", funding(0.0, 0, 8), "acc-okx", "", "", funding(0.0001, 7, 8)),
        // An empty type with an account of another exchange; a type without any account.
        tab("", "", "XUSDT", funding(0.5, 7, 8), "", "kucoin", "XBTUSDTM", funding(-0.0001, 0, 8)),
    });
    // A side has data when either the rate or the next settlement is not 0: OKX passes with rate
    // 0, and KuCoin with no settlement time. BTCUSDT appears twice because the exchange is part of
    // what makes a sample unique.
    const std::vector<FundingSample> expected = {
        {"bybit", "BTCUSDT", 0.0001, 1'750'003'600'000, 8},
        {"okx", "BTC-USDT-SWAP", 0.0, 1'750'003'600'000, 4},
        {"binance", "BTCUSDT", 0.0002, 7, 8},
        {"kucoin", "XBTUSDTM", -0.0001, 0, 8},
    };
    // The guard is released when this statement ends, before sample_fr_realtime is given the state
    // handle.
    EXPECT_EQ(collect_funding_samples(*state->lock()), expected);

    sample_fr_realtime(state, *db, kNow);
    EXPECT_EQ(row_count(), 4);
    EXPECT_EQ(rows("bybit", "BTCUSDT"),
              (std::vector<FrRealtimeEntry>{{kNow, 0.0001, 1'750'003'600'000, 8, std::nullopt}}));
    EXPECT_EQ(rows("okx", "BTC-USDT-SWAP"),
              (std::vector<FrRealtimeEntry>{{kNow, 0.0, 1'750'003'600'000, 4, std::nullopt}}));
    // Unchanged values are stored again under the new time, so 4 + 4 = 8 rows. Duplicates are
    // dropped within a pass, not between passes.
    sample_fr_realtime(state, *db, kNow + 60'000);
    EXPECT_EQ(row_count(), 8);
    EXPECT_EQ(rows("bybit", "BTCUSDT").back().timestamp_ms, kNow + 60'000);
}

TEST_F(FrRealtime, AFailedInsertLosesOnlyItsSample) {
    // SQLite stores a NaN as NULL, which the rate column refuses.
    set_tabs({tab("acc-bybit", "", "BTCUSDT", funding(std::nan(""), 0, 8), "acc-okx", "", "BTC-USDT-SWAP",
                  funding(0.0002, 5, 8)),
              tab("acc-okx", "", "ETH-USDT-SWAP", funding(0.0003, 5, 8))});
    log::Capture capture;
    // NaN is not equal to 0, so this side passes the check for missing data and gets as far as the
    // insert.
    sample_fr_realtime(state, *db, kNow);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "tolvek_core::engine");
    // Only the start is compared, because what follows is the text of the database error.
    EXPECT_TRUE(records[0].text.starts_with("FR realtime insert failed for bybit/BTCUSDT: ")) << records[0].text;
    EXPECT_EQ(rows("okx", "BTC-USDT-SWAP").size(), 1u);
    EXPECT_EQ(rows("okx", "ETH-USDT-SWAP").size(), 1u);
}

TEST_F(FrRealtime, AnUnsignedTimeBeyondTheSignedRangeIsKeptAtItsLargestValue) {
    set_tabs({tab("acc-bybit", "", "BTCUSDT", funding(0.0001, std::numeric_limits<std::uint64_t>::max(), 8))});
    const auto samples = collect_funding_samples(*state->lock());
    ASSERT_EQ(samples.size(), 1u);
    // A plain cast would turn the largest unsigned value into -1, a time before every other.
    EXPECT_EQ(samples[0].next_settlement_ms, std::numeric_limits<std::int64_t>::max());
}

TEST_F(FrRealtime, TheSamplerRunsItsFirstPassAtOnceWithTheClockTime) {
    set_tabs({tab("acc-bybit", "", "BTCUSDT", funding(0.0001, 5, 8))});
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    // A period far longer than the test: only the immediate first tick can write.
    std::thread job = start_job_thread(runtime, "fr_realtime_sampler",
                                       run_fr_realtime_sampler(state, db, JobControl(stop.get_token(), 1h)));
    std::vector<FrRealtimeEntry> written;
    // Waits at most 200 * 10 ms = 2 s and ends early once the row is there.
    for (int i = 0; i < 200 && written.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        written = rows("bybit", "BTCUSDT");
    }
    stop.request_stop();
    // A std::thread destroyed while still joinable would terminate the whole test program, so the
    // join comes before any ASSERT that could return early.
    job.join();
    runtime->stop();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].timestamp_ms, kNow);
}

TEST_F(FrRealtime, ATimedPruneLogsItsCountAtDebugOnly) {
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(db->insert_fr_realtime("bybit", "BTCUSDT", kNow - kWeekMs - 1 - i, 0.1, 0, 8));
    // Exactly a week old and therefore kept, while the five rows above are 1 to 5 ms older and go.
    ASSERT_TRUE(db->insert_fr_realtime("bybit", "BTCUSDT", kNow - kWeekMs, 0.1, 0, 8));
    log::Capture capture;
    prune_fr_realtime_pass(*db);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::debug);
    EXPECT_EQ(records[0].text, "Pruned 5 old FR realtime records");
    EXPECT_EQ(row_count(), 1);

    capture.clear();
    prune_fr_realtime_pass(*db);  // nothing left to delete: nothing to say
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(FrRealtime, ThePrunerPrunesTwiceAtStart) {
    drop_samples_table();  // every prune now fails, and says so
    log::Capture capture;
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job =
        start_job_thread(runtime, "fr_realtime_pruner", run_fr_realtime_pruner(db, JobControl(stop.get_token(), 1h)));
    for (int i = 0; i < 200 && capture.count("FR realtime prune failed: ") < 2; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // a third prune would come now if the pacing were wrong
    stop.request_stop();
    job.join();
    runtime->stop();
    // The prune at start fails once and the first timed pass, which does not wait for the period,
    // fails once more.
    EXPECT_EQ(capture.count("FR realtime prune failed: "), 2u);
    for (const auto& r : capture.records()) EXPECT_EQ(r.level, log::Level::warn) << r.text;
}

TEST_F(FrRealtime, TheStartPruneIsSilentAndTheTimedOnesFollowThePeriod) {
    // The prune at start takes these three, so the timed pass right after it finds nothing and
    // stays silent.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->insert_fr_realtime("okx", "X", kNow - kWeekMs - 10, 0.1, 0, 8));
    log::Capture capture;
    // The rows the timed prunes reported, summed over their lines: a timed pass may fall between the
    // two inserts below and report them one at a time.
    const auto reported = [&] {
        int sum = 0;
        for (const auto& r : capture.records()) {
            int n = 0;
            // sscanf returns 1 only when the text begins as expected and a number was read, so
            // other log lines add nothing to the sum.
            if (std::sscanf(r.text.c_str(), "Pruned %d old FR realtime records", &n) == 1) sum += n;
        }
        return sum;
    };
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job = start_job_thread(runtime, "fr_realtime_pruner",
                                       run_fr_realtime_pruner(db, JobControl(stop.get_token(), 100ms)));
    // Each wait ends as soon as its condition holds; the bound only keeps a broken build from hanging.
    for (int i = 0; i < 4000 && row_count() != 0; ++i) std::this_thread::sleep_for(5ms);
    // Old rows written now are for a timed prune, which reports its count.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(db->insert_fr_realtime("okx", "X", kNow - kWeekMs - 10, 0.1, 0, 8));
    for (int i = 0; i < 4000 && reported() < 2; ++i) std::this_thread::sleep_for(5ms);
    stop.request_stop();
    job.join();
    runtime->stop();
    EXPECT_EQ(row_count(), 0);
    // A line with this count would mean the prune at start had reported its rows.
    EXPECT_FALSE(capture.contains("Pruned 3"));
    EXPECT_EQ(reported(), 2);
    for (const auto& r : capture.records()) {
        if (r.text.starts_with("Pruned ")) {
            EXPECT_EQ(r.level, log::Level::debug) << r.text;
        }
    }
}

}  // namespace
