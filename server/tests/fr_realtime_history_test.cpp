/*
 * Drives the route for recorded funding samples inside the test process, with a temporary
 * database, one fake server for four venues and a clock that moves only when told to. Tests insert
 * samples, request them through the router and check the theoretical rate that the route computes
 * from the venue's premium index and writes back to the row. Computed rates live in the database,
 * while fetched series live for 30 seconds in a cache shared by the whole process, so the cache
 * must be cleared between tests. Counting the venue's requests shows which of the two served an
 * answer.
 */
#include "api/fr_realtime_history.hpp"

#include "base/log.hpp"
#include "fr_history/pi_cache.hpp"
#include "http/routes.hpp"
#include "net/endpoints.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using server_test::dispatch;
using server_test::request;
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::net::HttpResponse;
using Json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'040'000;  // on a whole minute
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;

// Reads a number from a recorded query. std::stoll throws on text that does not begin with a
// number, so a malformed parameter cannot pass as 0.
std::int64_t param(const std::string& query, const std::string& key) {
    return std::stoll(testkit::query_param(query, key));
}

// Candles of every whole minute in [from, to], each with the value; newest first (Bybit's order)
// or oldest first; the open time as text (Bybit) or as a number (Binance).
std::string candles(std::int64_t from, std::int64_t to, const std::string& value, bool newest_first,
                    bool time_as_text = true) {
    std::vector<std::string> rows;
    // Rounds the start up to a whole minute: 60001 becomes (60001 + 59999) / 60000 * 60000 =
    // 120000, while 60000 stays. Both ends are included. The value sits in the fifth field and the
    // others are "0", so reading the wrong column would change the result.
    for (std::int64_t t = (from + kMinute - 1) / kMinute * kMinute; t <= to; t += kMinute)
        rows.push_back(time_as_text ? fmt::format(R"(["{}","0","0","0","{}"])", t, value)
                                    : fmt::format(R"([{},"0","0","0","{}"])", t, value));
    if (newest_first) std::reverse(rows.begin(), rows.end());
    std::string out;
    for (const std::string& r : rows) out += (out.empty() ? "" : ",") + r;
    return out;
}

// The order of the members matters. They are destroyed in reverse, so the router, the state and
// the database go before the directory that holds the file, and the overrides before the server
// whose address they carry.
struct FrRealtime : testing::Test {
    testkit::TempDir dir;
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    testkit::TestClock clock{kNow};
    std::shared_ptr<tolvek::TradeDb> db;
    tolvek::AppStateHandle state;
    tolvek::Router router;

    FrRealtime() {
        // All four names lead to the same server; the tests tell the venues apart by path.
        for (const char* name : {"BYBIT_REST", "BINANCE_USDM_REST", "BITGET_REST", "KUCOIN_FUTURES_REST"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
        auto opened = tolvek::TradeDb::open(dir / "trades.db");
        EXPECT_TRUE(opened) << opened.error();
        db = std::make_shared<tolvek::TradeDb>(std::move(*opened));
        tolvek::AppStateParts parts;
        // The route and the tests share this one database object, so a test can insert rows
        // directly and read back what the route stored.
        parts.engine.trade_db = db;
        state = tolvek::make_app_state(std::move(parts));
        router = tolvek::build_router(state);
        // The cache outlives a fixture. A series left by another test would answer in place of the
        // fetch that this one expects.
        tolvek::premium_index_range_cache::clear();
    }
    ~FrRealtime() override { tolvek::premium_index_range_cache::clear(); }

    // The recorded rate is fixed at 0.0001. A next of 0 means no settlement time. A failed insert
    // ends only this helper, not the test that called it.
    void insert(const char* exchange, std::int64_t t, std::int64_t next, std::int64_t hours,
                const char* symbol = "BTCUSDT") {
        ASSERT_TRUE(db->insert_fr_realtime(exchange, symbol, t, 0.0001, next, hours));
    }
    HttpResponse get(const std::string& target) { return dispatch(router, request("GET", target)); }
    Json get_json(const std::string& target) {
        const HttpResponse r = get(target);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body);
    }
    // Answers with candles for exactly the range asked, so the series reaches no further than the
    // request did. The value is captured by copy because the handler runs after this call has
    // returned.
    void bybit_answers(const std::string& value) {
        venue.on("GET", "/v5/market/premium-index-price-kline", [value](const RecordedRequest& r) {
            return Reply::json(fmt::format(R"({{"retCode":0,"result":{{"list":[{}]}}}})",
                                           candles(param(r.query, "start"), param(r.query, "end"), value, true)));
        });
    }
};

// Follows one sample through computing, storing and the life of the cache; the steps build on each
// other and on the clock, so their order cannot be changed.
TEST_F(FrRealtime, BybitSamplesGetTheirRateOnceAndKeepIt) {
    bybit_answers("0.001");
    const std::int64_t t0 = kNow - 10 * kMinute;
    insert("bybit", t0, kNow + 2 * kHour, 8);
    insert("bybit", kNow - 5 * kMinute, 0, 8);  // no settlement time: never computed
    // The exchange in capitals and the symbol in small letters must still find the row stored as
    // bybit and BTCUSDT.
    const std::string target = "/api/fr-realtime-history?exchange=BYBIT&symbol=btcusdt";
    const HttpResponse first = get(target);
    // Compared as raw text to fix the names and order of the fields, since the parsed Json sorts
    // its keys.
    EXPECT_TRUE(first.body.starts_with(fmt::format(
        R"([{{"timestamp_ms":{},"rate":0.0001,"next_settlement_ms":{},"interval_hours":8,"theoretical_fr":)", t0,
        kNow + 2 * kHour)))
        << first.body;
    const Json rows = Json::parse(first.body);
    ASSERT_EQ(rows.size(), 2u);
    // The premium is 0.001 at each minute, and the limited correction takes 0.0005 off it.
    EXPECT_NEAR(rows[0]["theoretical_fr"].get<double>(), 0.0005, 1e-15);
    EXPECT_TRUE(rows[1]["theoretical_fr"].is_null());
    const auto stored = db->fr_realtime_history("bybit", "BTCUSDT", 0);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->at(0).theoretical_fr);
    EXPECT_NEAR(*stored->at(0).theoretical_fr, 0.0005, 1e-15);
    const auto asked = venue.requests("/v5/market/premium-index-price-kline");
    ASSERT_EQ(asked.size(), 1u);
    // From where the sample's window opens: one interval before its next settlement.
    EXPECT_EQ(param(asked[0].query, "start"), kNow + 2 * kHour - 8 * kHour);
    // One minute past t0, not past the sample at five minutes: that one has no settlement time and
    // does not stretch the range.
    EXPECT_EQ(param(asked[0].query, "end"), t0 + kMinute);

    // Within 30 s the cached series serves, whatever range is asked now: a new sample whose window
    // reaches past what was fetched waits rather than get a value from part of its window.
    insert("bybit", kNow - kMinute, kNow + 2 * kHour, 8);
    // One millisecond short of the 30 seconds; the step of 1 further down reaches the limit and
    // causes the second fetch.
    clock.advance(29'999);
    const Json again = get_json(target);
    ASSERT_EQ(again.size(), 3u);
    // The first sample keeps its number although the request now covers another range.
    EXPECT_EQ(again[0]["theoretical_fr"], rows[0]["theoretical_fr"]);
    EXPECT_TRUE(again[2]["theoretical_fr"].is_null());
    EXPECT_EQ(venue.requests("/v5/market/premium-index-price-kline").size(), 1u);

    clock.advance(1);
    const Json later = get_json(target);
    EXPECT_NEAR(later[2]["theoretical_fr"].get<double>(), 0.0005, 1e-15);
    EXPECT_EQ(venue.requests("/v5/market/premium-index-price-kline").size(), 2u);
}

TEST_F(FrRealtime, AWindowWithOnePointStaysEmptyAndIsTriedAgain) {
    // A fixed answer, whatever range is asked: one candle three hours back, inside the window that
    // opens at kNow - 7 hours.
    venue.on("GET", "/fapi/v1/premiumIndexKlines",
             Reply::json(fmt::format(R"([[{},"0","0","0","0.001"]])", kNow - 3 * kHour)));
    insert("binance_perp", kNow - kMinute, kNow + kHour, 0);  // interval 0 counts as 8 hours
    EXPECT_TRUE(
        get_json("/api/fr-realtime-history?exchange=binance_perp&symbol=BTCUSDT")[0]["theoretical_fr"].is_null());
    // Nothing may be stored here, or the sample would count as done and the retry below would not
    // happen.
    EXPECT_FALSE(db->fr_realtime_history("binance_perp", "BTCUSDT", 0)->at(0).theoretical_fr);
    const auto first = venue.requests("/fapi/v1/premiumIndexKlines");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(param(first[0].query, "startTime"), kNow + kHour - 8 * kHour);
    // Lets the cached series expire; before that a request could be served without asking the
    // venue.
    clock.advance(30'000);
    get_json("/api/fr-realtime-history?exchange=binance_perp&symbol=BTCUSDT");
    EXPECT_GT(venue.requests("/fapi/v1/premiumIndexKlines").size(), first.size());
}

// A sample taken while the venue still showed the settlement that had just passed: its window
// opens one interval before that settlement, so the range fetched must start there, or the sample
// never gets a value and every request fetches again.
TEST_F(FrRealtime, ASampleTakenRightAfterASettlementGetsItsRateFromOneFetch) {
    struct Case {
        const char* exchange;
        const char* path;
        const char* start_key;
        const char* end_key;
        bool bybit;   // Bybit's answer (newest first, times as text), else Binance's
        double want;  // for a premium index of 0.001 at every minute
    };
    // With 0.001 at every minute the difference 0.0001 - 0.001 = -0.0009 is cut to -0.0005, which
    // leaves 0.0005; dividing by 8 / 8 changes nothing.
    const Case cases[] = {
        {"bybit", "/v5/market/premium-index-price-kline", "start", "end", true, 0.0005},
        // (0.001 + clamp(0.0001 - 0.001)) / (8 / 8)
        {"binance_perp", "/fapi/v1/premiumIndexKlines", "startTime", "endTime", false, 0.0005},
    };
    const std::int64_t settled = kNow - 2 * kMinute;  // the settlement just passed, still shown
    // One minute after the settlement that the row still names as its next one.
    const std::int64_t t0 = kNow - kMinute;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exchange);
        tolvek::premium_index_range_cache::clear();
        // The case is copied into the handler, which stays registered after this round of the
        // loop.
        venue.on("GET", c.path, [c](const RecordedRequest& r) {
            const std::string rows =
                candles(param(r.query, c.start_key), param(r.query, c.end_key), "0.001", c.bybit, c.bybit);
            return Reply::json(c.bybit ? fmt::format(R"({{"retCode":0,"result":{{"list":[{}]}}}})", rows)
                                       : "[" + rows + "]");
        });
        insert(c.exchange, t0, settled, 8);
        const std::string target = std::string("/api/fr-realtime-history?symbol=BTCUSDT&exchange=") + c.exchange;
        const Json rows = get_json(target);
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_TRUE(rows[0]["theoretical_fr"].is_number()) << rows.dump();
        EXPECT_NEAR(rows[0]["theoretical_fr"].get<double>(), c.want, 1e-12);
        const auto asked = venue.requests(c.path);
        ASSERT_FALSE(asked.empty());
        // Only the first request is checked, so a range fetched in several pages passes too.
        EXPECT_EQ(param(asked.front().query, c.start_key), settled - 8 * kHour);
        // Stored: a later request, past the cache's life, fetches nothing more.
        const std::size_t fetched = asked.size();
        clock.advance(30'000);
        EXPECT_EQ(get_json(target)[0]["theoretical_fr"], rows[0]["theoretical_fr"]);
        // An expired cache and an unchanged count leave the database as the source of the rate.
        EXPECT_EQ(venue.requests(c.path).size(), fetched);
    }
}

TEST_F(FrRealtime, OtherVenuesAndBlankQueriesAreAnsweredWithoutAFetch) {
    // These rows have a settlement time and an interval, so an empty rate comes from the venue and
    // not from the sample.
    for (const char* exchange : {"binance_spot", "binance_japan", "okx", "hyperliquid"})
        insert(exchange, kNow - kMinute, kNow + kHour, 8);
    insert(" ", kNow - kMinute, kNow + kHour, 8);
    for (const char* exchange : {"binance_spot", "binance_japan", "okx", "hyperliquid"}) {
        const Json rows = get_json(std::string("/api/fr-realtime-history?symbol=BTCUSDT&exchange=") + exchange);
        ASSERT_EQ(rows.size(), 1u) << exchange;
        EXPECT_TRUE(rows[0]["theoretical_fr"].is_null());
    }
    // A blank exchange matches the stored row above, yet the database is not read.
    EXPECT_EQ(get("/api/fr-realtime-history?exchange=%20&symbol=BTCUSDT").body, "[]");
    // In a query a plus sign decodes to a space, so this symbol is blank as well.
    EXPECT_EQ(get("/api/fr-realtime-history?exchange=okx&symbol=+").body, "[]");
    // Asked without a path, so a request to any address of the server would show.
    EXPECT_TRUE(venue.requests().empty());
}

// Samples lie 25 hours and 1 hour back. The default shows the second only, since at 26 hours shows
// both, and with both parameters given since_ms decides: 2 hours leaves one.
TEST_F(FrRealtime, TheTimeRangeDefaultsToTheLastDay) {
    insert("okx", kNow - 25 * kHour, 0, 8);
    insert("okx", kNow - kHour, 0, 8);
    EXPECT_EQ(get_json("/api/fr-realtime-history?exchange=okx&symbol=BTCUSDT").size(), 1u);
    const std::string older = std::to_string(kNow - 26 * kHour);
    EXPECT_EQ(get_json("/api/fr-realtime-history?exchange=okx&symbol=BTCUSDT&since=" + older).size(), 2u);
    EXPECT_EQ(get_json("/api/fr-realtime-history?exchange=okx&symbol=BTCUSDT&since=" + older +
                       "&since_ms=" + std::to_string(kNow - 2 * kHour))
                  .size(),
              1u);
    // A missing symbol, a time with a fraction, and a parameter given twice.
    for (const char* bad :
         {"/api/fr-realtime-history?exchange=okx", "/api/fr-realtime-history?exchange=okx&symbol=A&since_ms=1.5",
          "/api/fr-realtime-history?exchange=okx&exchange=okx&symbol=A"}) {
        const HttpResponse r = get(bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
    }
}

TEST_F(FrRealtime, AFailedFetchLeavesTheSamplesAndTheCacheAsTheyWere) {
    venue.on("GET", "/v5/market/premium-index-price-kline", Reply::json(R"({"retCode":10006,"retMsg":"busy"})"));
    insert("bybit", kNow - kMinute, kNow + kHour, 8);
    tolvek::log::Capture logs;
    EXPECT_TRUE(get_json("/api/fr-realtime-history?exchange=bybit&symbol=BTCUSDT")[0]["theoretical_fr"].is_null());
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "failed to get cached bybit premium index range for BTCUSDT: Bybit API error from "
                              "/v5/market/premium-index-price-kline (symbol=BTCUSDT): retCode=10006 retMsg=busy"));
    // Caching the failure would spoil the next request, which comes without any move of the clock.
    EXPECT_EQ(tolvek::premium_index_range_cache::size(), 0u);
    bybit_answers("-0.0002");
    // The correction works upwards too: -0.0002 + 0.0005 = 0.0003.
    EXPECT_NEAR(get_json("/api/fr-realtime-history?exchange=bybit&symbol=BTCUSDT")[0]["theoretical_fr"].get<double>(),
                0.0003, 1e-12);
}

TEST_F(FrRealtime, KucoinReadsItsPremiumSymbolFromTheContract) {
    venue.on("GET", "/api/v1/contracts/XBTUSDTM", Reply::json(R"({"code":"300000","msg":"gone"})"));
    insert("kucoin_perp", kNow - kMinute, kNow + kHour, 8, "XBTUSDTM");
    tolvek::log::Capture logs;
    get_json("/api/fr-realtime-history?exchange=kucoin_perp&symbol=XBTUSDTM");
    EXPECT_TRUE(logs.contains(
        tolvek::log::Level::warn,
        "failed to fetch kucoin contract snapshot for XBTUSDTM: KuCoin contracts error (XBTUSDTM): gone"));

    // The contract is asked again at once, so the earlier refusal was not remembered.
    venue.on("GET", "/api/v1/contracts/XBTUSDTM",
             Reply::json(R"({"code":"200000","data":{"premiumsSymbol1M":".XBTUSDTMPI"}})"));
    // One point lies exactly at the sample's time and one a minute earlier. Both count: (0.001 +
    // 0.003) / 2 = 0.002.
    venue.on("GET", "/api/v1/premium/query",
             Reply::json(fmt::format(R"({{"code":"200000","data":{{"dataList":[{{"timePoint":{},"value":0.001}},
                 {{"timePoint":{},"value":0.003}}],"hasMore":false}}}})",
                                     kNow - kMinute, kNow - 2 * kMinute)));
    const Json rows = get_json("/api/fr-realtime-history?exchange=kucoin_perp&symbol=XBTUSDTM");
    // The old algorithm: the mean over one interval before the sample plus 0.0003 / (24 / 8).
    EXPECT_NEAR(rows[0]["theoretical_fr"].get<double>(), 0.002 + 0.0001, 1e-12);
    // The window is measured back from the sample itself, not from its next settlement as for
    // Bybit and Binance; that would give kNow - 7 hours here.
    EXPECT_EQ(param(venue.requests("/api/v1/premium/query").at(0).query, "startAt"), kNow - kMinute - 8 * kHour);
}

}  // namespace
