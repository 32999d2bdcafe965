// The announcement jobs against stand-in venues: KuCoin's cycles, ingest and start-up time
// refresh, Bybit's spot delisting passes, OKX's perpetual delisting cycles, and their pacing and
// stop.
#include "engine/jobs/announcement_refreshers.hpp"

#include "base/log.hpp"
#include "bybit/rest.hpp"
#include "bybit_announcements/spot_delistings.hpp"
#include "delisting/announcement_page.hpp"
#include "delisting/registry.hpp"
#include "engine/delisting_load.hpp"
#include "kucoin/rest.hpp"
#include "kucoin_announcements/announcements.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "okx_announcements/perp_delistings.hpp"
#include "okx_auth/rest.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using testkit::FakeVenue;
using testkit::Reply;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kNow = 1'740'960'000'000;    // 2025-03-03 00:00 UTC
// Exactly seven days after kNow, so an announcement dated 2025-03-10 still lies ahead and is not
// dropped for its age.
constexpr std::int64_t kMar10 = 1'741'564'800'000;  // 2025-03-10 00:00 UTC
// Compared with the whole query string, so the order of the parameters counts as well as their
// values.
constexpr std::string_view kFeedQuery = "language=en_US&type=delistings&pageNumber=1&pageSize=50";

// Shared ground for the tests: one fake venue answers for three exchanges, and the jobs work on
// the same registry and a fresh database. Tests drive a job either as a single cycle through run,
// or as a real thread with a stop source, and then look at the registry, the stored rows, the log
// and the requests the venue saw.
class AnnouncementJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use db
        // without checking it again.
        auto opened = TradeDb::open(dir / "trades.db");
        ASSERT_TRUE(opened) << opened.error();
        db = std::make_shared<TradeDb>(std::move(*opened));
    }
    // GoogleTest calls this before the members are destroyed, so transfers are shut down while the
    // client, the venue and the database still exist.
    void TearDown() override { net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        // Blocks until the coroutine has finished, so checks after run see the outcome of a
        // complete cycle.
        return net::run_local(std::move(job));
    }
    // Hands out a copy made under the lock, so a test can compare it without holding up a job. A
    // source that was not created yet looks the same as an empty one.
    DelistingSymbolMap source(std::string_view key) {
        auto guard = state->lock();
        auto it = guard->pending_delistings.find(std::string(key));
        return it == guard->pending_delistings.end() ? DelistingSymbolMap{} : it->second;
    }
    // Writes straight into the registry, creating the source on first use and overwriting an entry
    // with the same symbol. Tests use it to plant what an earlier cycle or the start-up load would
    // have left.
    void put(std::string_view key, const std::string& symbol, PendingDelisting entry) {
        auto guard = state->lock();
        guard->pending_delistings[std::string(key)][symbol] = std::move(entry);
    }
    // Polls every 5 ms. The condition is tested before the deadline on each round, so something
    // that became true during the last sleep still counts as success.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = Clock::now() + testkit::kEventWait;
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Counts detail pages without the list requests, which use other paths. The held replies of
    // the parallel page test call it while requests are still open.
    std::size_t page_requests() {
        std::size_t n = 0;
        for (const auto& r : venue.requests())
            if (r.path.starts_with("/page/")) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the database handle goes before its directory,
    // and the client before the endpoint overrides and the venue.
    testkit::TempDir dir;
    // Ages are measured against this clock. The tests at exactly one day, and at one day and a
    // millisecond, need it to stay at kNow until a test advances it.
    testkit::TestClock clock{kNow};
    FakeVenue venue;
    // The overrides need the venue's address, so they must stay declared below venue. Three
    // exchanges share one server and are told apart by their paths.
    net::endpoints::ScopedOverride kucoin{kKucoinSpotRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride bybit{kBybitRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride okx{kOkxRestEndpoint, venue.http_url()};
    std::shared_ptr<TradeDb> db;
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
    net::HttpClient client;
};

// ---- KuCoin ----

std::string kucoin_item(std::int64_t id, std::string_view title, std::string_view url, std::int64_t release = 1000) {
    // Doubled braces are fmt's escape for literal ones. Title and address go in without JSON
    // escaping, so a test must not pass quotes or backslashes.
    return fmt::format(R"({{"id":{},"title":"{}","url":"{}","releaseTime":{}}})", id, title, url, release);
}

// An empty vector gives a valid answer with an empty list, which is a successful fetch and not an
// error.
void kucoin_feed(FakeVenue& venue, const std::vector<std::string>& items) {
    std::string list;
    for (const auto& item : items) list += (list.empty() ? "" : ",") + item;
    venue.on("GET", std::string(kKucoinAnnouncementPath),
             Reply::json(R"({"code":"200000","data":{"list":[)" + list + "]}}"));
}

// Three feed items take three ways: id 7 is registered, id 5 is skipped because its title says
// Postponed, and id 6 names its pair with a slash, from which no symbol is taken. Just id 7 leads
// to a page request.
TEST_F(AnnouncementJobs, KucoinRegistersANewAnnouncementOnceWithThePagesTime) {
    const std::string title = "KuCoin Futures Will Delist ABCUSDT (2025-03-10)";
    kucoin_feed(venue, {kucoin_item(7, title, venue.url("/page/7"), 1'740'900'000'000),
                        kucoin_item(5, "Delisting of FOOUSDT Postponed (2025-03-10)", venue.url("/page/5")),
                        kucoin_item(6, "Delisting of ABC/USDT", venue.url("/page/6"))});
    venue.on("GET", "/page/7", Reply::text("<p>Trading stops on 2025-03-10 at 10:00 (UTC).</p>"));

    log::Capture capture;
    run(refresh_kucoin_delistings(client, db, state, true));

    // The futures symbol gets an M at its end, so ABCUSDT in the title becomes ABCUSDTM. The row
    // holds the title's date alone, without the page's hour.
    EXPECT_EQ(db->kucoin_delisting_announcements().value(),
              (std::vector<KucoinDelistingAnnouncement>{
                  {7, title, venue.url("/page/7"), 1'740'900'000'000, "", {"ABCUSDTM"}, kMar10}}));
    // The registry entry joins the title's date with the page's time: 1741564800000 plus 10 hours
    // of 3600000 ms gives 1741600800000, the number in the log line below.
    const PendingDelisting registered{7, title, venue.url("/page/7"), 1'740'900'000'000, kMar10 + 10 * kHour};
    EXPECT_EQ(source("kucoin"), (DelistingSymbolMap{{"ABCUSDTM", registered}}));
    EXPECT_TRUE(capture.contains(log::Level::info,
                                 "KuCoin delisting registered: id=7 symbols=[\"ABCUSDTM\"] "
                                 "delisting_at_ms=Some(1741600800000) time_extracted=Some((10, 0))"));
    EXPECT_TRUE(capture.contains(
        log::Level::info, "Skipping non-delisting announcement: id=5 Delisting of FOOUSDT Postponed (2025-03-10)"));
    EXPECT_TRUE(capture.contains(log::Level::warn, "No symbols extracted from title: id=6 Delisting of ABC/USDT"));
    EXPECT_EQ(page_requests(), 1u);

    // The next cycle knows id 7: no page, no new line, the same entry.
    capture.clear();
    venue.clear_requests();
    run(refresh_kucoin_delistings(client, db, state, false));
    // The feed still lists the same three items, so a single request shows that the list was asked
    // and no page was read again.
    ASSERT_EQ(venue.requests().size(), 1u);
    EXPECT_EQ(venue.requests()[0].query, kFeedQuery);
    EXPECT_EQ(source("kucoin"), (DelistingSymbolMap{{"ABCUSDTM", registered}}));
    EXPECT_FALSE(capture.contains("KuCoin delisting registered"));
    // The skipped item is still in the feed. Its log line must not come back with every cycle.
    EXPECT_FALSE(capture.contains("id=5"));
}

// Covers the ways a time can be put together: a page time without a date, a date with a failed
// page, a date without an address, and a date with an address that is not HTTP.
TEST_F(AnnouncementJobs, KucoinDelistingTimeFollowsTheTitleDateAndThePage) {
    // The file really exists, so the lack of a time for id 14 cannot be put down to a file that
    // was not found.
    testkit::write_file(dir / "page.html", "10:00 (UTC");
    const std::string file_url = "file://" + (dir / "page.html").string();
    kucoin_feed(venue, {kucoin_item(11, "Delisting of AAAUSDT", venue.url("/page/11")),
                        kucoin_item(12, "Delisting of BBBUSDT (2025-03-10)", venue.url("/page/12")),
                        kucoin_item(13, "Delisting of CCCUSDT (2025-03-10)", ""),
                        kucoin_item(14, "Delisting of DDDUSDT (2025-03-10)", file_url)});
    venue.on("GET", "/page/11", Reply::text("10:00 (UTC)"));
    // The 404 body carries a readable 10:00, so the expected 07:00 shows that the text of an error
    // page is not used.
    venue.on("GET", "/page/12", Reply::text("10:00 (UTC)", 404));

    log::Capture capture;
    run(refresh_kucoin_delistings(client, db, state, true));
    const auto kucoin = source("kucoin");
    ASSERT_EQ(kucoin.size(), 4u);
    EXPECT_EQ(kucoin.at("AAAUSDTM").delisting_at_ms, std::nullopt);  // no date, whatever the page says
    // With a date but no usable page time the entry falls back to 07:00 UTC: 1741564800000 plus
    // 25200000 gives 1741590000000.
    EXPECT_EQ(kucoin.at("BBBUSDTM").delisting_at_ms, kMar10 + 7 * kHour);
    EXPECT_EQ(kucoin.at("CCCUSDTM").delisting_at_ms, kMar10 + 7 * kHour);
    // A file: address is not read: the page gives no time, so 07:00 UTC.
    EXPECT_EQ(kucoin.at("DDDUSDTM").delisting_at_ms, kMar10 + 7 * kHour);
    EXPECT_TRUE(capture.contains("id=11 symbols=[\"AAAUSDTM\"] delisting_at_ms=None time_extracted=Some((10, 0))"));
    EXPECT_TRUE(
        capture.contains("id=14 symbols=[\"DDDUSDTM\"] delisting_at_ms=Some(1741590000000) time_extracted=None"));
    std::vector<std::string> paths;
    for (const auto& r : venue.requests()) paths.push_back(r.path);
    // Neither the empty address of id 13 nor the file address of id 14 reaches the venue. The
    // pages are asked after the list and in feed order.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/ua/v1/market/announcement", "/page/11", "/page/12"}));
    // The rows keep the title's date at 00:00 UTC.
    const auto stored_rows = db->kucoin_delisting_announcements().value();
    // The second branch is written as an optional because std::nullopt and a plain integer have no
    // common type for the conditional operator.
    for (const auto& row : stored_rows)
        EXPECT_EQ(row.delisting_at_ms, row.id == 11 ? std::nullopt : std::optional<std::int64_t>(kMar10)) << row.id;
}

TEST_F(AnnouncementJobs, KucoinFailedFetchesChangeNothing) {
    // Two days old on purpose: the clean-up of a normal cycle would remove this entry. That it
    // survives shows a failed fetch ends the cycle before the clean-up.
    put("kucoin", "OLDUSDTM", PendingDelisting{1, "old", "", 1, kNow - 2 * kDay});
    const DelistingSymbolMap before = source("kucoin");
    // One failed answer, the flag for the first cycle, and the warning it must lead to. The flag
    // changes the wording from "fetch failed" to "initial fetch failed".
    struct Case {
        std::string body;
        bool first;
        std::string line;
    };
    // The first two are errors reported by the exchange in a well-formed answer. The third reports
    // success but has a fractional release time, and that single item makes the whole list fail
    // instead of being left out.
    const std::vector<Case> cases = {
        {R"({"code":"400001","msg":"Invalid KC-API-KEY"})", true,
         "KuCoin delisting initial fetch failed: KuCoin announcement API error: code=400001 msg=Invalid KC-API-KEY"},
        {R"({"code":"400001","msg":"x"})", false,
         "KuCoin delisting fetch failed: KuCoin announcement API error: code=400001 msg=x"},
        {R"({"code":"200000","data":{"list":[{"id":9,"title":"Delisting of ABCUSDT","releaseTime":1.5}]}})", false,
         "KuCoin delisting fetch failed: invalid type: floating point `1.5`, expected an integer or a string integer"},
    };
    for (const auto& c : cases) {
        venue.on("GET", std::string(kKucoinAnnouncementPath), Reply::json(c.body));
        log::Capture capture;
        run(refresh_kucoin_delistings(client, db, state, c.first));
        EXPECT_TRUE(capture.contains(log::Level::warn, c.line)) << c.body;
        EXPECT_EQ(source("kucoin"), before) << c.body;
    }
    EXPECT_TRUE(db->kucoin_delisting_announcements().value().empty());
}

// Calls the ingest step directly, without a feed, to pin down its limits: what counts as old, what
// counts as known, and which of two announcements for one symbol wins.
TEST_F(AnnouncementJobs, KucoinIngestAgesOutOldEntriesAndKeepsTheLaterRelease) {
    // One millisecond beyond a day is removed, while exactly one day, as in the next entry, is
    // still kept. An entry without a time has no age and stays.
    put("kucoin", "OLDUSDTM", PendingDelisting{1, "old", "", 1, kNow - kDay - 1});
    put("kucoin", "EDGEUSDTM", PendingDelisting{2, "edge", "", 1, kNow - kDay});
    put("kucoin", "UNTIMEDUSDTM", PendingDelisting{3, "untimed", "", 1, std::nullopt});
    // Ids 21 and 22 name the same symbol with release times 2000 and 1000. The higher id has the
    // earlier release and comes last, so neither id nor position can produce the expected winner
    // by accident.
    std::vector<KucoinDelistingAnnouncement> page = {
        {21, "Delisting of SAMEUSDT (2025-03-10)", "", 2000, "", {"SAMEUSDTM"}, kMar10},
        {22, "Delisting of SAMEUSDT again (2025-03-11)", "", 1000, "", {"SAMEUSDTM"}, kMar10 + kDay},
        {20, "Delisting of KNOWNUSDT", "", 3000, "", {"KNOWNUSDTM"}, std::nullopt},
    };
    // The known maximum is passed as 20, so id 20 is left out and ingest starts at 21. The
    // addresses are empty, so no page is read.
    run(ingest_kucoin_delisting_announcements(page, 20, db, state));
    const auto kucoin = source("kucoin");
    EXPECT_FALSE(kucoin.contains("OLDUSDTM"));
    EXPECT_FALSE(kucoin.contains("KNOWNUSDTM"));  // not above the known maximum
    EXPECT_TRUE(kucoin.contains("EDGEUSDTM"));
    EXPECT_TRUE(kucoin.contains("UNTIMEDUSDTM"));
    ASSERT_TRUE(kucoin.contains("SAMEUSDTM"));
    EXPECT_EQ(kucoin.at("SAMEUSDTM").announcement_id, 21);
    // Losing the registry entry does not keep id 22 out of the database. Its row raises the stored
    // maximum, which decides what later cycles treat as new.
    EXPECT_EQ(db->max_kucoin_announcement_id().value(), 22);

    // An empty page still cleans up.
    clock.advance(kDay);
    run(ingest_kucoin_delisting_announcements({}, 22, db, state));
    EXPECT_FALSE(source("kucoin").contains("EDGEUSDTM"));
    EXPECT_TRUE(source("kucoin").contains("UNTIMEDUSDTM"));
}

// Runs the real job thread and looks at both the requests that arrived and the pace entries the
// job recorded, since the wait of an hour cannot be observed by sitting through it.
TEST_F(AnnouncementJobs, KucoinJobAsksTwiceAtStartThenKeepsItsRate) {
    kucoin_feed(venue, {});
    // Created before the job starts, so that the planning of the first cycle is recorded too.
    ScopedJobPaceRecord record;
    const std::string name(background_job_name(BackgroundJob::kucoin_delisting_announcements));
    // A rate of one hour: the second cycle can only come within the test if it comes at once.
    constexpr auto period = std::chrono::milliseconds(1h);
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job = start_job_thread(runtime, "kucoin_delisting_announcements",
                                       run_kucoin_delisting_refresher(db, state, JobControl(stop.get_token(), period)));
    // The results are kept and asserted after the join. A fatal assertion here would leave the
    // function with a joinable std::thread, whose destructor ends the whole program.
    const bool two = venue.wait_for_requests(2);
    // The frame has planned the cycle after the second one.
    const bool planned = eventually([&] { return record.entries(name).size() >= 2; });
    stop.request_stop();
    job.join();
    runtime->stop();

    ASSERT_TRUE(two);
    ASSERT_TRUE(planned);
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.query, kFeedQuery);
    // Two cycles right away: the rate's first tick was due when the first cycle ended; the third
    // cycle waits for the next tick of the rate.
    const auto e = record.entries(name);
    EXPECT_FALSE(e[0].waited);
    EXPECT_TRUE(e[1].waited);
    // The distance is exactly one period because planned times run from tick to tick and not from
    // the end of a cycle, so a slow cycle does not shift the rate.
    EXPECT_EQ(e[1].planned - e[0].planned, period);
}

// ---- KuCoin delisting time refresh ----

KucoinDelistingAnnouncement stored(std::int64_t id, std::string title, std::string url, std::int64_t release,
                                   std::vector<std::string> symbols, std::optional<std::int64_t> date) {
    return KucoinDelistingAnnouncement{id, std::move(title), std::move(url), release, "", std::move(symbols), date};
}

// Rows keep the date without the hour, so after a restart the load cannot know the time of day.
// The refresh reads the pages again and completes the registry entries without touching the rows.
TEST_F(AnnouncementJobs, KucoinTimeRefreshRestoresTheTimeOfDayOfWhatTheLoadRegistered) {
    // Rows 1 to 3 are refreshed, which gives the 3 in the log line. Row 4 is two days past, row 5
    // has a title that is no delisting, and row 6 has no symbols, so their pages are not asked.
    const std::vector<KucoinDelistingAnnouncement> rows = {
        stored(1, "Delisting of ABCUSDT (2025-03-10)", venue.url("/page/1"), 100, {"ABCUSDTM"}, kMar10),
        stored(2, "Delisting of DEFUSDT (2025-03-10)", venue.url("/page/2"), 200, {"DEFUSDTM", "XYZUSDTM"}, kMar10),
        stored(3, "Delisting of GHIUSDT", venue.url("/page/3"), 300, {"GHIUSDTM"}, std::nullopt),
        stored(4, "Delisting of OLDUSDT (2025-03-01)", venue.url("/page/4"), 400, {"OLDUSDTM"}, kNow - 2 * kDay),
        stored(5, "Relisting of JKLUSDT (2025-03-10)", venue.url("/page/5"), 500, {"JKLUSDTM"}, kMar10),
        stored(6, "Delisting of something", venue.url("/page/6"), 600, {}, kMar10),
    };
    for (const auto& row : rows) ASSERT_TRUE(db->insert_kucoin_delisting_announcement(row));
    Engine engine;
    engine.state = state;
    engine.trade_db = db;
    load_pending_delistings(engine);
    // A newer announcement for XYZUSDTM is already registered and stays.
    const PendingDelisting newer{9, "newer", "", 900, kMar10 + kDay};
    put("kucoin", "XYZUSDTM", newer);

    // Has a date but no time of day, so the entry gets the 07:00 default, the same as when a page
    // cannot be read.
    venue.on("GET", "/page/1", Reply::text("Trading ends on March 10."));
    venue.on("GET", "/page/2", Reply::text("at 10:00 (UTC) on March 10"));
    venue.on("GET", "/page/3", Reply::text("at 10:00 (UTC)"));
    log::Capture capture;
    run(refresh_kucoin_delisting_times(state, db));

    const auto kucoin = source("kucoin");
    EXPECT_EQ(kucoin.at("ABCUSDTM"), (PendingDelisting{1, rows[0].title, rows[0].url, 100, kMar10 + 7 * kHour}));
    EXPECT_EQ(kucoin.at("DEFUSDTM").delisting_at_ms, kMar10 + 10 * kHour);
    EXPECT_EQ(kucoin.at("XYZUSDTM"), newer);
    // Page 3 gives 10:00, but its title has no date to add it to, so the entry stays without a
    // time.
    EXPECT_EQ(kucoin.at("GHIUSDTM").delisting_at_ms, std::nullopt);
    EXPECT_FALSE(kucoin.contains("OLDUSDTM"));
    EXPECT_FALSE(kucoin.contains("JKLUSDTM"));
    EXPECT_TRUE(capture.contains(log::Level::info, "Refreshed KuCoin delisting times for 3 announcements"));
    std::vector<std::string> paths;
    for (const auto& r : venue.requests()) paths.push_back(r.path);
    // The pages are asked at the same time, so the order of arrival is not fixed and has to be
    // sorted before the comparison.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/page/1", "/page/2", "/page/3"}));
    // Nothing of the database changes.
    EXPECT_EQ(db->kucoin_delisting_announcements().value().size(), rows.size());
    EXPECT_EQ(db->kucoin_delisting_announcements().value().back().delisting_at_ms, kMar10);
}

TEST_F(AnnouncementJobs, KucoinTimeRefreshReadsAllPagesAtTheSameTime) {
    // Every row gets its own symbol, A1USDTM to A3USDTM. With a shared symbol the entries would
    // replace one another and the count of three would mean nothing.
    for (std::int64_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(db->insert_kucoin_delisting_announcement(stored(id, "Delisting of ABCUSDT (2025-03-10)",
                                                                    venue.url("/page/" + std::to_string(id)), id,
                                                                    {"A" + std::to_string(id) + "USDTM"}, kMar10)));
    // Every page answers only once all three were asked, and a page may take an hour: one page
    // after another, the first would hold the rest back for that hour.
    std::atomic<bool> given_up{false};
    Reply held = Reply::text("at 10:00 (UTC)");
    held.hold_until = [this, &given_up] { return given_up.load() || page_requests() == 3; };
    for (int id = 1; id <= 3; ++id) venue.on("GET", "/page/" + std::to_string(id), held);
    // Runs on its own thread because the pass cannot return before the answers are released, and
    // this thread has to keep watch over the time.
    auto pass = std::async(std::launch::async, [this] { run(refresh_kucoin_delisting_times(state, db, {}, 1h)); });
    const bool together = pass.wait_for(testkit::kEventWait) == std::future_status::ready;
    // Must come before pass.get(), which waits for the pass to end. It also stays true for the
    // second part, where the request count has moved past three and would hold the answers back.
    given_up = true;
    pass.get();
    EXPECT_TRUE(together) << "the pages were not asked at the same time";
    for (const auto& [symbol, entry] : source("kucoin"))
        EXPECT_EQ(entry.delisting_at_ms, kMar10 + 10 * kHour) << symbol;
    EXPECT_EQ(source("kucoin").size(), 3u);

    // A page that never answers is given up at the page time-out (the others are answered at once
    // now), and its announcement gets the day's default time.
    venue.on("GET", "/page/1", Reply::no_answer());
    // Emptied so that the entry for A1USDTM has to come from the second pass. Otherwise the 10:00
    // of the first pass would still be there.
    state->lock()->pending_delistings.clear();
    run(refresh_kucoin_delisting_times(state, db, {}, 300ms));
    ASSERT_TRUE(source("kucoin").contains("A1USDTM"));
    EXPECT_EQ(source("kucoin").at("A1USDTM").delisting_at_ms, kMar10 + 7 * kHour);
}

// The only row is two days past, so nothing is due: no page is asked and no entry made, yet the
// summary line is still written, with a count of 0.
TEST_F(AnnouncementJobs, KucoinTimeRefreshWithNothingToRefresh) {
    ASSERT_TRUE(db->insert_kucoin_delisting_announcement(
        stored(1, "Delisting of OLDUSDT (2025-02-01)", venue.url("/page/1"), 1, {"OLDUSDTM"}, kNow - 2 * kDay)));
    log::Capture capture;
    run(refresh_kucoin_delisting_times(state, db));
    EXPECT_TRUE(capture.contains(log::Level::info, "Refreshed KuCoin delisting times for 0 announcements"));
    EXPECT_TRUE(venue.requests().empty());
    EXPECT_TRUE(source("kucoin").empty());
}

// ---- Bybit spot ----

std::string bybit_item(std::string_view title, std::string_view url, std::int64_t publish) {
    return fmt::format(R"({{"title":"{}","url":"{}","publishTime":{}}})", title, url, publish);
}

// Calling it again puts a new list in place of the earlier one, which lets a test change the feed
// between two passes.
void bybit_feed(FakeVenue& venue, const std::vector<std::string>& items) {
    std::string list;
    for (const auto& item : items) list += (list.empty() ? "" : ",") + item;
    venue.on("GET", std::string(kBybitAnnouncementsPath),
             Reply::json(R"({"retCode":0,"retMsg":"OK","result":{"list":[)" + list + "]}}"));
}

// More than a day before kNow, so an announcement with this time is stored in the table but stays
// out of the registry.
constexpr std::int64_t kJan20 = 1'737'360'000'000;  // 2025-01-20 08:00 UTC
constexpr std::int64_t kMar20 = 1'742'457'600'000;  // 2025-03-20 08:00 UTC

// The first pass reads pages, stores rows and builds the source from them. The second finds
// complete rows and needs the list alone.
TEST_F(AnnouncementJobs, BybitSpotStoresReadsOnceAndRebuildsTheSource) {
    const std::string title = "Delisting of ABC/USDT and DEF/USDT Spot Trading Pairs";
    bybit_feed(venue, {bybit_item(title, venue.url("/page/1"), 5000),
                       bybit_item("Postponed: Delisting of GHI/USDT", venue.url("/page/2"), 6000),
                       bybit_item("Delisting of OLD/USDT", venue.url("/page/3"), 4000)});
    venue.on("GET", "/page/1",
             Reply::text("<p>ABC/USDT, DEF/USDT and ABC/USDC, ABC/XYZ, abc/usdt. Trading will end after "
                         "Mar 20, 2025, 8AM UTC.</p>"));
    venue.on("GET", "/page/3", Reply::text("OLD/USDT will end after Jan 20, 2025, 8AM UTC"));
    // Planted without any stored row behind it. The source is rebuilt and not added to, so this
    // entry has to disappear.
    put("bybit_spot", "GONEUSDT", PendingDelisting{});

    log::Capture capture;
    auto done = run(refresh_bybit_spot_delistings(client, state, db));
    ASSERT_TRUE(done) << done.error();
    const PendingDelisting entry{0, title, venue.url("/page/1"), 5000, kMar20};
    // The symbols come from the page: ABC/USDC is not in the title, yet it is registered. The
    // repeated ABC/USDT counts once, and ABC/XYZ and the lower-case pair are dropped. OLDUSDT is
    // missing because its time passed in January.
    EXPECT_EQ(source("bybit_spot"), (DelistingSymbolMap{{"ABCUSDT", entry}, {"DEFUSDT", entry}, {"ABCUSDC", entry}}));
    EXPECT_EQ(db->bybit_spot_delisting_announcements().value(),
              (std::vector<BybitSpotDelistingRecord>{
                  {title, venue.url("/page/1"), 5000, {"ABCUSDT", "DEFUSDT", "ABCUSDC"}, kMar20},
                  {"Delisting of OLD/USDT", venue.url("/page/3"), 4000, {"OLDUSDT"}, kJan20}}));
    const auto requests = venue.requests();
    // The list and pages 1 and 3. The postponed announcement causes no page request and leaves no
    // row.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].query, "locale=en-US&type=delistings&limit=50");
    // The list request goes out without a User-Agent, while the detail pages are asked with the
    // announcement one.
    EXPECT_FALSE(requests[0].headers.contains("User-Agent"));
    EXPECT_EQ(requests[1].headers.get("User-Agent"), kAnnouncementUserAgent);
    EXPECT_TRUE(capture.records().empty());

    // Stored with symbols and a time: not fetched again, written anew with the feed's title.
    venue.clear_requests();
    bybit_feed(venue, {bybit_item(title + " (Updated)", venue.url("/page/1"), 5001),
                       bybit_item("Delisting of OLD/USDT", venue.url("/page/3"), 4000)});
    ASSERT_TRUE(run(refresh_bybit_spot_delistings(client, state, db)));
    EXPECT_EQ(venue.requests().size(), 1u);
    const auto rows = db->bybit_spot_delisting_announcements().value();
    // The row is found again by its address, so the new title and publish time replace the old
    // ones while symbols and time are carried over from the first reading.
    EXPECT_EQ(rows[0].title, title + " (Updated)");
    EXPECT_EQ(rows[0].publish_time_ms, 5001);
    EXPECT_EQ(rows[0].symbols, (std::vector<std::string>{"ABCUSDT", "DEFUSDT", "ABCUSDC"}));
    EXPECT_EQ(source("bybit_spot").at("ABCUSDT").title, title + " (Updated)");
}

// Two records start with symbols but no time, which makes them incomplete and due for reading.
// Whatever goes wrong with the page, the symbols already stored must remain.
TEST_F(AnnouncementJobs, BybitSpotPageFailuresKeepWhatWasLearned) {
    ASSERT_TRUE(db->insert_bybit_spot_delisting_announcement(
        {"Delisting of ABC/USDT", venue.url("/page/5"), 100, {"ABCUSDT"}, std::nullopt}));
    ASSERT_TRUE(db->insert_bybit_spot_delisting_announcement(
        {"Delisting of XYZ/USDT", "http://127.0.0.1:1/x", 90, {"XYZUSDT"}, std::nullopt}));
    bybit_feed(venue, {bybit_item("Delisting of ABC/USDT", venue.url("/page/5"), 100),
                       bybit_item("Delisting of XYZ/USDT", "http://127.0.0.1:1/x", 90),
                       bybit_item("Delisting of NEW/USDT", venue.url("/page/6"), 80),
                       bybit_item("Delisting of LOC/USDT", "file:///etc/hostname", 70)});
    venue.on("GET", "/page/5", Reply::text("ABC/USDT Mar 20, 2025, 8AM UTC", 500));
    venue.on("GET", "/page/6", Reply::text("NEW/USDT Mar 20, 2025, 8AM UTC", 404));

    log::Capture capture;
    ASSERT_TRUE(run(refresh_bybit_spot_delistings(client, state, db)));
    std::map<std::string, BybitSpotDelistingRecord> rows;
    const auto stored_rows = db->bybit_spot_delisting_announcements().value();
    // Keyed by address, so the checks do not depend on the order in which the database returns its
    // rows.
    for (const auto& r : stored_rows) rows[r.url] = r;
    EXPECT_EQ(rows.at(venue.url("/page/5")).symbols, std::vector<std::string>{"ABCUSDT"});
    EXPECT_EQ(rows.at("http://127.0.0.1:1/x").symbols, std::vector<std::string>{"XYZUSDT"});
    // The announcement is stored even though its page gave nothing. The 404 text names NEW/USDT,
    // so the empty list shows that it was not read for symbols.
    EXPECT_TRUE(rows.at(venue.url("/page/6")).symbols.empty());
    EXPECT_TRUE(rows.at("file:///etc/hostname").symbols.empty());
    const auto spot = source("bybit_spot");
    EXPECT_TRUE(spot.contains("ABCUSDT"));
    EXPECT_TRUE(spot.contains("XYZUSDT"));
    EXPECT_EQ(spot.size(), 2u);
    // The log shows the address down to its origin: the final x of the path is left out. An
    // address with another scheme is not printed at all.
    EXPECT_TRUE(capture.contains(log::Level::warn, "Bybit Spot detail fetch failed for http://127.0.0.1:1/: "));
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "Bybit Spot detail fetch failed for <invalid url>: unsupported URL scheme: file"));
    // The two warnings belong to the refused connection and the file address. The 500 from page 5
    // did bring an answer and, like the 404, writes no such line.
    EXPECT_EQ(capture.count("Bybit Spot detail fetch failed"), 2u);  // a 404 is no failure

    // Pages still lacking facts are asked again in the next pass.
    venue.clear_requests();
    ASSERT_TRUE(run(refresh_bybit_spot_delistings(client, state, db)));
    // Page 5 still lacks a time and page 6 lacks both symbols and a time, so each is due once
    // more.
    EXPECT_EQ(venue.requests("/page/5").size(), 1u);
    EXPECT_EQ(venue.requests("/page/6").size(), 1u);
}

TEST_F(AnnouncementJobs, BybitSpotSourceComesFromEveryStoredRecord) {
    // Against kNow, 23 hours past is kept and 25 hours past is dropped; no time at all is kept. A
    // title saying that trading resumes is left out, and of the two records for SUSDT the later
    // publish time, 60 over 50, wins.
    const std::vector<BybitSpotDelistingRecord> records = {
        {"Delisting of A/USDT", "u1", 10, {"AUSDT"}, kNow - 23 * kHour},
        {"Delisting of B/USDT", "u2", 20, {"BUSDT"}, kNow - 25 * kHour},
        {"Delisting of C/USDT", "u3", 30, {"CUSDT"}, std::nullopt},
        {"Delisting of D/USDT: Trading Resumes", "u4", 40, {"DUSDT"}, std::nullopt},
        {"Delisting of S/USDT", "u5", 50, {"SUSDT"}, kMar20},
        {"Delisting of S/USDT again", "u6", 60, {"SUSDT"}, kMar20 + kDay},
    };
    for (const auto& r : records) ASSERT_TRUE(db->insert_bybit_spot_delisting_announcement(r));
    // The feed is empty, so whatever ends up in the source can only have come from the stored
    // records.
    bybit_feed(venue, {});
    put("bybit_spot", "GONEUSDT", PendingDelisting{});
    ASSERT_TRUE(run(refresh_bybit_spot_delistings(client, state, db)));
    const auto spot = source("bybit_spot");
    std::vector<std::string> symbols;
    for (const auto& [symbol, entry] : spot) symbols.push_back(symbol);
    EXPECT_EQ(symbols, (std::vector<std::string>{"AUSDT", "CUSDT", "SUSDT"}));
    EXPECT_EQ(spot.at("SUSDT").url, "u6");
    // The announcement id is 0 because Bybit records carry none. The address is what tells them
    // apart.
    EXPECT_EQ(spot.at("AUSDT"), (PendingDelisting{0, "Delisting of A/USDT", "u1", 10, kNow - 23 * kHour}));
}

// Without a database there is nowhere to remember a page, so two passes read it twice, and the
// source is built from the announcements of the current pass.
TEST_F(AnnouncementJobs, BybitSpotWithoutADatabaseUsesThePassAndAsksEveryTime) {
    bybit_feed(venue, {bybit_item("Delisting of ABC/USDT", venue.url("/page/1"), 100)});
    venue.on("GET", "/page/1", Reply::text("ABC/USDT will end after Mar 20, 2025, 8AM UTC"));
    ASSERT_TRUE(run(refresh_bybit_spot_delistings(client, state, nullptr)));
    ASSERT_TRUE(run(refresh_bybit_spot_delistings(client, state, nullptr)));
    EXPECT_EQ(venue.requests("/page/1").size(), 2u);
    EXPECT_EQ(source("bybit_spot"),
              (DelistingSymbolMap{{"ABCUSDT", {0, "Delisting of ABC/USDT", venue.url("/page/1"), 100, kMar20}}}));
}

TEST_F(AnnouncementJobs, BybitSpotJobLogsAFailedPassAndSleepsAfterEachPass) {
    put("bybit_spot", "KEPTUSDT", PendingDelisting{});
    Reply refused = Reply::json(R"({"retCode":10001,"retMsg":"x"})");
    // Separates the two ways of pacing. Sleeping 100 ms after a pass of at least 60 ms puts 160 ms
    // between requests, while a fixed rate would give about 100 ms. The limit of 150 ms below lies
    // between them.
    refused.delay = 60ms;
    venue.on("GET", std::string(kBybitAnnouncementsPath), refused);
    log::Capture capture;
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job =
        start_job_thread(runtime, "bybit_spot_delisting_announcements",
                         run_bybit_spot_delisting_refresher(state, db, JobControl(stop.get_token(), 100ms)));
    const bool two = venue.wait_for_requests(2);
    stop.request_stop();
    job.join();
    runtime->stop();
    ASSERT_TRUE(two);
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "Bybit Spot delisting refresh failed: Bybit announcements error: code=10001 msg=x"));
    // The source is replaced after a successful pass alone, so an error from the exchange leaves
    // the earlier entries standing.
    EXPECT_TRUE(source("bybit_spot").contains("KEPTUSDT"));
    const auto requests = venue.requests();
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 150ms);
}

// ---- OKX perpetuals ----

std::string okx_row(std::string_view symbol, std::string_view time) {
    return fmt::format("<tr><td>{}</td><td>{}</td></tr>", symbol, time);
}
// With no rows it still is a readable page with an empty table, which the jobs must tell apart
// from a page that could not be read.
std::string okx_page(std::string_view rows) {
    return "<p>Delisting time</p><table>" + std::string(rows) + "</table>";
}

// OKX nests its announcements: data is an array of pages and each page holds its entries under
// details.
void okx_list(FakeVenue& venue, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string details;
    for (const auto& [title, url] : entries)
        details += (details.empty() ? "" : ",") + fmt::format(R"({{"title":"{}","url":"{}"}})", title, url);
    venue.on("GET", std::string(kOkxAnnouncementsPath),
             Reply::json(R"({"code":"0","msg":"","data":[{"details":[)" + details + "]}]}"));
}

constexpr std::int64_t kMar5At8 = 1'741'161'600'000;  // 2025-03-05 08:00 UTC

// Both stores start with an entry that the feed no longer names. A cycle that reads everything
// replaces the registry source and the table together.
TEST_F(AnnouncementJobs, OkxCycleReplacesTheSourceAndTheTable) {
    put("okx_perp", "OLD-USDT-SWAP", scheduled_delisting(kOkxPerpDelistingTitle, "OLD-USDT-SWAP", kMar5At8));
    ASSERT_TRUE(db->replace_okx_perp_delistings({{"OLD-USDT-SWAP", kMar5At8}}));
    okx_list(venue, {{"OKX to delist BTCUSDT and ETHUSDT Perpetual", venue.url("/page/1")}});
    venue.on("GET", "/page/1",
             Reply::text(okx_page(okx_row("<a> btcusdt </a>", "March 5, 2025, 8:00 AM (UTC)") +
                                  okx_row("ETHUSDT", "March 6, 2025, 8:00 AM (UTC)"))));
    log::Capture capture;
    run(refresh_okx_perp_delistings(client, state, db));
    // The cell with a link, spaces and lower-case letters still becomes BTC-USDT-SWAP. OKX entries
    // have id 0 and no address, and the delisting time also fills the release field.
    const DelistingSymbolMap expected = {
        {"BTC-USDT-SWAP", {0, "OKX Perp delisting scheduled for BTC-USDT-SWAP", "", kMar5At8, kMar5At8}},
        {"ETH-USDT-SWAP", {0, "OKX Perp delisting scheduled for ETH-USDT-SWAP", "", kMar5At8 + kDay, kMar5At8 + kDay}},
    };
    EXPECT_EQ(source("okx_perp"), expected);
    EXPECT_EQ(db->okx_perp_delistings().value(),
              (std::vector<DelistingPair>{{"BTC-USDT-SWAP", kMar5At8}, {"ETH-USDT-SWAP", kMar5At8 + kDay}}));
    EXPECT_TRUE(capture.records().empty());

    // No announcement passes: both stores empty.
    okx_list(venue, {{"OKX to list something", venue.url("/page/1")}});
    // A list that was read and names no perpetual delisting is a real answer, so it clears both
    // stores. An error from the list, tested further down, leaves them as they are.
    run(refresh_okx_perp_delistings(client, state, db));
    EXPECT_TRUE(source("okx_perp").empty());
    EXPECT_TRUE(db->okx_perp_delistings().value().empty());
}

// Follows one registry through several cycles: both pages read, one page failing, a restart, a
// silent page, and finally both pages read again.
TEST_F(AnnouncementJobs, OkxPageThatCannotBeReadKeepsLastCyclesEntries) {
    okx_list(venue, {{"Delist A Perpetual", venue.url("/page/a")}, {"Delist B Perpetual", venue.url("/page/b")}});
    venue.on("GET", "/page/a", Reply::text(okx_page(okx_row("AAAUSDT", "March 5, 2025, 8:00 AM (UTC)"))));
    venue.on("GET", "/page/b", Reply::text(okx_page(okx_row("BBBUSDT", "March 6, 2025, 8:00 AM (UTC)"))));
    run(refresh_okx_perp_delistings(client, state, db));
    // An entry from the start-up load whose time is more than a day back.
    put("okx_perp", "STALE-USDT-SWAP", scheduled_delisting(kOkxPerpDelistingTitle, "STALE-USDT-SWAP", kNow - kDay - 1));

    // Page a cannot be read and page b now names CCCUSDT and a later time for BBBUSDT.
    venue.on("GET", "/page/a", Reply::text("busy", 503));
    venue.on("GET", "/page/b",
             Reply::text(okx_page(okx_row("BBBUSDT", "March 7, 2025, 8:00 AM (UTC)") +
                                  okx_row("CCCUSDT", "March 7, 2025, 8:00 AM (UTC)"))));
    run(refresh_okx_perp_delistings(client, state, db));
    // An entry without a time shows up as -1, so it breaks the comparison instead of slipping
    // through.
    const auto okx_times = [this] {
        std::map<std::string, std::int64_t> times;
        for (const auto& [symbol, entry] : source("okx_perp")) times[symbol] = entry.delisting_at_ms.value_or(-1);
        return times;
    };
    // AAA is kept from the last cycle because its page failed. BBB takes the new time from page b,
    // two days after March 5 and so March 7, and CCC is new. STALE is gone.
    const std::map<std::string, std::int64_t> expected = {
        {"AAA-USDT-SWAP", kMar5At8}, {"BBB-USDT-SWAP", kMar5At8 + 2 * kDay}, {"CCC-USDT-SWAP", kMar5At8 + 2 * kDay}};
    EXPECT_EQ(okx_times(), expected);
    std::map<std::string, std::int64_t> rows;
    const auto stored_rows = db->okx_perp_delistings().value();
    for (const auto& p : stored_rows) rows[p.symbol] = p.time_ms;
    // The table must hold the carried-over entry as well, since the next start knows nothing but
    // these rows.
    EXPECT_EQ(rows, expected);
    // The next start loads what the registry holds.
    Engine restarted;
    restarted.trade_db = db;
    load_pending_delistings(restarted);
    // Compares whole entries and not just times, so the load has to build the same title and
    // fields that the cycle does.
    EXPECT_EQ(restarted.state->lock()->pending_delistings.at("okx_perp"), source("okx_perp"));

    // A page that never answers is given up at the page time-out (the client's own would be an
    // hour) and counts as not read. Page b names what the entries hold already, so they stay the
    // same whether or not its answer came within the short time-out on a loaded machine.
    {
        // Raises the client's default to an hour for this block. If the page time-out of 200 ms
        // were not applied, the cycle could not end within the wait.
        const net::ScopedHttpDefaultTimeouts defaults({10s, 1h});
        venue.on("GET", "/page/a", Reply::no_answer());
        auto cycle = std::async(std::launch::async, [this] {
            run(refresh_okx_perp_delistings(client, state, db, {}, 200ms));
        });
        const bool ended = cycle.wait_for(testkit::kEventWait) == std::future_status::ready;
        // Breaks off the transfer that is still open, so that cycle.get() returns and the test can
        // report its failure instead of hanging for an hour.
        if (!ended) net::shutdown_http_transfers();
        cycle.get();
        ASSERT_TRUE(ended) << "the silent page was not given up";
        EXPECT_EQ(okx_times(), expected);
    }

    // A cycle that reads every page replaces both again.
    venue.on("GET", "/page/a", Reply::text(okx_page("")));
    run(refresh_okx_perp_delistings(client, state, db));
    EXPECT_FALSE(source("okx_perp").contains("AAA-USDT-SWAP"));
    EXPECT_EQ(db->okx_perp_delistings().value().size(), 2u);
}

// The answer has an error code and no message, so the log line ends after "msg=". Neither the
// registry nor the table may be touched.
TEST_F(AnnouncementJobs, OkxListErrorChangesNothing) {
    put("okx_perp", "KEPT-USDT-SWAP", scheduled_delisting(kOkxPerpDelistingTitle, "KEPT-USDT-SWAP", kMar5At8));
    ASSERT_TRUE(db->replace_okx_perp_delistings({{"KEPT-USDT-SWAP", kMar5At8}}));
    venue.on("GET", std::string(kOkxAnnouncementsPath), Reply::json(R"({"code":"50001"})"));
    log::Capture capture;
    run(refresh_okx_perp_delistings(client, state, db));
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "Failed to fetch OKX Perp delistings: OKX announcements error: code=50001 msg="));
    EXPECT_EQ(source("okx_perp").size(), 1u);
    EXPECT_EQ(db->okx_perp_delistings().value(), (std::vector<DelistingPair>{{"KEPT-USDT-SWAP", kMar5At8}}));
}

// Each venue path swallows its request, so the three jobs are caught in the middle of a transfer
// and not in the pause between cycles.
TEST_F(AnnouncementJobs, AStopEndsTheJobsWhereverTheyWait) {
    venue.on("GET", std::string(kOkxAnnouncementsPath), Reply::no_answer());
    venue.on("GET", std::string(kBybitAnnouncementsPath), Reply::no_answer());
    venue.on("GET", std::string(kKucoinAnnouncementPath), Reply::no_answer());
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::vector<std::thread> jobs;
    // An hour for each request: only the stop ends the jobs within the wait.
    const JobControl control(stop.get_token(), std::nullopt, 1h);
    jobs.push_back(start_job_thread(runtime, "okx", run_okx_perp_delisting_refresher(state, db, control)));
    jobs.push_back(start_job_thread(runtime, "bybit", run_bybit_spot_delisting_refresher(state, db, control)));
    jobs.push_back(start_job_thread(runtime, "kucoin", run_kucoin_delisting_refresher(db, state, control)));
    ASSERT_TRUE(venue.wait_for_requests(3));
    stop.request_stop();
    // Joining has no time limit of its own, so it is moved to another thread where the wait can be
    // bounded.
    auto joined = std::async(std::launch::async, [&] {
        for (auto& job : jobs) job.join();
    });
    const bool ended = joined.wait_for(testkit::kEventWait) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a job kept waiting for its answer after the stop";
    // Stopped after the check on purpose: stopping the runtime earlier could end the jobs by
    // itself and hide that the stop token did not.
    runtime->stop();
}

}  // namespace
