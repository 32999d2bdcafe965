/*
 * Runs the background jobs that copy delisting dates and symbol statuses from Bitget and KuCoin
 * into the shared engine state, against a fake HTTP venue and a temporary trade database. A test
 * sets canned replies on the venue, runs one pass to its end and then compares the requests, the
 * state, the log and, for delistings, the database tables. The rule under test throughout is that
 * a complete answer replaces what was held, while a failed one leaves it as it was. Two further
 * tests start the repeating jobs on real threads and stop them through a stop token.
 */
#include "engine/jobs/status_refreshers.hpp"

#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "delisting/registry.hpp"
#include "engine/delisting_load.hpp"
#include "kucoin/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using testkit::FakeVenue;
using testkit::RecordedRequest;
using testkit::Reply;
using Statuses = std::map<std::string, std::string>;

// Milliseconds since the epoch, like the off times in the replies. The 1'700'000'000'000 used
// below is already past at this time, while 1'800'000'000'000 is still to come.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::string_view kContracts = "/api/v2/mix/market/contracts";
constexpr std::string_view kSpotSymbols = "/api/v2/spot/public/symbols";
constexpr std::string_view kInstruments = "/api/v3/market/instruments";
constexpr std::string_view kKucoinInstruments = "/api/ua/v1/market/instrument";

// Member order matters, because members are destroyed in reverse. The database handle goes before
// the directory that holds its file, and the endpoint overrides go before the venue whose address
// they carry.
class StatusRefreshers : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TradeDb::open(dir / "trades.db");
        ASSERT_TRUE(opened) << opened.error();
        db = std::make_shared<TradeDb>(std::move(*opened));
    }
    // Runs before the members are destroyed, so the HTTP transfers are shut down while the venue
    // and the client still exist.
    void TearDown() override { net::shutdown_http_transfers(); }

    // Returns when the job has finished, so the checks after it see the result of a whole pass.
    static void run(boost::asio::awaitable<void> job) { net::run_local(std::move(job)); }
    // Gives a copy taken under the lock, so the caller holds no guard afterwards. A source that is
    // missing and one that is present but empty both come back as an empty map; a test that must
    // tell them apart has to look in the state itself.
    DelistingSymbolMap source(std::string_view key) {
        auto guard = state->lock();
        auto it = guard->pending_delistings.find(std::string(key));
        return it == guard->pending_delistings.end() ? DelistingSymbolMap{} : it->second;
    }
    // The contract lists by product type; each reply keyed by the query that asks for it.
    void contracts(std::string usdt, std::string usdc) {
        // The handler runs after this helper has returned, so it captures the bodies by value. Any
        // query other than the USDT one gets the USDC body. Calling the helper again changes the
        // answers for the next pass.
        venue.on("GET", std::string(kContracts), [usdt, usdc](const RecordedRequest& r) {
            return Reply::json(r.query == "productType=USDT-FUTURES" ? usdt : usdc);
        });
    }
    void spot(std::string body) { venue.on("GET", std::string(kSpotSymbols), Reply::json(std::move(body))); }
    // Takes whole replies instead of bodies, so that a case can also give no answer or text that
    // is not JSON.
    void instruments(Reply usdt, Reply usdc) {
        venue.on("GET", std::string(kInstruments),
                 [usdt, usdc](const RecordedRequest& r) { return r.query == "category=USDT-FUTURES" ? usdt : usdc; });
    }
    // The copy is made before the temporary guard is released at the end of the statement.
    Statuses bitget_blocked() { return state->lock()->bitget_blocked; }
    Statuses kucoin_blocked() { return state->lock()->kucoin_blocked; }
    // Uses a second connection to the same file, so the fixture's open database meets the missing
    // table only when it next uses it. A failed assertion in here ends this helper but not the
    // calling test.
    void drop_table(const std::string& table) {
        auto conn = sqlite::Database::open((dir / "trades.db").string());
        ASSERT_TRUE(conn->exec("DROP TABLE " + table));
    }

    testkit::TempDir dir;
    testkit::TestClock clock{kNow};
    FakeVenue venue;
    // Both venues point at the same fake server; their requests are told apart by path.
    net::endpoints::ScopedOverride bitget{kBitgetRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride kucoin{kKucoinSpotRestEndpoint, venue.http_url()};
    std::shared_ptr<TradeDb> db;
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
    net::HttpClient client;
};

// ---- Bitget perpetual and spot delistings ----

constexpr std::string_view kUsdtContracts = R"({"code":"00000","data":[
    {"symbol":"AUSDT","offTime":"-1"},
    {"symbol":"BUSDT","offTime":""},
    {"symbol":"CUSDT","offTime":"1.5e12"},
    {"symbol":"DUSDT","offTime":1700000000000},
    {"symbol":"XUSDT","offTime":"+1700000000000"}]})";

// Of the five USDT contracts only XUSDT may come through. An off time of "-1", an empty one, one
// with an exponent and one given as a JSON number all count as no date, while a leading plus sign
// is accepted.
TEST_F(StatusRefreshers, BitgetPassReadsThreeListsAndMirrorsEachSource) {
    {
        auto guard = state->lock();
        // No reply names this symbol, so it survives only if the pass merges into the old map
        // instead of replacing it.
        guard->pending_delistings["bitget_perp"]["OLDUSDT"] =
            scheduled_delisting(kBitgetPerpDelistingTitle, "OLDUSDT", 1);
    }
    contracts(std::string(kUsdtContracts), R"({"code":"00000","data":[]})");
    spot(R"({"code":"00000","data":[{"symbol":"SPOTUSDT","offTime":"1800000000000"}]})");
    log::Capture capture;
    run(refresh_bitget_delistings(client, state, db));

    const auto requests = venue.requests();
    // Fatal, because the lines below index into the list. The order is fixed too: USDT contracts,
    // USDC contracts, then spot.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/v2/mix/market/contracts?productType=USDT-FUTURES");
    EXPECT_EQ(requests[1].target, "/api/v2/mix/market/contracts?productType=USDC-FUTURES");
    EXPECT_EQ(requests[2].target, "/api/v2/spot/public/symbols");

    // The off time is expected in both of the last two fields, read from "+1700000000000" as
    // 1'700'000'000'000.
    const DelistingSymbolMap perp = {{"XUSDT", PendingDelisting{0, "Bitget Perp delisting scheduled for XUSDT", "",
                                                                1'700'000'000'000, 1'700'000'000'000}}};
    const DelistingSymbolMap spot_map = {
        {"SPOTUSDT", PendingDelisting{0, "Bitget Spot delisting scheduled for SPOTUSDT", "", 1'800'000'000'000,
                                      1'800'000'000'000}}};
    EXPECT_EQ(source("bitget_perp"), perp);
    EXPECT_EQ(source("bitget_spot"), spot_map);
    EXPECT_EQ(db->bitget_perp_delistings().value(), (std::vector<DelistingPair>{{"XUSDT", 1'700'000'000'000}}));
    EXPECT_EQ(db->bitget_spot_delistings().value(), (std::vector<DelistingPair>{{"SPOTUSDT", 1'800'000'000'000}}));
    EXPECT_TRUE(capture.records().empty());  // a successful pass is silent

    // The next start loads the same entries from the tables (the one-day cut-off aside).
    clock.set(1'699'000'000'000);
    // The clock now stands 1'000'000'000 ms, about eleven and a half days, before the XUSDT date.
    // At kNow that date would be well over a year old and fall to the cut-off. This engine has a
    // fresh state, so what it holds can only come from the tables.
    Engine restarted;
    restarted.trade_db = db;
    load_pending_delistings(restarted);
    EXPECT_EQ(restarted.state->lock()->pending_delistings.at("bitget_perp"), perp);
    EXPECT_EQ(restarted.state->lock()->pending_delistings.at("bitget_spot"), spot_map);
}

TEST_F(StatusRefreshers, ARefusedUsdcListKeepsThePerpSourceAndTheSpotListIsStillRead) {
    contracts(std::string(kUsdtContracts), R"({"code":"00000","data":[]})");
    spot(R"({"code":"00000","data":[]})");
    run(refresh_bitget_delistings(client, state, db));
    // The first pass fills the source with XUSDT; this copy is what the refused pass must leave in
    // place.
    const auto kept = source("bitget_perp");
    ASSERT_EQ(kept.size(), 1u);

    // The USDT half is valid and brings NEWUSDT, but both halves feed one source. With the USDC
    // half refused, NEWUSDT must reach neither the state nor the table, or the source would be
    // replaced from half an answer.
    contracts(R"({"code":"00000","data":[{"symbol":"NEWUSDT","offTime":"5"}]})", R"({"code":"40034","msg":"x"})");
    spot(R"({"code":"00000","data":[{"symbol":"SPOTUSDT","offTime":"9"}]})");
    venue.clear_requests();
    log::Capture capture;
    run(refresh_bitget_delistings(client, state, db));
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "Failed to fetch Bitget Perp delistings: Bitget Mix contracts error (USDC-FUTURES): "
                                 "code=40034 msg=x"));
    EXPECT_EQ(source("bitget_perp"), kept);
    EXPECT_EQ(db->bitget_perp_delistings().value(), (std::vector<DelistingPair>{{"XUSDT", 1'700'000'000'000}}));
    EXPECT_EQ(venue.requests().size(), 3u);
    EXPECT_EQ(source("bitget_spot").size(), 1u);
    EXPECT_EQ(db->bitget_spot_delistings().value(), (std::vector<DelistingPair>{{"SPOTUSDT", 9}}));

    // A refused spot list keeps its source the same way.
    spot(R"({"code":"40001","msg":"busy"})");
    // The contract replies are unchanged, so the perp half is refused again in this pass and warns
    // as well. The check therefore looks for the spot line and does not count records.
    capture.clear();
    run(refresh_bitget_delistings(client, state, db));
    EXPECT_TRUE(capture.contains(
        log::Level::warn, "Failed to fetch Bitget Spot delistings: Bitget Spot symbols error: code=40001 msg=busy"));
    EXPECT_EQ(source("bitget_spot").size(), 1u);
    EXPECT_EQ(db->bitget_spot_delistings().value(), (std::vector<DelistingPair>{{"SPOTUSDT", 9}}));
}

// AUSDT is in both contract lists, with 10 and then 30, and the later list wins. Bodies without a
// code are accepted as success, and a success without data counts as an empty list.
TEST_F(StatusRefreshers, ASymbolListedTwiceGivesOneEntryAndOneRowAndAnEmptyListEmptiesBoth) {
    contracts(R"({"data":[{"symbol":"AUSDT","offTime":"10"},{"symbol":"BUSDT","offTime":"20"}]})",
              R"({"data":[{"symbol":"AUSDT","offTime":"30"}]})");
    spot(R"({"code":"00000"})");
    log::Capture capture;
    run(refresh_bitget_delistings(client, state, db));
    // The repeated symbol must not make the table write fail.
    EXPECT_FALSE(capture.contains("Failed to persist"));
    EXPECT_EQ(source("bitget_perp").at("AUSDT").delisting_at_ms, 30);
    EXPECT_EQ(db->bitget_perp_delistings().value(), (std::vector<DelistingPair>{{"BUSDT", 20}, {"AUSDT", 30}}));

    contracts(R"({"code":"00000","data":[{"symbol":"AUSDT","offTime":"-1"}]})", R"({"code":"00000"})");
    run(refresh_bitget_delistings(client, state, db));
    // Read directly, because the source must be present and empty, which source() cannot show. The
    // guard lives to the end of the test, so nothing after it may call a helper that takes the
    // same lock.
    auto guard = state->lock();
    ASSERT_TRUE(guard->pending_delistings.contains("bitget_perp"));
    EXPECT_TRUE(guard->pending_delistings.at("bitget_perp").empty());
    ASSERT_TRUE(guard->pending_delistings.contains("bitget_spot"));
    EXPECT_TRUE(db->bitget_perp_delistings().value().empty());
}

TEST_F(StatusRefreshers, AFailedTableWriteKeepsTheNewEntriesAndWithoutADatabaseNothingIsWritten) {
    contracts(R"({"data":[{"symbol":"AUSDT","offTime":"10"}]})", R"({"data":[]})");
    spot(R"({"data":[{"symbol":"SPOTUSDT","offTime":"10"}]})");
    // Only the perp table goes, so the pass can read all its lists and fails in one of its two
    // writes.
    drop_table("bitget_perp_delisting_announcements");
    log::Capture capture;
    run(refresh_bitget_delistings(client, state, db));
    EXPECT_TRUE(capture.contains(log::Level::warn, "Failed to persist Bitget Perp delistings: "));
    EXPECT_FALSE(capture.contains("Failed to persist Bitget Spot"));
    // The state is updated even though its table could not be, and the spot write is not affected.
    EXPECT_EQ(source("bitget_perp").size(), 1u);
    EXPECT_EQ(db->bitget_spot_delistings().value().size(), 1u);

    capture.clear();
    // Cleared so that the entries found below must come from the next pass. The guard is a
    // temporary and is released at the end of this line, before the job needs the lock.
    state->lock()->pending_delistings.clear();
    run(refresh_bitget_delistings(client, state, nullptr));
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(source("bitget_perp").size(), 1u);
    EXPECT_EQ(source("bitget_spot").size(), 1u);
}

// The pause counts from the end of a pass. The slow spot answer makes the difference visible:
// counted from the start of the pass, the gap measured below would be about 100 ms instead of 180
// ms. The refused USDC list shows that a failure does not change the rhythm.
TEST_F(StatusRefreshers, TheNextBitgetPassStartsAPeriodAfterThisOneEnded) {
    contracts(R"({"data":[]})", R"({"code":"40034","msg":"x"})");
    Reply slow = Reply::json(R"({"data":[]})");
    slow.delay = 80ms;
    venue.on("GET", std::string(kSpotSymbols), slow);
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job = start_job_thread(runtime, "bitget_delistings",
                                       run_bitget_delisting_refresher(state, db, JobControl(stop.get_token(), 100ms)));
    // A pass makes three requests, so the fourth is the first one of the second pass.
    const bool second = venue.wait_for_requests(4);
    // The job is stopped and joined before the result is asserted: a fatal assertion returns from
    // the test, and destroying a thread that is still joinable ends the whole process.
    stop.request_stop();
    job.join();
    runtime->stop();
    ASSERT_TRUE(second);
    const auto requests = venue.requests();
    EXPECT_EQ(requests[3].target, "/api/v2/mix/market/contracts?productType=USDT-FUTURES");
    // 80 ms for the spot answer, then the 100 ms sleep.
    EXPECT_GE(requests[3].arrived - requests[2].arrived, 175ms);
}

// ---- Bitget symbol statuses ----

TEST_F(StatusRefreshers, BitgetStatusesReplaceTheTableWhole) {
    // Not in the replies below, so it must be gone after the pass.
    state->lock()->bitget_blocked = {{"GONEUSDT", "halt"}};
    instruments(Reply::json(R"({"code":"00000","data":[{"symbol":"AUSDT","status":"limit_open"},
                                                      {"symbol":"BUSDT","status":"online"}]})"),
                Reply::json(R"({"code":"00000","data":[{"symbol":"CPERP","status":"Online"}]})"));
    log::Capture capture;
    run(refresh_bitget_symbol_statuses(client, state));
    // The comparison with "online" is exact: BUSDT is dropped, while CPERP with "Online" is kept
    // as not online, in the venue's own spelling.
    EXPECT_EQ(bitget_blocked(), (Statuses{{"AUSDT", "limit_open"}, {"CPERP", "Online"}}));
    EXPECT_TRUE(capture.contains(log::Level::info, "Fetched Bitget non-online symbol statuses: 2"));
    EXPECT_EQ(capture.records().size(), 1u);

    // Every symbol back online (and an answer without code or data): the table empties.
    instruments(Reply::json(R"({"code":"00000","data":[{"symbol":"AUSDT","status":"online"}]})"), Reply::json("{}"));
    capture.clear();
    run(refresh_bitget_symbol_statuses(client, state));
    EXPECT_TRUE(bitget_blocked().empty());
    EXPECT_TRUE(capture.contains("Fetched Bitget non-online symbol statuses: 0"));
}

// Covers no answer, a body that is not JSON and a refusal of either list. The valid list carries
// NEWUSDT, which must not show up in the table when the other list fails.
TEST_F(StatusRefreshers, AFailedBitgetStatusReadKeepsTheTable) {
    const Reply listed = Reply::json(R"({"code":"00000","data":[{"symbol":"NEWUSDT","status":"halt"}]})");
    struct Case {
        Reply usdt;
        Reply usdc;
        // How many lists are asked for: 1 when the USDT list fails, since the USDC list is then
        // not requested, and 2 when the USDC list is the one that fails.
        std::size_t requests;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {Reply::no_answer(), listed, 1, "Failed to fetch Bitget symbol statuses: "},
        {Reply::text("<html>"), listed, 1, "Failed to fetch Bitget symbol statuses: error decoding response body: "},
        {Reply::json(R"({"code":"40808","msg":"x"})"), listed, 1,
         "Failed to fetch Bitget symbol statuses: Bitget instruments error (USDT-FUTURES): code=40808 msg=x"},
        {listed, Reply::json(R"({"code":"40808","msg":"x"})"), 2,
         "Failed to fetch Bitget symbol statuses: Bitget instruments error (USDC-FUTURES): code=40808 msg=x"},
    };
    net::HttpClientOptions quick;
    // Keeps the case without an answer short, as it ends only on this time-out.
    quick.timeout = 150ms;
    const net::HttpClient impatient(quick);
    for (const Case& c : cases) {
        // Set anew for each case, so that no case depends on what the one before it left.
        state->lock()->bitget_blocked = {{"AUSDT", "limit_open"}};
        instruments(c.usdt, c.usdc);
        venue.clear_requests();
        log::Capture capture;
        run(refresh_bitget_symbol_statuses(impatient, state));
        EXPECT_EQ(venue.requests().size(), c.requests) << c.warning;
        // The first two warnings are only the fixed beginning of the line; the transport's or the
        // decoder's own text follows.
        EXPECT_TRUE(capture.contains(log::Level::warn, c.warning)) << c.warning;
        EXPECT_EQ(bitget_blocked(), (Statuses{{"AUSDT", "limit_open"}})) << c.warning;
    }
}

// ---- KuCoin symbol statuses ----

TEST_F(StatusRefreshers, KucoinStatusesReplaceTheTableAndARefusalKeepsIt) {
    state->lock()->kucoin_blocked = {{"GONEUSDTM", "5"}};
    venue.on("GET", std::string(kKucoinInstruments),
             Reply::json(R"({"code":"200000","data":{"list":[{"symbol":"AUSDTM","tradingStatus":6},
                                                             {"symbol":"BUSDTM","tradingStatus":"1"}]}})"));
    log::Capture capture;
    run(refresh_kucoin_symbol_statuses(client, state));
    // The numeric status 6 is stored as the text "6", and BUSDTM with "1" counts as open and is
    // left out.
    EXPECT_EQ(kucoin_blocked(), (Statuses{{"AUSDTM", "6"}}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tolvek_core::kucoin");
    EXPECT_EQ(records[0].text, "Fetched KuCoin non-open symbol statuses: 1");
    EXPECT_EQ(venue.requests().back().target, "/api/ua/v1/market/instrument?tradeType=FUTURES");

    // This refusal has no msg, and the warning below fills the gap with "unknown error".
    venue.on("GET", std::string(kKucoinInstruments), Reply::json(R"({"code":"400100"})"));
    capture.clear();
    run(refresh_kucoin_symbol_statuses(client, state));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, log::Level::warn);
    // The two outcomes are logged under different targets: the count under the venue's, the
    // failure under the engine's.
    EXPECT_EQ(capture.records()[0].target, "tolvek_core::engine");
    EXPECT_EQ(capture.records()[0].text,
              "Failed to fetch KuCoin symbol statuses: KuCoin unified instrument error: code=400100 msg=unknown error");
    EXPECT_EQ(kucoin_blocked(), (Statuses{{"AUSDTM", "6"}}));

    venue.on("GET", std::string(kKucoinInstruments), Reply::json(R"({"code":"200000"})"));
    // A success code without data is an empty list and clears the table, unlike the refusal above.
    run(refresh_kucoin_symbol_statuses(client, state));
    EXPECT_TRUE(kucoin_blocked().empty());
}

TEST_F(StatusRefreshers, StatusJobsRepeatAfterTheirSleepAndStopAtOnce) {
    // Here the list stands directly under data, not under data.list as in the test above; both
    // shapes are read.
    venue.on("GET", std::string(kKucoinInstruments), Reply::json(R"({"data":[{"symbol":"A","tradingStatus":2}]})"));
    instruments(Reply::no_answer(), Reply::no_answer());
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread kucoin_job =
        start_job_thread(runtime, "kucoin_symbol_statuses",
                         run_kucoin_symbol_status_refresher(state, JobControl(stop.get_token(), 20ms)));
    // A hung request ends on the job's request time-out, and the job goes on.
    std::thread bitget_job =
        start_job_thread(runtime, "bitget_symbol_statuses",
                         run_bitget_symbol_status_refresher(state, JobControl(stop.get_token(), 20ms, 100ms)));
    // Both jobs' second passes are the events waited for (the deadline only ends a hung test).
    const auto deadline = std::chrono::steady_clock::now() + testkit::kEventWait;
    // Two requests mean two passes for either job: KuCoin asks once per pass, and a Bitget pass
    // ends at its first list, which times out.
    const auto both_repeated = [&] {
        return venue.requests(kInstruments).size() >= 2 && venue.requests(kKucoinInstruments).size() >= 2;
    };
    while (!both_repeated() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Taken before the stop and asserted only after both joins, so that a failure does not leave a
    // running thread behind.
    const bool repeated = both_repeated();
    stop.request_stop();
    kucoin_job.join();
    bitget_job.join();
    runtime->stop();
    ASSERT_TRUE(repeated);
    EXPECT_GE(venue.requests(kInstruments).size(), 2u);
    EXPECT_EQ(kucoin_blocked(), (Statuses{{"A", "2"}}));
}

}  // namespace
