/*
 * Runs the exchange refresh passes against a fake HTTP venue and checks what they leave in the
 * shared engine state, the trade database and the log. The fixture points three REST endpoints at
 * that venue, so a test sets the answer for a path, runs one pass to its end and reads the results
 * back. Three tests start the looping jobs on threads instead, to check the pause between passes,
 * the stop and the request time-out. A good answer replaces a list whole, while a failed one
 * leaves the earlier list in place and logs a warning.
 */
#include "engine/jobs/restriction_refreshers.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "bybit/rest.hpp"
#include "delisting/registry.hpp"
#include "engine/delisting_load.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using testkit::FakeVenue;
using testkit::RecordedRequest;
using testkit::Reply;
using Clock = std::chrono::steady_clock;

// The time given to the test clock. The schedule entries at 1'740'000'000'000 lie before it and
// are still expected in the state, so these tests count on past dates being kept.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::string_view kSchedulePath = "/sapi/v1/spot/delist-schedule";
constexpr std::string_view kExchangeInfoPath = "/fapi/v1/exchangeInfo";
constexpr std::string_view kInstrumentsPath = "/v5/market/instruments-info";

// Members are built in the order written and destroyed in reverse. The overrides call
// venue.http_url(), so the venue must stand above them, and the client is gone before either the
// overrides or the venue are.
class Refreshers : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, and a failed ASSERT here keeps the test body from
    // running with a null db.
    void SetUp() override {
        auto opened = TradeDb::open(dir / "trades.db");
        ASSERT_TRUE(opened) << opened.error();
        db = std::make_shared<TradeDb>(std::move(*opened));
    }
    // Runs while the fixture's members are still alive, so the transfers are shut down before the
    // client and the venue are destroyed.
    void TearDown() override { net::shutdown_http_transfers(); }

    // Drives one coroutine to its end and returns its result, so the next line of a test can
    // already read what the pass wrote. The job is moved along because an awaitable cannot be
    // copied.
    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return net::run_local(std::move(job));
    }
    // Returns a copy made under the lock. The guard is a temporary that lives until the copy is
    // done, and a later pass cannot alter the snapshot, which lets tests compare before and after.
    SymbolBlocks blocks() { return static_cast<const SymbolBlocks&>(*state->lock()); }
    // Gives an empty map both for a missing key and for a key with no entries. A test that cares
    // about the difference has to look into pending_delistings itself.
    DelistingSymbolMap source(std::string_view key) {
        auto guard = state->lock();
        auto it = guard->pending_delistings.find(std::string(key));
        return it == guard->pending_delistings.end() ? DelistingSymbolMap{} : it->second;
    }
    // Tests call this again for the same path to change what the next pass receives.
    void answer(std::string_view path, std::string body) { venue.on("GET", std::string(path), Reply::json(body)); }

    testkit::TempDir dir;
    testkit::TestClock clock{kNow};
    FakeVenue venue;
    // All three endpoints lead to the one venue, so requests are told apart by their paths alone.
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride bybit{kBybitRestEndpoint, venue.http_url()};
    std::shared_ptr<TradeDb> db;
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
    net::HttpClient client;
};

// ---- Binance spot delist schedule ----

TEST_F(Refreshers, SpotScheduleReplacesTheSourceAndItsTableWhole) {
    {
        // The inner block lets go of the guard before the pass runs, since the pass needs the
        // state for its own writing.
        auto guard = state->lock();
        // OLDUSDT is not in the answer below. If the pass merged instead of replacing, it would
        // still be there in the comparison with expected.
        guard->pending_delistings["binance_spot"]["OLDUSDT"] =
            scheduled_delisting(kBinanceSpotDelistingTitle, "OLDUSDT", 1);
    }
    answer(kSchedulePath, R"([{"delistTime":1740000000000,"symbols":["AUSDT","BUSDT"]}])");
    log::Capture capture;
    run(refresh_binance_spot_delistings(client, "KEY", state, db));

    // One schedule item with two symbols becomes two entries, and its delistTime fills both time
    // fields of each.
    const DelistingSymbolMap expected = {
        {"AUSDT",
         PendingDelisting{0, "Binance Spot delist scheduled for AUSDT", "", 1'740'000'000'000, 1'740'000'000'000}},
        {"BUSDT",
         PendingDelisting{0, "Binance Spot delist scheduled for BUSDT", "", 1'740'000'000'000, 1'740'000'000'000}},
    };
    EXPECT_EQ(source("binance_spot"), expected);
    EXPECT_TRUE(capture.contains(log::Level::info, "Binance Spot delistings updated: 2"));
    EXPECT_EQ(db->binance_spot_delistings().value(),
              (std::vector<DelistingPair>{{"AUSDT", 1'740'000'000'000}, {"BUSDT", 1'740'000'000'000}}));

    // The next start loads the very same entries from the table.
    Engine restarted;
    // The second engine shares only the database, so whatever it holds after loading came from the
    // table and not from the first state.
    restarted.trade_db = db;
    load_pending_delistings(restarted);
    EXPECT_EQ(restarted.state->lock()->pending_delistings.at("binance_spot"), expected);

    // An empty array is a valid answer and not a failure: it clears the map and the table.
    answer(kSchedulePath, "[]");
    run(refresh_binance_spot_delistings(client, "KEY", state, db));
    auto guard = state->lock();
    // The key must remain with an empty map under it. source() would hide a missing key, so the
    // test checks for it here, and at() below relies on it.
    ASSERT_TRUE(guard->pending_delistings.contains("binance_spot"));
    EXPECT_TRUE(guard->pending_delistings.at("binance_spot").empty());
    EXPECT_TRUE(db->binance_spot_delistings().value().empty());
}

TEST_F(Refreshers, SpotScheduleErrorsKeepTheLastSchedule) {
    answer(kSchedulePath, R"([{"delistTime":1740000000000,"symbols":["AUSDT"]}])");
    run(refresh_binance_spot_delistings(client, "KEY", state, db));
    // A non-empty starting point is needed, otherwise a pass that wrongly cleared the schedule
    // would go unnoticed.
    const auto kept = source("binance_spot");
    ASSERT_EQ(kept.size(), 1u);

    // Both bodies are objects where an array is expected. A code other than 0 is reported with its
    // msg, while code 0 does not count as an API error and ends up as an unexpected shape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"code":-1121,"msg":"x"})", "Binance Spot delist-schedule API error: code=-1121 msg=x"},
        {R"({"code":0})", "delist-schedule: unexpected response shape"},
    };
    for (const auto& [body, text] : cases) {
        answer(kSchedulePath, body);
        // A new capture for each body, so that a warning from the first cannot satisfy the check
        // for the second.
        log::Capture capture;
        run(refresh_binance_spot_delistings(client, "KEY", state, db));
        EXPECT_TRUE(capture.contains(log::Level::warn, "Binance Spot delisting fetch failed: " + text)) << body;
        EXPECT_EQ(source("binance_spot"), kept);
        EXPECT_EQ(db->binance_spot_delistings().value(), (std::vector<DelistingPair>{{"AUSDT", 1'740'000'000'000}}));
    }
}

TEST_F(Refreshers, ASymbolScheduledTwiceGivesOneEntryAndOneRow) {
    answer(kSchedulePath, R"([{"delistTime":1740000000000,"symbols":["AUSDT"]},
                              {"delistTime":1750000000000,"symbols":["AUSDT","BUSDT"]}])");
    log::Capture capture;
    run(refresh_binance_spot_delistings(client, "KEY", state, db));
    // AUSDT is listed at 1740000000000 and then at 1750000000000; the second listing is the one
    // kept, in the state as in the table.
    EXPECT_EQ(source("binance_spot").at("AUSDT").delisting_at_ms, 1'750'000'000'000);
    // The count is of distinct symbols: the answer names three, but AUSDT twice, so 2 is logged.
    EXPECT_TRUE(capture.contains("Binance Spot delistings updated: 2"));
    // Two rows for one symbol could show up only as a logged persist error, so its absence is
    // checked as well.
    EXPECT_FALSE(capture.contains("Failed to persist"));
    EXPECT_EQ(db->binance_spot_delistings().value(),
              (std::vector<DelistingPair>{{"AUSDT", 1'750'000'000'000}, {"BUSDT", 1'750'000'000'000}}));
}

TEST_F(Refreshers, APassThatSeesTheStopAfterItsFetchWritesNothing) {
    answer(kSchedulePath, R"([{"delistTime":1740000000000,"symbols":["AUSDT"]}])");
    answer(kInstrumentsPath, R"({"retCode":0,"result":{"list":[{"symbol":"AUSDT"}]}})");
    std::stop_source stop;
    // The stop is set before either pass starts, yet each still sends its request, which gives the
    // 2 counted below. The token is therefore acted on between the fetch and the write.
    stop.request_stop();
    run(refresh_binance_spot_delistings(client, "KEY", state, db, stop.get_token()));
    run(refresh_bybit_prelaunch(client, state, stop.get_token()));
    EXPECT_EQ(venue.requests().size(), 2u);
    // Equality with a default SymbolBlocks also rules out an empty "binance_spot" key being left
    // behind.
    EXPECT_EQ(blocks(), SymbolBlocks{});
    EXPECT_TRUE(db->binance_spot_delistings().value().empty());
}

// ---- Binance USD-M exchange information ----

constexpr std::string_view kExchangeInfo = R"({"symbols":[
  {"symbol":"AUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":3155759999999,
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":"1.05","multiplierDown":"0.95"},
              {"filterType":"POSITION_RISK_CONTROL","positionControlSide":"LONG"}]},
  {"symbol":"BUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":3155760000000,
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":1.05,"multiplierDown":0.95},
              {"filterType":"POSITION_RISK_CONTROL","positionControlSide":"NONE"}]},
  {"symbol":"CUSDT","status":"SETTLING","contractType":"PERPETUAL","deliveryDate":1700000000000}
]})";

// The sample answer sits on the edges of the rules. AUSDT's deliveryDate is one below BUSDT's
// 3155760000000, and only AUSDT counts as a delisting. CUSDT has a much earlier date, but its
// status is SETTLING, so it goes to the blocked table and not to the delistings.
TEST_F(Refreshers, ExchangeInfoSwapsTheThreeTablesAndThePerpSource) {
    {
        auto guard = state->lock();
        // Each of the four maps gets an OLDUSDT entry that the answer lacks, so a map that was
        // merged or skipped shows up in the checks.
        guard->binance_blocked["OLDUSDT"] = "BREAK";
        guard->binance_position_risk_control["OLDUSDT"] = "SHORT";
        guard->binance_percent_price_filters["OLDUSDT"] = BinancePercentPrice{2, 0.5};
        guard->pending_delistings["binance_perp"]["OLDUSDT"] = PendingDelisting{};
    }
    answer(kExchangeInfoPath, std::string(kExchangeInfo));
    log::Capture capture;
    run(refresh_binance_exchange_info(client, state, db));

    const SymbolBlocks now = blocks();
    EXPECT_EQ(now.binance_blocked, (std::map<std::string, std::string>{{"CUSDT", "SETTLING"}}));
    // BUSDT has the same filter with side NONE, which leaves no entry.
    EXPECT_EQ(now.binance_position_risk_control, (std::map<std::string, std::string>{{"AUSDT", "LONG"}}));
    // AUSDT gives its multipliers as JSON strings and BUSDT as JSON numbers; only the strings are
    // taken, so one entry results.
    ASSERT_EQ(now.binance_percent_price_filters.size(), 1u);
    EXPECT_EQ(now.binance_percent_price_filters.at("AUSDT"), (BinancePercentPrice{1.05, 0.95}));
    const DelistingSymbolMap perp = now.pending_delistings.at("binance_perp");
    ASSERT_EQ(perp.size(), 1u);
    EXPECT_EQ(perp.at("AUSDT"), (PendingDelisting{0, "Binance USD-M Perp delisting scheduled for AUSDT", "",
                                                  3'155'759'999'999, 3'155'759'999'999}));
    EXPECT_EQ(db->binance_perp_delistings().value(), (std::vector<DelistingPair>{{"AUSDT", 3'155'759'999'999}}));
    EXPECT_TRUE(capture.records().empty());  // a successful pass is silent
}

TEST_F(Refreshers, ExchangeInfoWithoutADatabaseStillUpdatesTheState) {
    answer(kExchangeInfoPath, std::string(kExchangeInfo));
    log::Capture capture;
    // With a null database the pass skips the saving without a warning, and the state is updated
    // all the same.
    run(refresh_binance_exchange_info(client, state, nullptr));
    EXPECT_EQ(source("binance_perp").size(), 1u);
    EXPECT_EQ(blocks().binance_blocked.size(), 1u);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(Refreshers, AnExchangeInfoErrorAnswerChangesNothingAndTheNextPassFollowsTheSleep) {
    answer(kExchangeInfoPath, std::string(kExchangeInfo));
    run(refresh_binance_exchange_info(client, state, db));
    const SymbolBlocks before = blocks();

    // The status is 429, but the expected warning is built from the code and msg in the body.
    Reply refused = Reply::json(R"({"code":-1003,"msg":"x"})", 429);
    refused.delay = 80ms;
    venue.on("GET", std::string(kExchangeInfoPath), refused);
    // Drops the request of the first pass, so that waiting for 2 and the indexes 0 and 1 below
    // refer to the job's own requests.
    venue.clear_requests();
    log::Capture capture;
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job = start_job_thread(
        runtime, "binance_exchange_info",
        run_binance_exchange_info_refresher(state, db, JobControl(stop.get_token(), std::chrono::milliseconds(100))));
    // The result is kept and asserted only after the join. A failing ASSERT returns at once, and
    // destroying a thread that is still joinable would terminate the whole program.
    const bool two = venue.wait_for_requests(2, 3s);
    stop.request_stop();
    // The job was started with this runtime, so it has to be finished before the runtime is
    // stopped.
    job.join();
    runtime->stop();

    ASSERT_TRUE(two);
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "Failed to fetch Binance exchangeInfo caches: Binance API error: code=-1003 msg=x"));
    EXPECT_EQ(blocks(), before);
    EXPECT_EQ(db->binance_perp_delistings().value(), (std::vector<DelistingPair>{{"AUSDT", 3'155'759'999'999}}));
    const auto requests = venue.requests();
    // 80 ms for the answer, then the 100 ms sleep: a fixed 100 ms rate would come sooner.
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 175ms);
}

TEST_F(Refreshers, AStopEndsAJobWhoseRequestIsNeverAnswered) {
    venue.on("GET", std::string(kExchangeInfoPath), Reply::no_answer());
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    // An hour for the request: only the stop ends the job within the wait.
    std::thread job =
        start_job_thread(runtime, "binance_exchange_info",
                         run_binance_exchange_info_refresher(state, db, JobControl(stop.get_token(), std::nullopt, 1h)));
    ASSERT_TRUE(venue.wait_for_requests(1));
    stop.request_stop();
    // join() has no time limit of its own, so it runs in another task and the test puts a limit on
    // the future instead.
    auto joined = std::async(std::launch::async, [&] { job.join(); });
    EXPECT_TRUE(joined.wait_for(testkit::kEventWait) == std::future_status::ready)
        << "the job kept waiting for its answer after the stop";
    runtime->stop();
}

// ---- Bybit ----

TEST_F(Refreshers, BybitPerpDelistingsKeepOnePairPerSymbol) {
    // AUSDT comes twice, and the last listing replaces the first. The delivery times are strings
    // in the JSON and numbers in the result.
    answer(kInstrumentsPath, R"({"retCode":0,"result":{"list":[
        {"symbol":"AUSDT","contractType":"LinearPerpetual","deliveryTime":"1760000000000"},
        {"symbol":"BUSDT","contractType":"LinearPerpetual","deliveryTime":"1770000000000"},
        {"symbol":"AUSDT","contractType":"LinearPerpetual","deliveryTime":"1780000000000"}]}})");
    log::Capture capture;
    run(refresh_bybit_perp_delistings(client, state, db));
    const auto perp = source("bybit_perp");
    ASSERT_EQ(perp.size(), 2u);
    EXPECT_EQ(perp.at("AUSDT"), (PendingDelisting{0, "Bybit USDT Perp delisting scheduled for AUSDT", "",
                                                  1'780'000'000'000, 1'780'000'000'000}));
    // Vectors compare in order, so this also fixes the order of the rows: BUSDT with the earlier
    // time comes first.
    EXPECT_EQ(db->bybit_perp_delistings().value(),
              (std::vector<DelistingPair>{{"BUSDT", 1'770'000'000'000}, {"AUSDT", 1'780'000'000'000}}));
    // Unlike the spot schedule pass, this one logs nothing on success.
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(Refreshers, AnEndlessBybitCursorChangesNothing) {
    // The same old entry goes into the table and the state, so that each can be seen to survive
    // the failed pass.
    ASSERT_TRUE(db->replace_bybit_perp_delistings({{"OLDUSDT", 5}}));
    {
        auto guard = state->lock();
        guard->pending_delistings["bybit_perp"] = scheduled_delisting_map(kBybitPerpDelistingTitle, {{"OLDUSDT", 5}});
    }
    const auto before = source("bybit_perp");
    // Every request gets the same page with the same cursor, so the list has no last page.
    venue.on("GET", std::string(kInstrumentsPath), [](const RecordedRequest&) {
        return Reply::json(R"({"retCode":0,"result":{"list":[
            {"symbol":"NEWUSDT","contractType":"LinearPerpetual","deliveryTime":"1760000000000"}],
            "nextPageCursor":"again"}})");
    });
    log::Capture capture;
    run(refresh_bybit_perp_delistings(client, state, db));
    // The pass gives up after 50 pages. NEWUSDT was on each of them, yet it appears nowhere below:
    // pages already read are dropped when the listing fails.
    EXPECT_EQ(venue.requests().size(), 50u);
    EXPECT_TRUE(capture.contains(
        log::Level::warn, "Failed to fetch Bybit Perp delistings: Bybit instruments-info pagination loop exceeded 50"));
    EXPECT_EQ(source("bybit_perp"), before);
    EXPECT_EQ(db->bybit_perp_delistings().value(), (std::vector<DelistingPair>{{"OLDUSDT", 5}}));
}

TEST_F(Refreshers, BybitListsAreReplacedWholeAndAnErrorAnswerKeepsThem) {
    {
        auto guard = state->lock();
        guard->bybit_prelaunch = {"GONEUSDT"};
        guard->bybit_price_limits["GONEUSDT"] = BybitPriceLimit{0.5, 0.5};
    }
    // Both passes ask for the same path, so one body serves the two. BUSDT has no riskParameters:
    // it joins the prelaunch set but gets no price limit.
    answer(kInstrumentsPath, R"({"retCode":0,"result":{"list":[
        {"symbol":"AUSDT","riskParameters":{"priceLimitRatioX":"0.05","priceLimitRatioY":"0.1"}},
        {"symbol":"BUSDT"}]}})");
    run(refresh_bybit_prelaunch(client, state));
    run(refresh_bybit_price_limits(client, state));
    const SymbolBlocks fetched = blocks();
    EXPECT_EQ(fetched.bybit_prelaunch, (std::set<std::string>{"AUSDT", "BUSDT"}));
    EXPECT_EQ(fetched.bybit_price_limits, (std::map<std::string, BybitPriceLimit>{{"AUSDT", {0.05, 0.1}}}));

    answer(kInstrumentsPath, R"({"retCode":10006,"retMsg":"x"})");
    // One capture covers both passes, which is enough because each warning names its own list.
    log::Capture capture;
    run(refresh_bybit_prelaunch(client, state));
    run(refresh_bybit_price_limits(client, state));
    EXPECT_TRUE(capture.contains(
        log::Level::warn, "Failed to fetch Bybit PreLaunch list: Bybit instruments-info error: code=10006 msg=x"));
    EXPECT_TRUE(capture.contains(
        log::Level::warn, "Failed to fetch Bybit PriceLimit ratios: Bybit instruments-info error: code=10006 msg=x"));
    EXPECT_EQ(blocks(), fetched);
}

TEST_F(Refreshers, AHungBybitRequestFailsAfterTheTimeOutAndTheJobGoesOn) {
    venue.on("GET", std::string(kInstrumentsPath), Reply::no_answer());
    {
        auto guard = state->lock();
        guard->bybit_prelaunch = {"KEPTUSDT"};
    }
    log::Capture capture;
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    // The control holds a 20 ms pause between passes and a 150 ms limit for each request.
    std::thread job = start_job_thread(
        runtime, "bybit_prelaunch",
        run_bybit_prelaunch_refresher(
            state, JobControl(stop.get_token(), std::chrono::milliseconds(20), std::chrono::milliseconds(150))));
    // The job sends its requests one after another, so a second one arrives only once the first
    // has been given up. That shows the loop outlived the time-out.
    const bool retried = venue.wait_for_requests(2, 3s);
    stop.request_stop();
    job.join();
    runtime->stop();
    ASSERT_TRUE(retried);
    // At least one, because the second request may or may not reach its own time-out before the
    // stop. The text after the colon is left open.
    EXPECT_GE(capture.count("Failed to fetch Bybit PreLaunch list: "), 1u);
    EXPECT_EQ(blocks().bybit_prelaunch, std::set<std::string>{"KEPTUSDT"});
}

}  // namespace
