// The history endpoints through the router, over a seeded temp database and with the history off.
#include "api/fr_history.hpp"

#include "fr_history/db.hpp"
#include "http/routes.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using server_test::dispatch;
using server_test::request;
using tolvek::net::HttpResponse;
using Json = nlohmann::ordered_json;

// Checks status codes, exact bodies and computed figures of the funding history routes. Each test
// gets a fresh database with a small regular set of settlements, a clock held at kNow, and two
// routers, one with that database and one without. Requests go straight to a router through get()
// or get_json(), the latter also checking status and key order. The expected counts and sums
// follow from the eight-hour grid laid down in SetUp, so a change to the seed or to kNow shifts
// most of them.
constexpr std::uint64_t kDay = tolvek::kFrDayMs;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kT0 = 1'700'006'400'000;  // a UTC midnight
// Day 40 at 05:00, so of that day's eight-hour grid only the 00:00 settlement has passed; the next
// one, at 08:00, is still ahead.
constexpr std::uint64_t kNow = kT0 + 40 * kDay + 5 * kHour;

// Every object, at every depth, has its keys in ascending byte order.
bool keys_sorted(const Json& j) {
    // This works only because ordered_json keeps the keys in the order of the parsed text; plain
    // nlohmann::json would sort them itself and the check would pass for any input.
    if (j.is_object()) {
        std::string last;
        bool first = true;
        for (const auto& [k, v] : j.items()) {
            if (!first && !(last < k)) return false;
            first = false;
            last = k;
            if (!keys_sorted(v)) return false;
        }
    }
    // Array elements may stand in any order; only the objects inside them are checked. Scalars
    // fall through to true.
    if (j.is_array())
        for (const auto& v : j)
            if (!keys_sorted(v)) return false;
    return true;
}

// Member order matters: the directory comes before the database that has its file there, and the
// database before the router built from it.
struct FrApi : testing::Test {
    testkit::TempDir dir;
    testkit::TestClock clock{static_cast<std::int64_t>(kNow)};
    std::shared_ptr<tolvek::FrHistoryDb> db = *tolvek::open_fr_history_db(dir / "fr_history.db");
    tolvek::Router router = router_with(db);
    tolvek::Router off = router_with(nullptr);

    // A null database is what turns the history off; the other parts of the state keep their
    // defaults in both routers.
    static tolvek::Router router_with(std::shared_ptr<tolvek::FrHistoryDb> db) {
        tolvek::AppStateParts parts;
        parts.fr_history_db = std::move(db);
        return tolvek::build_router(tolvek::make_app_state(std::move(parts)));
    }

    void SetUp() override {
        // The third Bybit symbol is registered at no other venue, so it counts in Bybit's total
        // but must appear in no pair. Its markup characters also pass through as an ordinary name.
        ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT", "ETHUSDT", "<b>X</b>"}).has_value());
        ASSERT_TRUE(db->register_symbols("bitget_uta", {"BTCUSDT", "ETHUSDT"}).has_value());
        ASSERT_TRUE(db->register_symbols("binance_perp", {"BTCUSDT"}).has_value());
        // BTCUSDT: Bybit pays 0.01 % every 8 h for 35 days, Bitget UTA nothing; settlements up to now.
        std::vector<tolvek::FundingSettlement> bybit;
        std::vector<tolvek::FundingSettlement> bitget;
        std::vector<tolvek::FundingSettlement> binance;
        // Gives 103 settlements per venue: three a day on days 6 to 39, which is 102, and the one
        // at 00:00 of day 40.
        for (std::uint64_t t = kT0 + 6 * kDay; t < kNow; t += 8 * kHour) {
            bybit.push_back({t, 0.0001});
            bitget.push_back({t, 0.0});
        }
        // 120 settlements from day 0 to day 39 at 16:00. The rate grows with the index, so each
        // row can be told apart by its rate.
        for (std::uint64_t i = 0; i < 120; ++i)
            binance.push_back({kT0 + i * 8 * kHour, 0.00001 * static_cast<double>(i)});
        ASSERT_TRUE(db->insert_settlements("bybit", "BTCUSDT", bybit).has_value());
        ASSERT_TRUE(db->insert_settlements("bitget_uta", "BTCUSDT", bitget).has_value());
        ASSERT_TRUE(db->insert_settlements("binance_perp", "BTCUSDT", binance).has_value());
        // ETHUSDT stays unfinished at Bitget UTA on purpose: the sync status test needs one common
        // symbol done at both venues and one done at a single venue.
        ASSERT_TRUE(db->set_backfill_done("bybit", "BTCUSDT", 1).has_value());
        ASSERT_TRUE(db->set_backfill_done("bitget_uta", "BTCUSDT", 1).has_value());
        ASSERT_TRUE(db->set_backfill_done("bybit", "ETHUSDT", 1).has_value());
    }

    HttpResponse get(const std::string& target, const tolvek::Router* r = nullptr) {
        // Without a router argument the request goes to the one with the database.
        return dispatch(r ? *r : router, request("GET", target));
    }
    // The answer's JSON, checked for status and key order.
    Json get_json(const std::string& target, int status = 200) {
        const HttpResponse r = get(target);
        EXPECT_EQ(r.status, status) << target << ": " << r.body;
        // The last argument turns parse exceptions off; a malformed body comes back as a discarded
        // value, which the next line reports with the body text.
        Json j = Json::parse(r.body, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.body;
        EXPECT_TRUE(keys_sorted(j)) << target << ": " << r.body;
        return j;
    }
};

TEST_F(FrApi, PairsAnswersTheTwentyEightPairsAlsoWhenDisabled) {
    for (const tolvek::Router* r : {&router, &off}) {
        const HttpResponse answer = get("/api/fr-history/pairs", r);
        ASSERT_EQ(answer.status, 200);
        const Json j = Json::parse(answer.body);
        // Eight venues give 8 * 7 / 2 = 28 unordered pairs. The size is asserted, not just
        // expected, because indexing a const array past its end is undefined.
        ASSERT_EQ(j["pairs"].size(), 28u);
        EXPECT_EQ(j["pairs"][0].dump(),
                  R"({"exchange_a":"bybit","exchange_b":"bitget_uta","label":"Bybit × Bitget UTA"})");
        EXPECT_EQ(j["pairs"][27]["label"], "BingX × Hyperliquid");
    }
}

TEST_F(FrApi, EveryRouteButPairsAnswers503WhenDisabledAfterThePairAndSymbolChecks) {
    // The 400 cases show that the checks run before the database is looked at, since the same
    // router answers 503 to valid queries. %20 and %09 are a space and a tab: blank values count
    // as missing, and with both blank the exchange is reported first.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases{
        {"/api/fr-history/matrix-all", {503, R"({"error":"fr_history is disabled"})"}},
        {"/api/fr-history/matrix", {503, R"({"error":"fr_history is disabled"})"}},
        {"/api/fr-history/detail?symbol=BTCUSDT", {503, R"({"error":"fr_history is disabled"})"}},
        {"/api/fr-history/by-symbol?exchange=bybit&symbol=BTCUSDT", {503, R"({"error":"fr_history is disabled"})"}},
        {"/api/fr-history/sync-status", {503, R"({"error":"fr_history is disabled"})"}},
        {"/api/fr-history/matrix?exchange_b=okx2", {400, R"({"error":"this pair is not supported"})"}},
        {"/api/fr-history/sync-status?exchange_a=bybit&exchange_b=bybit",
         {400, R"({"error":"this pair is not supported"})"}},
        {"/api/fr-history/detail?symbol=%20", {400, R"({"error":"symbol is required"})"}},
        {"/api/fr-history/by-symbol?exchange=%20&symbol=", {400, R"({"error":"exchange is required"})"}},
        {"/api/fr-history/by-symbol?exchange=bybit&symbol=%09", {400, R"({"error":"symbol is required"})"}},
    };
    for (const auto& [target, expected] : cases) {
        const HttpResponse r = get(target, &off);
        EXPECT_EQ(r.status, expected.first) << target;
        EXPECT_EQ(r.body, expected.second) << target;
    }
}

TEST_F(FrApi, QueriesTheReaderRefusesNeverReachTheHandler) {
    // Negative, non-numeric, repeated and absent values fail while the query is read, so the
    // answer is plain text and not a JSON error. That is why get() is used here instead of
    // get_json().
    for (const char* target :
         {"/api/fr-history/matrix-all?days=-1", "/api/fr-history/matrix-all?days=abc",
          "/api/fr-history/matrix-all?days=1&days=2", "/api/fr-history/detail",
          "/api/fr-history/by-symbol?symbol=BTCUSDT", "/api/fr-history/by-symbol?exchange=bybit"}) {
        const HttpResponse r = get(target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << target << ": " << r.body;
    }
}

TEST_F(FrApi, MatrixAllAdjustsTheDaysAndAnswersEveryPair) {
    // Days are clamped to 1..3650, so 0 becomes 1 and 99999 becomes 3650. %2B7 decodes to "+7",
    // which reads as 7, and leaving the parameter out gives 30.
    for (const auto& [days, period] :
         std::vector<std::pair<std::string, int>>{{"0", 1}, {"99999", 3650}, {"%2B7", 7}, {"", 30}}) {
        const Json j = get_json("/api/fr-history/matrix-all" + (days.empty() ? "" : "?days=" + days));
        EXPECT_EQ(j["period_days"], period) << days;
        EXPECT_EQ(j["now_ms"], kNow);
        ASSERT_EQ(j["pairs"].size(), 28u);
        EXPECT_EQ(j["pairs"][0]["exchange_a"], "bybit");
        EXPECT_EQ(j["pairs"][0]["exchange_b"], "bitget_uta");
    }
    const Json j = get_json("/api/fr-history/matrix-all?days=30");
    const Json& rows = j["pairs"][0]["rows"];
    ASSERT_EQ(rows.size(), 2u);
    // 30 days before now reaches back into day 10: days 10..40, 3 settlements a day on day 10..39 and
    // the one of day 40 before 05:00.
    EXPECT_EQ(rows[0]["symbol"], "BTCUSDT");
    EXPECT_EQ(rows[0]["sample_count_a"], 3 * 30 + 1);
    // 91 settlements of 0.01 % against zero make 0.91. The tolerance absorbs the rounding of the
    // summed doubles.
    EXPECT_NEAR(rows[0]["cum_diff_pct"].get<double>(), 91 * 0.01, 1e-9);
    EXPECT_NEAR(rows[0]["monotonicity"].get<double>(), 1.0, 1e-12);
    // The earliest time is that of the whole stored history, day 6, not of the 30-day window,
    // which starts at day 10.
    EXPECT_EQ(rows[0]["earliest_ms_a"], kT0 + 6 * kDay);
    // Both venues registered ETHUSDT but neither has settlements, so the row stays, with null sums
    // and zero counts.
    EXPECT_EQ(rows[1].dump(),
              R"({"cum_a_pct":null,"cum_b_pct":null,"cum_diff_pct":null,"earliest_ms_a":null,"earliest_ms_b":null,)"
              R"("monotonicity":null,"sample_count_a":0,"sample_count_b":0,"symbol":"ETHUSDT"})");
    EXPECT_EQ(j["pairs"][1]["rows"].size(), 1u);  // Bybit × Binance share BTCUSDT
    EXPECT_TRUE(j["pairs"][27]["rows"].empty());
}

TEST_F(FrApi, MatrixChecksThePairAndQueriesTheNamesAsGiven) {
    // The sides are not put back into the listed order: with Bitget UTA first the difference turns
    // negative, 0 - 0.91.
    const Json reversed = get_json("/api/fr-history/matrix?exchange_a=bitget_uta&exchange_b=bybit&days=30");
    EXPECT_EQ(reversed["exchange_a"], "bitget_uta");
    ASSERT_EQ(reversed["rows"].size(), 2u);
    EXPECT_EQ(reversed["rows"][0]["cum_a_pct"], 0.0);
    EXPECT_NEAR(reversed["rows"][0]["cum_diff_pct"].get<double>(), -0.91, 1e-9);
    EXPECT_EQ(reversed["period_days"], 30);

    const Json capital = get_json("/api/fr-history/matrix?exchange_a=Bybit");
    // The capitalised name passes the pair check, yet the lookup uses it unchanged and finds no
    // rows.
    EXPECT_EQ(capital["exchange_a"], "Bybit");
    EXPECT_TRUE(capital["rows"].empty());

    const Json refused = get_json("/api/fr-history/matrix?exchange_b=okx2", 400);
    EXPECT_EQ(refused.dump(), R"({"error":"this pair is not supported"})");
}

TEST_F(FrApi, DetailCoversThirtyDaysByDefaultAndCapsAHugeEnd) {
    const Json j = get_json("/api/fr-history/detail?symbol=BTCUSDT");
    EXPECT_EQ(j["end_ms"], kNow);
    EXPECT_EQ(j["start_ms"], kNow - 30 * kDay);
    EXPECT_EQ(j["symbol"], "BTCUSDT");
    // The window starts exactly at day 10, 05:00, so that day's 00:00 settlement, which the matrix
    // counts, drops out: 2 + 29 * 3 + 1 = 90 instead of 91. The first one left is at 08:00, three
    // hours after the start.
    EXPECT_EQ(j["fr_a"].size(), 90u);
    EXPECT_EQ(j["fr_b"].size(), 90u);
    EXPECT_EQ(j["fr_a"][0]["ts"], kNow - 30 * kDay + 3 * kHour);
    EXPECT_EQ(j["fr_a"][0]["rate"], 0.0001);
    EXPECT_EQ(j["fr_b"][0]["rate"], 0.0);
    EXPECT_NEAR(j["cum_a"].back()["cum_pct"].get<double>(), 0.9, 1e-9);
    EXPECT_NEAR(j["cum_diff"].back()["diff_pct"].get<double>(), 0.9, 1e-9);
    EXPECT_EQ(j["cum_diff"].size(), 90u);

    // A start after the end is not an error: the series are empty and the bounds are echoed.
    const Json inverted = get_json("/api/fr-history/detail?symbol=BTCUSDT&start_ms=20&end_ms=10");
    for (const char* key : {"cum_a", "cum_b", "cum_diff", "fr_a", "fr_b"}) EXPECT_TRUE(inverted[key].empty()) << key;
    EXPECT_EQ(inverted["start_ms"], 20);

    const Json huge = get_json("/api/fr-history/detail?symbol=BTCUSDT&start_ms=0&end_ms=18446744073709551615");
    // The largest unsigned 64-bit value exceeds SQLite's signed integers. The answer still echoes
    // it as given, and all 103 seeded settlements are found.
    EXPECT_EQ(huge["end_ms"], UINT64_MAX);
    EXPECT_EQ(huge["fr_a"].size(), 103u);

    const Json unsupported = get_json("/api/fr-history/detail?exchange_b=bitget&symbol=BTCUSDT", 400);
    EXPECT_EQ(unsupported["error"], "this pair is not supported");
}

TEST_F(FrApi, BySymbolMapsTheVenueAndEchoesTheQuery) {
    const Json pm = get_json("/api/fr-history/by-symbol?exchange=BINANCE_PM&symbol=BTCUSDT&limit=500");
    EXPECT_EQ(pm["exchange"], "BINANCE_PM");
    EXPECT_EQ(pm["db_supported"], true);
    // The limit of 500 is cut to 100. Entries come newest first, so they run from index 119 down
    // to index 20.
    ASSERT_EQ(pm["entries"].size(), 100u);
    EXPECT_EQ(pm["entries"][0]["settlement_ms"], kT0 + 119 * 8 * kHour);
    EXPECT_EQ(pm["entries"][99]["settlement_ms"], kT0 + 20 * 8 * kHour);

    // A limit of 0 is raised to 1, and before_ms=0 does not bound the result. With both bounds the
    // range includes its ends, so 0 to 80 hours holds 80 / 8 + 1 = 11; a start after the end holds
    // none. The last case ends one millisecond past the settlement at 16 hours, leaving those at
    // 0, 8 and 16.
    const std::vector<std::pair<std::string, std::size_t>> counts{
        {"limit=0", 1},
        {"start_ms=0", 20},  // one bound only: newest first, default limit
        {"before_ms=0&limit=3", 3},
        {"start_ms=" + std::to_string(kT0) + "&end_ms=" + std::to_string(kT0 + 80 * kHour), 11},
        {"start_ms=" + std::to_string(kT0 + 1) + "&end_ms=" + std::to_string(kT0), 0},
        {"before_ms=" + std::to_string(kT0 + 16 * kHour + 1), 3},
    };
    for (const auto& [extra, n] : counts) {
        const Json j = get_json("/api/fr-history/by-symbol?exchange=binance_perp&symbol=BTCUSDT&" + extra);
        EXPECT_EQ(j["db_supported"], true) << extra;
        EXPECT_EQ(j["entries"].size(), n) << extra;
    }
    // With both bounds the entries run oldest first, unlike the limited queries. The raw body is
    // compared because the number format matters: nlohmann's own dump would write the second rate
    // as 1e-05.
    const HttpResponse range =
        get("/api/fr-history/by-symbol?exchange=binance_perp&symbol=BTCUSDT&start_ms=" + std::to_string(kT0) +
            "&end_ms=" + std::to_string(kT0 + 8 * kHour));
    EXPECT_EQ(range.body,
              R"({"db_supported":true,"entries":[{"rate":0.0,"settlement_ms":1700006400000},)"
              R"({"rate":0.00001,"settlement_ms":1700035200000}],"exchange":"binance_perp","symbol":"BTCUSDT"})");

    for (const char* target : {"/api/fr-history/by-symbol?exchange=bitget&symbol=BTCUSDT",
                               "/api/fr-history/by-symbol?exchange=okx&symbol=BTCUSDT"}) {
        // A venue without stored history here is answered with status 200 and the flag false, so
        // callers must read db_supported to tell this from an empty history.
        const Json j = get_json(target);
        EXPECT_EQ(j["db_supported"], false) << target;
        EXPECT_TRUE(j["entries"].empty()) << target;
    }
}

TEST_F(FrApi, SyncStatusCountsTheCommonSymbolsAndBothVenues) {
    const Json j = get_json("/api/fr-history/sync-status");
    // Only BTCUSDT is done at both venues; ETHUSDT is done at Bybit alone and counts as in
    // progress. The per-venue totals cover each venue's own symbols, hence 3 for Bybit against 2
    // common ones.
    EXPECT_EQ(j.dump(), R"({"backfill_done_count":1,"in_progress_count":1,"per_exchange":{)"
                        R"("bitget_uta":{"done":1,"earliest_ms_global":)" +
                            std::to_string(kT0 + 6 * kDay) +
                            R"(,"total":2},)"
                            R"("bybit":{"done":2,"earliest_ms_global":)" +
                            std::to_string(kT0 + 6 * kDay) +
                            R"(,"total":3}},)"
                            R"("total_symbols":2})");
    // Nothing is registered for these venues: the counts are zero and the earliest time is null.
    // The venues are listed by name, not in query order.
    const Json none = get_json("/api/fr-history/sync-status?exchange_a=okx&exchange_b=grvt");
    EXPECT_EQ(
        none.dump(),
        R"({"backfill_done_count":0,"in_progress_count":0,"per_exchange":{)"
        R"("grvt":{"done":0,"earliest_ms_global":null,"total":0},"okx":{"done":0,"earliest_ms_global":null,"total":0}},)"
        R"("total_symbols":0})");
}

}  // namespace
