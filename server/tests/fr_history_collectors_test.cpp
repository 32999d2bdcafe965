// The two funding-history collector tasks against one stand-in per venue and a real history
// database file, with shortened timings and a fixed wall clock: the one-time Binance seven-day
// job, the hourly symbol refresh and the venue passes of the backfill ticks, the incremental
// cycle and the Binance bulk tick with their two schedules, the Binance venue pause, and the
// start-up step that starts both.
#include "fr_history/backfill.hpp"
#include "fr_history/collectors.hpp"
#include "fr_history/incremental.hpp"
#include "fr_history_fakes.hpp"

#include "base/log.hpp"
#include "binance/market.hpp"
#include "net/async.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::net::run_local;
namespace fr = tolvek::fr_history;
using Json = nlohmann::json;
using fr_fakes::eventually;
using fr_fakes::kHourMs;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::uint64_t kSevenDaysMs = 604'800'000;
constexpr std::uint64_t kWindowMs = 14'400'000;
constexpr const char* kBinancePath = "/fapi/v1/fundingRate";
constexpr const char* kBybitHistoryPath = "/v5/market/funding/history";

// Collector tasks on a context of their own thread. The stop ends them at their next wait; the
// thread ends once they have.
struct Runner {
    boost::asio::io_context context;
    std::stop_source stop;
    std::thread thread;
    std::atomic<int> running{0};

    void spawn(boost::asio::awaitable<void> task) {
        ++running;
        boost::asio::co_spawn(context, std::move(task), [this](std::exception_ptr) { --running; });
    }
    void run() {
        thread = std::thread([this] { context.run(); });
    }
    void finish() {
        stop.request_stop();
        if (thread.joinable()) thread.join();
    }
    ~Runner() { finish(); }
};

bool has_param(const RecordedRequest& r, std::string_view key) {
    return !testkit::query_param(r.query, key).empty();
}

// The all-symbol settlements of Binance's history path (requests without a symbol).
std::vector<RecordedRequest> all_symbol_requests(const testkit::FakeVenue& binance) {
    std::vector<RecordedRequest> out;
    for (auto& r : binance.requests(kBinancePath))
        if (!has_param(r, "symbol")) out.push_back(r);
    return out;
}

std::int64_t ms_between(const RecordedRequest& a, const RecordedRequest& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.arrived - a.arrived).count();
}

Reply binance_records(const std::vector<std::tuple<std::string, std::uint64_t, std::string>>& rows) {
    Json out = Json::array();
    for (const auto& [symbol, time, rate] : rows)
        out.push_back({{"symbol", symbol}, {"fundingTime", time}, {"fundingRate", rate}});
    return Reply::json(out.dump());
}

// A Bybit history answer of one settlement.
Reply bybit_row(std::uint64_t time) {
    const Json row = {{"fundingRate", "0.0001"}, {"fundingRateTimestamp", std::to_string(time)}};
    return Reply::json(Json{{"retCode", 0}, {"result", {{"list", Json::array({row})}}}}.dump());
}

struct FrCollectors : testing::Test {
    testkit::TempDir dir;
    std::shared_ptr<tolvek::FrHistoryDb> db = *tolvek::open_fr_history_db(dir / "fr_history.db");
    tolvek::sqlite::Database peek = *tolvek::sqlite::Database::open((dir / "fr_history.db").string());
    testkit::TestClock clock{kNow};
    fr_fakes::SeparateVenues venues;
    tolvek::log::Capture logs;
    tolvek::FrHistoryContext ctx = fr_fakes::fast_context();
    fr::ScopedFrCollectorTimings quick{{1ms, 1ms, 1000ms, 300'000ms}};
    std::unique_ptr<Runner> runner = std::make_unique<Runner>();  // last: ends before what it uses

    FrCollectors() { tolvek::binance_funding_info_cache::clear(); }
    ~FrCollectors() override {
        runner.reset();
        tolvek::binance_funding_info_cache::clear();
    }

    void backfill(tolvek::FrHistoryConfig config = {}) {
        runner->spawn(fr::run_fr_backfill(db, ctx, config, runner->stop.get_token()));
    }
    void incremental(tolvek::FrHistoryConfig config = {}) {
        runner->spawn(fr::run_fr_incremental(db, ctx, config, runner->stop.get_token()));
    }
    // Stops what runs and prepares a fresh runner.
    void restart() {
        runner->finish();
        runner = std::make_unique<Runner>();
    }
    void skip_recent_job() { ASSERT_TRUE(db->set_meta(fr::kBinanceRecentDoneKey, "1")); }
    void exec(const std::string& sql) { ASSERT_TRUE(peek.exec(sql).has_value()) << sql; }
    std::string scalar(const std::string& sql) {
        auto stmt = peek.prepare("SELECT CAST((" + sql + ") AS TEXT)");
        EXPECT_TRUE(stmt && *stmt->step()) << sql;
        return stmt ? stmt->column_optional_text(0)->value_or("NULL") : "";
    }
    bool logged(std::string_view fragment) {
        return eventually([&] { return logs.contains(fragment); });
    }
    // The index of the first line that holds the fragment.
    std::size_t line_of(std::string_view fragment) {
        const auto records = logs.records();
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].text.find(fragment) != std::string::npos) return i;
        return records.size();
    }
};

// ---- the one-time Binance job ----

TEST_F(FrCollectors, TheRecentJobWalksSevenDaysInFourHourWindowsAndStoresItsFlag) {
    tolvek::fr_history::ScopedFrCollectorTimings timings{{1ms, 5ms, 1000ms, 300'000ms}};
    venues.binance.on("GET", kBinancePath, [](const RecordedRequest& r) {
        if (has_param(r, "symbol")) return Reply::json("[]");
        const std::uint64_t start = std::stoull(testkit::query_param(r.query, "startTime"));
        return binance_records({{"BUSDT", start, "0.0001"}, {"AUSDT", start, "0.0002"}, {"AUSDT", start, "0.0009"}});
    });
    backfill();
    runner->run();
    ASSERT_TRUE(logged("[fr-history][backfill][binance_perp][recent7d] completed: pages=43 records=129 inserted=86"));

    const std::uint64_t to = kNow, from = kNow - kSevenDaysMs;
    EXPECT_LT(line_of("[fr-history][backfill] startup delay: sleeping 30s before first tick"),
              line_of("[fr-history][backfill] startup delay complete"));
    EXPECT_LT(line_of("startup delay complete"), line_of("[recent7d] start:"));
    EXPECT_TRUE(logs.contains(fmt::format(
        "[fr-history][backfill][binance_perp][recent7d] start: from_ms={} to_ms={} window_ms=14400000 sleep=30s", from,
        to)));
    const auto pages = all_symbol_requests(venues.binance);
    ASSERT_EQ(pages.size(), 43u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::uint64_t start = from + i * kWindowMs;
        EXPECT_EQ(pages[i].query,
                  fmt::format("limit=1000&startTime={}&endTime={}", start, std::min(start + kWindowMs - 1, to)));
        if (i > 0) {
            EXPECT_GE(ms_between(pages[i - 1], pages[i]), 5) << "page " << i;
        }
    }
    EXPECT_EQ(pages.back().query, fmt::format("limit=1000&startTime={0}&endTime={0}", to));
    EXPECT_TRUE(logs.contains(
        fmt::format("[fr-history][backfill][binance_perp][recent7d] page=1 range={}..{} symbols=2 inserted=2", from,
                    from + kWindowMs - 1)));
    EXPECT_EQ(logs.count("[fr-history][backfill][binance_perp][recent7d] page="), 43u);
    // Each page's symbols are registered; of two settlements at one time the first one stays.
    EXPECT_EQ(scalar("SELECT group_concat(symbol) FROM fr_sync_state WHERE exchange = 'binance_perp'"), "AUSDT,BUSDT");
    EXPECT_EQ(scalar(fmt::format("SELECT rate FROM funding_rate_history WHERE symbol = 'AUSDT' AND settlement_ms = {}",
                                 from)),
              "0.0002");
    EXPECT_EQ(db->get_meta(fr::kBinanceRecentDoneKey).value(), std::optional<std::string>("1"));
}

TEST_F(FrCollectors, TheStoredFlagSkipsTheJobOnlyWhenItReadsExactlyDone) {
    venues.binance.on("GET", kBinancePath, Reply::json("[]"));
    struct Case {
        const char* stored;
        bool skips;
    };
    for (const Case c : {Case{"TRUE", true}, Case{"true", true}, Case{"1", true}, Case{" true", false},
                         Case{"True", false}, Case{"yes", false}}) {
        ASSERT_TRUE(db->set_meta(fr::kBinanceRecentDoneKey, c.stored));
        venues.binance.clear_requests();
        logs.clear();
        backfill();
        runner->run();
        const char* outcome = c.skips
                                  ? "[fr-history][backfill][binance_perp][recent7d] already completed, skip startup job"
                                  : "[fr-history][backfill][binance_perp][recent7d] completed: pages=43";
        ASSERT_TRUE(logged(outcome)) << c.stored;
        EXPECT_EQ(all_symbol_requests(venues.binance).size(), c.skips ? 0u : 43u) << c.stored;
        EXPECT_EQ(db->get_meta(fr::kBinanceRecentDoneKey).value(),
                  std::optional<std::string>(c.skips ? c.stored : "1"));
        restart();
    }
}

TEST_F(FrCollectors, AFailingPageEndsTheJobWithoutItsFlagAndTheTicksStart) {
    std::atomic<int> pages{0};
    venues.binance.on("GET", kBinancePath, [&](const RecordedRequest& r) {
        if (has_param(r, "symbol")) return Reply::json("[]");
        if (++pages == 2) return Reply::text("down", 500);
        return binance_records({{"AUSDT", std::stoull(testkit::query_param(r.query, "startTime")), "0.0001"}});
    });
    backfill();
    runner->run();
    ASSERT_TRUE(
        logged("[fr-history][backfill][binance_perp][recent7d] startup job failed: HTTP 500 from "
               "/fapi/v1/fundingRate (all-symbol query="));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "startup job failed: "));
    EXPECT_EQ(db->get_meta(fr::kBinanceRecentDoneKey).value(), std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM funding_rate_history"), "1");  // the first page stays
    EXPECT_FALSE(logs.contains("[recent7d] completed"));
    // The first tick follows: all four refreshes run although every one of them fails here.
    for (const char* line :
         {"[fr-history][backfill] symbol refresh failed: ", "[fr-history][backfill][okx] symbol refresh failed: ",
          "[fr-history][backfill][grvt] symbol refresh failed: ",
          "[fr-history][backfill][bingx] symbol refresh failed: "})
        EXPECT_TRUE(logged(line)) << line;
    EXPECT_EQ(all_symbol_requests(venues.binance).size(), 2u);  // never retried in this run
}

// ---- backfill ticks ----

TEST_F(FrCollectors, TicksRefreshHourlyByTheWallClockAndRunEveryVenuePassInOrder) {
    fr::ScopedFrCollectorTimings timings{{1ms, 1ms, 20ms, 300'000ms}};
    skip_recent_job();
    const std::vector<std::string> order = {"bybit",       "bitget_uta", "binance_perp", "kucoin",
                                            "hyperliquid", "okx",        "grvt",         "bingx"};
    for (const auto& venue : order) ASSERT_TRUE(db->register_symbols(venue, {"BTCUSDT"}));
    // The bybit pass fails at its first write; the passes after it still run.
    exec(
        "CREATE TRIGGER no_bybit BEFORE UPDATE ON fr_sync_state WHEN NEW.exchange = 'bybit' BEGIN SELECT "
        "RAISE(ABORT, 'injected failure'); END");
    venues.bybit.on("GET", kBybitHistoryPath, Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    tolvek::FrHistoryConfig config;
    config.backfill_interval_sec = 1;
    backfill(config);
    runner->run();

    auto ticks = [&] { return venues.bybit.requests(kBybitHistoryPath).size(); };
    auto refreshes = [&] { return venues.bybit.requests("/v5/market/tickers").size(); };
    ASSERT_TRUE(eventually([&] { return ticks() >= 3; }));
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "[fr-history][backfill] bybit tick failed: "));
    EXPECT_TRUE(logs.contains("injected failure"));

    // One history request of each venue in the order of the passes, the first tick's.
    auto first = [](const std::vector<RecordedRequest>& list, const std::function<bool(const RecordedRequest&)>& is) {
        for (const auto& r : list)
            if (is(r)) return r.arrived;
        return SteadyClock::time_point::max();
    };
    auto any = [](const RecordedRequest&) { return true; };
    auto history_post = [](const RecordedRequest& r) {
        return Json::parse(r.body).value("type", "") == "fundingHistory";
    };
    const std::vector<SteadyClock::time_point> firsts = {
        first(venues.bybit.requests(kBybitHistoryPath), any),
        first(venues.bitget.requests("/api/v3/market/history-fund-rate"), any),
        first(venues.binance.requests(kBinancePath), [](const RecordedRequest& r) { return has_param(r, "symbol"); }),
        first(venues.kucoin.requests("/api/v1/contract/funding-rates"), any),
        first(venues.hyperliquid.requests("/info"), history_post),
        first(venues.okx.requests("/api/v5/public/funding-rate-history"), any),
        first(venues.grvt.requests("/full/v1/funding"), any),
        first(venues.bingx.requests("/openApi/swap/v2/quote/fundingRate"), any),
    };
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        EXPECT_NE(firsts[i], SteadyClock::time_point::max()) << order[i];
        if (i > 0) {
            EXPECT_LT(firsts[i - 1], firsts[i]) << order[i - 1] << " before " << order[i];
        }
    }

    // Ticks within the hour do not refresh; the first one an hour after the refreshing tick does.
    clock.advance(static_cast<std::int64_t>(kHourMs) - 1);
    std::size_t seen = ticks();
    ASSERT_TRUE(eventually([&] { return ticks() >= seen + 3; }));
    EXPECT_EQ(refreshes(), 1u);
    clock.advance(1);
    ASSERT_TRUE(eventually([&] { return refreshes() == 2; }));
    seen = ticks();
    ASSERT_TRUE(eventually([&] { return ticks() >= seen + 3; }));
    EXPECT_EQ(refreshes(), 2u);
}

TEST_F(FrCollectors, ATickThatOverrunsItsPeriodIsFollowedOnceAtOnceThenOnTheGrid) {
    // Period 200 ms; the second tick (at 200) lasts just over three periods, to about 810: one tick
    // comes at once, the one after it only on the grid, at 1000. Catch-up ticks for 400, 600 and
    // 800 would all come around 810.
    fr::ScopedFrCollectorTimings timings{{1ms, 1ms, 200ms, 300'000ms}};
    skip_recent_job();
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT"}));
    std::atomic<int> asked{0};
    venues.bybit.on("GET", kBybitHistoryPath, [&](const RecordedRequest&) {
        const int n = ++asked;
        Reply reply = bybit_row(1'700'000'000'000 - static_cast<std::uint64_t>(n) * kHourMs);
        if (n == 2) reply.delay = 610ms;
        return reply;
    });
    tolvek::FrHistoryConfig config;
    config.backfill_interval_sec = 1;
    backfill(config);
    const auto before = SteadyClock::now();  // the schedule begins later than this
    runner->run();
    ASSERT_TRUE(eventually([&] { return venues.bybit.requests(kBybitHistoryPath).size() >= 4; }));
    const auto at = venues.bybit.requests(kBybitHistoryPath);
    EXPECT_GE(ms_between(at[1], at[2]), 610);
    EXPECT_GE(at[3].arrived - before, 1000ms);
}

// ---- the incremental collector ----

TEST_F(FrCollectors, TheFirstCycleAndTheFirstBulkTickRunOneAfterTheOtherInEitherOrder) {
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT"}));
    ASSERT_TRUE(db->register_symbols("binance_perp", {"BTCUSDT"}));
    Reply slow_bybit = Reply::json(R"({"retCode":0,"result":{"list":[]}})");
    slow_bybit.delay = 30ms;
    Reply slow_binance = Reply::json("[]");
    slow_binance.delay = 30ms;
    venues.bybit.on("GET", kBybitHistoryPath, slow_bybit);
    venues.binance.on("GET", kBinancePath, slow_binance);
    bool cycle_first = false, bulk_first = false;
    for (int run = 0; run < 40 && !(cycle_first && bulk_first); ++run) {
        venues.bybit.clear_requests();
        venues.binance.clear_requests();
        incremental();
        runner->run();
        ASSERT_TRUE(eventually([&] {
            return !venues.bybit.requests(kBybitHistoryPath).empty() && !venues.binance.requests(kBinancePath).empty();
        }));
        const auto cycle = venues.bybit.requests(kBybitHistoryPath).front();
        const auto bulk = venues.binance.requests(kBinancePath).front();
        EXPECT_EQ(bulk.query, "limit=1000");
        // The later one starts only after the earlier one's answer came.
        if (cycle.arrived < bulk.arrived) {
            cycle_first = true;
            EXPECT_GE(ms_between(cycle, bulk), 30);
        } else {
            bulk_first = true;
            EXPECT_GE(ms_between(bulk, cycle), 30);
        }
        restart();
    }
    EXPECT_TRUE(cycle_first);
    EXPECT_TRUE(bulk_first);
    EXPECT_TRUE(logs.contains("[fr-history][incremental] startup delay: sleeping 30s before first tick"));
    EXPECT_TRUE(logs.contains("[fr-history][incremental] startup delay complete"));
}

TEST_F(FrCollectors, ACycleLongerThanItsIntervalIsFollowedByOneCycleNotByCatchUps) {
    // 3 ms stand for a second: a 300 s interval (900 ms), a 300 s bulk period and a first cycle of
    // 700 s (2100 ms). The next point of the grid after it is 2700.
    fr::ScopedFrCollectorTimings timings{{1ms, 1ms, 3ms, 900ms}};
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT"}));
    ASSERT_TRUE(db->register_symbols("binance_perp", {"BTCUSDT"}));
    std::atomic<int> cycles{0};
    venues.bybit.on("GET", kBybitHistoryPath, [&](const RecordedRequest&) {
        Reply reply = Reply::json(R"({"retCode":0,"result":{"list":[]}})");
        if (++cycles == 1) reply.delay = 2100ms;
        return reply;
    });
    venues.binance.on("GET", kBinancePath, Reply::json("[]"));
    tolvek::FrHistoryConfig config;
    config.incremental_interval_sec = 300;
    incremental(config);
    const auto before = SteadyClock::now();  // the schedules begin later than this
    runner->run();
    ASSERT_TRUE(eventually([&] { return venues.bybit.requests(kBybitHistoryPath).size() >= 3; }));
    const auto c = venues.bybit.requests(kBybitHistoryPath);
    const auto bulk = venues.binance.requests(kBinancePath);
    EXPECT_GE(ms_between(c[0], c[1]), 2100);
    // The cycle after the long one starts as soon as the long one ends (the point at 900 fell due
    // meanwhile); the one after that waits for the next point of the grid: no second catch-up.
    // (That the second one does not wait is an upper bound in time, which a loaded machine can
    // break; the schedule's own tests cover it.)
    EXPECT_GE(c[2].arrived - before, 2700ms);
    // Between the long cycle and the next one at most the bulk tick that fell due meanwhile.
    EXPECT_LE(
        std::count_if(bulk.begin(), bulk.end(),
                      [&](const RecordedRequest& r) { return r.arrived > c[0].arrived && r.arrived < c[1].arrived; }),
        1);
}

TEST_F(FrCollectors, ABulkTickHandsTheAnswerToTheRegisteredSymbols) {
    // Without registered symbols nothing is asked or logged.
    ASSERT_TRUE(run_local(fr::binance_bulk_tick(db, ctx)));
    EXPECT_TRUE(venues.binance.requests().empty());
    EXPECT_TRUE(logs.records().empty());

    const std::uint64_t t0 = 1'749'000'000'000, t1 = t0 + 8 * kHourMs;
    ASSERT_TRUE(db->register_symbols("binance_perp", {"AUSDT", "BUSDT", "ETHUSDT", "FUSDT"}));
    ASSERT_TRUE(db->insert_settlements("binance_perp", "ETHUSDT", {{t0, 0.0003}}));
    exec("UPDATE fr_sync_state SET last_error = 'old', last_attempt_ms = 5");
    venues.binance.on(
        "GET", kBinancePath,
        binance_records(
            {{"AUSDT", t1, "0.0001"}, {"XUSDT", t1, "0.0005"}, {"AUSDT", t1, "0.0009"}, {"BUSDT", t0, "0.0002"}}));
    ASSERT_TRUE(run_local(fr::binance_bulk_tick(db, ctx)));
    ASSERT_EQ(venues.binance.requests(kBinancePath).size(), 1u);
    EXPECT_EQ(venues.binance.requests(kBinancePath)[0].query, "limit=1000");
    EXPECT_TRUE(logs.contains("[fr-history][incremental][binance_perp][v2] fetched_recent=4 records, 3 symbols"));
    for (const std::string& line : {
             fmt::format("symbol=AUSDT fetched=1 inserted=1 latest_ms=Some({})", t1),
             fmt::format("symbol=BUSDT fetched=1 inserted=1 latest_ms=Some({})", t0),
             fmt::format("symbol=ETHUSDT fetched=0 inserted=0 latest_ms=Some({})", t0),
             std::string("symbol=FUSDT fetched=0 inserted=0 latest_ms=None"),
         })
        EXPECT_TRUE(logs.contains("[fr-history][incremental][binance_perp][v2] " + line)) << line;
    EXPECT_EQ(
        scalar(fmt::format("SELECT rate FROM funding_rate_history WHERE symbol = 'AUSDT' AND settlement_ms = {}", t1)),
        "0.0001");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM funding_rate_history WHERE symbol = 'XUSDT'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM fr_sync_state WHERE symbol = 'XUSDT'"), "0");
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM fr_sync_state WHERE last_attempt_ms = {} AND last_error IS NULL",
                                 kNow)),
              "4");
    EXPECT_EQ(scalar("SELECT latest_ms FROM fr_sync_state WHERE symbol = 'AUSDT'"), std::to_string(t1));

    // A failed request: the same error on every registered symbol, one line, the rates untouched.
    venues.binance.on("GET", kBinancePath, Reply::text("down", 500));
    clock.advance(1000);
    ASSERT_TRUE(run_local(fr::binance_bulk_tick(db, ctx)));
    const std::string err =
        R"(HTTP 500 from /fapi/v1/fundingRate (all-symbol query=[("limit", "1000")]): body_snippet=down)";
    EXPECT_EQ(logs.count("[fr-history][incremental][binance_perp][v2] bulk fetch failed err=" + err), 1u);
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM fr_sync_state WHERE last_attempt_ms = {} AND last_error = '{}'",
                                 kNow + 1000, err)),
              "4");
    EXPECT_EQ(scalar("SELECT latest_ms FROM fr_sync_state WHERE symbol = 'AUSDT'"), std::to_string(t1));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM funding_rate_history"), "3");
}

TEST_F(FrCollectors, ADatabaseFailureEndsTheBulkTickAtItsSymbol) {
    std::vector<std::string> symbols;
    Json answer = Json::array();
    for (int i = 0; i < 20; ++i) {
        symbols.push_back(fmt::format("S{:02}USDT", i));
        answer.push_back({{"symbol", symbols.back()}, {"fundingTime", 1'749'000'000'000}, {"fundingRate", "0.0001"}});
    }
    ASSERT_TRUE(db->register_symbols("binance_perp", symbols));
    exec(
        "CREATE TRIGGER fail_tenth BEFORE INSERT ON funding_rate_history WHEN NEW.symbol = 'S09USDT' BEGIN SELECT "
        "RAISE(ABORT, 'injected failure'); END");
    venues.binance.on("GET", kBinancePath, Reply::json(answer.dump()));
    incremental();
    runner->run();
    ASSERT_TRUE(logged("[fr-history][incremental] binance_perp tick failed: "));
    runner->finish();
    EXPECT_EQ(logs.count("binance_perp tick failed"), 1u);
    EXPECT_TRUE(logs.contains("injected failure"));
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT symbol) FROM funding_rate_history"), "9");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM fr_sync_state WHERE last_attempt_ms = 0"), "11");
}

// ---- the Binance venue pause ----

TEST_F(FrCollectors, WhileBinanceIsPausedItsJobRefreshAndTicksAreSkippedWithoutAnyRequest) {
    ctx.binance_perp->pause_venue(3600s);
    ASSERT_TRUE(db->register_symbols("binance_perp", {"BTCUSDT"}));
    backfill();
    incremental();
    runner->run();
    for (const char* line : {"[fr-history][backfill][binance_perp][recent7d] paused, skip startup job for ",
                             "[fr-history][backfill][binance_perp] paused, skip symbol refresh for ",
                             "[fr-history][backfill][binance_perp] paused, skip tick for ",
                             "[fr-history][incremental][binance_perp] paused, skip tick for "})
        ASSERT_TRUE(logged(line)) << line;
    // The single-venue lists do not depend on Binance.
    ASSERT_TRUE(logged("[fr-history][backfill][bingx] symbol refresh failed"));
    runner->finish();
    EXPECT_TRUE(venues.binance.requests().empty());
    EXPECT_TRUE(venues.bybit.requests("/v5/market/tickers").empty());
    EXPECT_EQ(db->get_meta(fr::kBinanceRecentDoneKey).value(), std::nullopt);
    EXPECT_EQ(scalar("SELECT last_attempt_ms FROM fr_sync_state WHERE symbol = 'BTCUSDT'"), "0");
}

// ---- start-up ----

// A refresh, pass or tick that throws comes back as a failure with the exception's text, which its
// loop logs like any failure before it goes on; what the step returns passes through unchanged.
TEST(FrCollectorGuard, AnEscapingExceptionBecomesTheStepsFailureText) {
    using Result = std::expected<int, std::string>;
    auto throwing = []() -> boost::asio::awaitable<Result> {
        throw std::runtime_error("broken step");
        co_return 1;
    };
    auto unknown = []() -> boost::asio::awaitable<Result> {
        throw 7;
        co_return 1;
    };
    auto failing = []() -> boost::asio::awaitable<Result> { co_return std::unexpected(std::string("refused")); };
    auto fine = []() -> boost::asio::awaitable<Result> { co_return 5; };
    EXPECT_EQ(run_local(fr::guarded(throwing())), Result(std::unexpected(std::string("broken step"))));
    EXPECT_EQ(run_local(fr::guarded(unknown())), Result(std::unexpected(std::string("unknown exception"))));
    EXPECT_EQ(run_local(fr::guarded(failing())), Result(std::unexpected(std::string("refused"))));
    EXPECT_EQ(run_local(fr::guarded(fine())), Result(5));
}

TEST(FrCollectorPeriod, AZeroIntervalMeansOneSecondAndAHugeOneIsCapped) {
    const fr::FrCollectorTimings timings;
    EXPECT_EQ(fr::fr_interval_period(0, timings), 1000ms);
    EXPECT_EQ(fr::fr_interval_period(1, timings), 1000ms);
    EXPECT_EQ(fr::fr_interval_period(300, timings), 300'000ms);
    EXPECT_EQ(fr::fr_interval_period(UINT64_MAX, timings), std::chrono::hours(24 * 3653));
    EXPECT_EQ(fr::fr_interval_period(0, {1ms, 1ms, 20ms, 1ms}), 20ms);
}

TEST_F(FrCollectors, TheStartStepLogsTheConfiguredIntervalsAndZeroOnesTickEverySecond) {
    fr::ScopedFrCollectorTimings timings{{1ms, 1ms, 100ms, 300'000ms}};
    skip_recent_job();
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT"}));
    ASSERT_TRUE(db->insert_settlements("bybit", "BTCUSDT", {{1'700'000'000'000, 0.0001}}));
    // Every window finds one settlement an hour before its end.
    venues.bybit.on("GET", kBybitHistoryPath, [](const RecordedRequest& r) {
        const std::string end = testkit::query_param(r.query, "endTime");
        return bybit_row(end.empty() ? 1'700'000'000'000 : std::stoull(end) - kHourMs);
    });
    tolvek::FrHistoryConfig config;
    config.backfill_interval_sec = 0;
    config.incremental_interval_sec = 0;
    auto& rates = config.rate_limit_per_sec;
    rates.bybit = rates.bitget_uta = rates.kucoin = rates.hyperliquid = rates.okx = rates.grvt = rates.bingx = 1000;
    rates.binance_perp_hold_ms = 1;
    const auto started = SteadyClock::now();
    fr::start_fr_history_collectors(runner->context.get_executor(), config, db, tolvek::net::HttpClient{},
                                    runner->stop.get_token());
    runner->run();
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "[fr-history] workers started (backfill=0s incremental=0s)"));
    // Backfill windows have only an end, the incremental ones a start too.
    auto ticks = [&](bool incremental) {
        std::size_t n = 0;
        for (auto& r : venues.bybit.requests(kBybitHistoryPath)) n += has_param(r, "startTime") == incremental;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return ticks(false) >= 4 && ticks(true) >= 4; }, testkit::kEventWait));
    // A tick per second of 100 ms: the ticks keep a grid that starts after `started`, so the k-th
    // tick (from 0) is never due before k periods have passed (a zero period would tick as fast as
    // the passes allow); a loaded machine only makes them later.
    for (const bool incremental : {false, true}) {
        std::vector<SteadyClock::time_point> arrivals;
        for (auto& r : venues.bybit.requests(kBybitHistoryPath))
            if (has_param(r, "startTime") == incremental) arrivals.push_back(r.arrived);
        for (std::size_t k = 0; k < arrivals.size(); ++k)
            EXPECT_GE(arrivals[k] - started, static_cast<long>(k) * 100ms) << (incremental ? "incremental " : "backfill ") << k;
    }
}

TEST_F(FrCollectors, TheStartStepStartsNothingWithoutADatabaseOrWithTheHistoryOff) {
    tolvek::FrHistoryConfig config;
    fr::start_fr_history_collectors(runner->context.get_executor(), config, nullptr, tolvek::net::HttpClient{});
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "[fr-history] workers skipped because DB is not available"));
    config.enabled = false;
    logs.clear();
    fr::start_fr_history_collectors(runner->context.get_executor(), config, db, tolvek::net::HttpClient{});
    fr::start_fr_history_collectors(runner->context.get_executor(), config, nullptr, tolvek::net::HttpClient{});
    EXPECT_TRUE(logs.records().empty());
    // Nothing was spawned: the context has no work at all.
    EXPECT_EQ(runner->context.run_for(10ms), 0u);
}

}  // namespace
