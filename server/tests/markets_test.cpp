/*
 * Covers the market-data routes that compare two venues: the funding-rate comparison with its
 * cache and failure log, the exchange list and the common tokens. The fixture sends the venues'
 * hosts to one fake venue and fixes the clock, so a test scripts replies, issues a request through
 * the router and then counts what the venue was asked. Moving the clock decides whether a stored
 * comparison is still fresh. One test without the fixture works on the cache's store function
 * directly, with timestamps of its own.
 */
#include "api/markets.hpp"

#include "base/log.hpp"
#include "binance/market.hpp"
#include "http/routes.hpp"
#include "net/endpoints.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using server_test::dispatch;
using server_test::header;
using server_test::request;
using testkit::Reply;
using tolvek::net::HttpResponse;

constexpr std::int64_t kStartMs = 1'700'000'000'000;

// The state, and with it the comparison cache, is new for each test. The Binance funding-info
// cache is not part of it and has to be cleared separately.
struct Markets : testing::Test {
    testkit::FakeVenue venue;
    // Declared after the venue, so the overrides are destroyed before the server they point to.
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state);
    testkit::TestClock clock{kStartMs};

    Markets() {
        for (const char* name : {"BYBIT_REST", "BINANCE_USDM_REST", "COINW_REST", "GRVT_MARKET_REST"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
        // An interval or cap remembered from an earlier test would otherwise stand in for the
        // empty fundingInfo reply scripted here.
        tolvek::binance_funding_info_cache::clear();
    }
    ~Markets() override { tolvek::binance_funding_info_cache::clear(); }

    HttpResponse get(const std::string& target) { return dispatch(router, request("GET", target)); }

    // Two symbols on both venues: BTC with equal rates and ETH with a difference of 0.0003.
    // Calling it again puts these replies back after a test has replaced some of them.
    void script_bybit_and_binance() {
        venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
            {"symbol":"BTCUSDT","fundingRate":"0.0001","nextFundingTime":"1700003600000","bid1Price":"100","ask1Price":"101"},
            {"symbol":"ETHUSDT","fundingRate":"0.0004","nextFundingTime":"1700003600000","bid1Price":"10","ask1Price":"11"}]}})"));
        // ETH alone has an interval (480 minutes, eight hours) and caps. BTC has none, so its row
        // shows the keys that are present without caps.
        venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[
            {"symbol":"ETHUSDT","fundingInterval":"480","lowerFundingRate":"-0.005","upperFundingRate":"0.005"}]}})"));
        venue.on("GET", "/fapi/v1/premiumIndex", Reply::json(R"([
            {"symbol":"BTCUSDT","lastFundingRate":"0.0001","nextFundingTime":1700003600000},
            {"symbol":"ETHUSDT","lastFundingRate":"0.0001","nextFundingTime":1700003600000}])"));
        venue.on("GET", "/fapi/v1/fundingInfo", Reply::json("[]"));
        venue.on("GET", "/fapi/v1/ticker/bookTicker", Reply::json(R"([
            {"symbol":"BTCUSDT","bidPrice":"100","askPrice":"101"},{"symbol":"ETHUSDT","bidPrice":"10","askPrice":"11"}])"));
    }
};

TEST_F(Markets, FrCompareAnswersTheSortedRowsAndServesThemAgainForTenSeconds) {
    script_bybit_and_binance();
    const std::string target = "/api/fr-compare?exchange_a=bybit&exchange_b=binance_perp";
    const HttpResponse r = get(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    const auto rows = nlohmann::ordered_json::parse(r.body);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["underlying"], "ETH");  // |0.0004 - 0.0001| beats |0.0001 - 0.0001|
    EXPECT_EQ(rows[1]["underlying"], "BTC");
    // The BTC row is used because it has no cap on either side; the ETH row would add the cap
    // members to the list.
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[1].items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"underlying", "symbol_a", "symbol_b", "fr_a", "fr_b", "fr_a_8h", "fr_b_8h",
                                        "interval_hours_a", "interval_hours_b", "annual_diff_pct", "next_settlement_a",
                                        "next_settlement_b", "bid_a", "ask_a", "bid_b", "ask_b", "edge1", "edge2"}));
    // Bybit gave a lower cap for ETH and Binance's fundingInfo was empty, so the member exists for
    // side a and is left out, not null, for side b.
    EXPECT_EQ(rows[0]["fr_cap_lower_a"], -0.005);
    EXPECT_FALSE(rows[0].contains("fr_cap_lower_b"));

    // Within ten seconds (9.999 s truncates to 9) the stored answer comes back without a request.
    venue.clear_requests();
    clock.advance(9'999);
    const HttpResponse again = get(target);
    EXPECT_EQ(again.body, r.body);
    EXPECT_TRUE(venue.requests().empty());
    // The other order of the pair is a key of its own.
    EXPECT_EQ(get("/api/fr-compare?exchange_a=binance_perp&exchange_b=bybit").status, 200);
    // Any request at all proves the reversed pair was not answered from the entry stored for the
    // first order.
    EXPECT_FALSE(venue.requests().empty());
    venue.clear_requests();
    // The age is now exactly 10,000 ms, which is 10 whole seconds and no longer fresh, so the
    // venue is asked once more.
    clock.advance(1);
    EXPECT_EQ(get(target).status, 200);
    EXPECT_EQ(venue.requests("/v5/market/tickers").size(), 1u);
}

TEST_F(Markets, AnEmptyAnswerIsFetchedAgainAndAFailureServesTheLastStoredOne) {
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    script_bybit_and_binance();
    // This has to come after the script, which sets a ticker reply with rows; the reply set last
    // for a path is the one served.
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    const std::string target = "/api/fr-compare?exchange_a=bybit&exchange_b=binance_perp";
    EXPECT_EQ(get(target).body, "[]");
    EXPECT_EQ(get(target).body, "[]");
    // The clock has not moved between the two requests, so two ticker requests mean that an empty
    // answer does not count as a fresh one.
    EXPECT_EQ(venue.requests("/v5/market/tickers").size(), 2u);

    script_bybit_and_binance();
    const std::string stored = get(target).body;
    ASSERT_NE(stored, "[]");
    // A minute is well past the ten seconds, so the stored answer cannot be served as fresh and
    // the failing fetch is really tried.
    clock.advance(60'000);
    venue.on("GET", "/v5/market/tickers", Reply::text("down", 503));
    tolvek::log::Capture logs;
    const HttpResponse failed = get(target);
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, stored);
    // The status and body look like a normal answer; this header is what tells the page that the
    // rows are old.
    EXPECT_EQ(failed.headers.get("x-tolvek-fetch-failed").value_or(""), "1");
    // The message is about decoding because the body "down" is not JSON.
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "FR compare fetch error: error decoding response body"));
}

// No reply is scripted, so the fetch fails with nothing stored to fall back on. The answer is then
// an empty array with status 200, marked by the same header.
TEST_F(Markets, WithTheVenuesDownFromTheStartTheAnswerIsEmpty) {
    tolvek::log::Capture logs;
    const HttpResponse r = get("/api/fr-compare?exchange_a=bybit&exchange_b=binance_perp");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(r.headers.get("x-tolvek-fetch-failed").value_or(""), "1");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "FR compare fetch error: "));
}

TEST_F(Markets, APairThatKeepsFailingIsLoggedOnceAMinuteAndItsRecoveryOnce) {
    // The pages poll every pair every few seconds; with the venues unreachable each poll fails.
    venue.on("GET", "/v5/market/tickers", Reply::text("down", 503));
    const std::string target = "/api/fr-compare?exchange_a=bybit&exchange_b=binance_perp";
    tolvek::log::Capture logs;
    // The polls fall at 0, 5, ... 60 seconds. The first failure is logged at once, the next eleven
    // are silent, and the thirteenth, a full minute after the first, is logged with its count.
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(get(target).headers.get("x-tolvek-fetch-failed").value_or(""), "1");
        clock.advance(5'000);
    }
    // Another pair's failures are its own run.
    get("/api/fr-compare?exchange_a=bybit&exchange_b=coinw");
    // The failure of the bybit and coinw pair just above must write its own line and leave this
    // pair's count at 13.
    script_bybit_and_binance();
    ASSERT_NE(get(target).body, "[]");
    get(target);
    std::vector<std::pair<tolvek::log::Level, std::string>> lines;
    // Other parts of the server may log during the requests, so just the comparison's lines are
    // counted.
    for (const auto& r : logs.records())
        if (r.text.find("FR compare") != std::string::npos) lines.emplace_back(r.level, std::string(r.text));
    using tolvek::log::Level;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].first, Level::error);
    EXPECT_TRUE(lines[0].second.starts_with("FR compare fetch error: error decoding response body")) << lines[0].second;
    EXPECT_EQ(lines[1], std::pair(Level::error, lines[0].second + " (13 failures in a row)"));
    EXPECT_EQ(lines[2].first, Level::error);
    // The recovery is written on the first success with the length of the run; the second request
    // after it adds no line.
    EXPECT_EQ(lines[3],
              std::pair(Level::info, std::string("FR compare of bybit and binance_perp recovered after 13 failures")));
}

TEST_F(Markets, QueriesThatDoNotReadAre400) {
    struct Case {
        const char* target;
        const char* body;
    };
    for (const Case& c :
         {Case{"/api/fr-compare?exchange_a=bybit&exchange_a=okx",
               "Failed to deserialize query string: duplicate field `exchange_a`"},
          Case{"/api/common-tokens?exchange_a=coinw", "Failed to deserialize query string: missing field `exchange_b`"},
          Case{"/api/common-tokens?exchange_a=coinw&exchange_b=bybit&exchange_b=okx",
               "Failed to deserialize query string: duplicate field `exchange_b`"}}) {
        const HttpResponse r = get(c.target);
        EXPECT_EQ(r.status, 400) << c.target;
        EXPECT_EQ(r.body, c.body);
    }
    // A query that cannot be read is turned away before a venue is contacted.
    EXPECT_TRUE(venue.requests().empty());
}

// The names in the query come from the client, so the number of possible keys has no bound of its
// own. Unknown names still answer 200 and take a place in the cache.
TEST_F(Markets, TheCacheKeepsAtMost512PairsWhateverTheClientsAsk) {
    venue.on("POST", "/full/v1/instruments", Reply::json(R"({"result":[]})"));
    // The 600 answers lie 1 ms apart, within 600 ms, so none becomes stale and room can be made
    // just by dropping the oldest.
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(get("/api/fr-compare?exchange_a=x" + std::to_string(i) + "&exchange_b=grvt").status, 200);
        clock.advance(1);
    }
    // The guard is held to the end of the test, so requests that use the cache belong before this
    // line.
    const auto cache = state->fr_compare_cache.lock();
    EXPECT_LE(cache->size(), tolvek::kFrCompareCacheMaxKeys);
    // The newest pair must survive: the limit is kept by dropping older entries, not by refusing
    // new ones.
    EXPECT_TRUE(cache->contains(tolvek::fr_compare_cache_key("x599", "grvt")));
}

TEST(FrCompareCache, AFullCacheDropsStaleAnswersFirstThenTheOldest) {
    tolvek::FrCompareCache cache;
    const std::uint64_t now = 1'000'000;
    // k0 to k2 are stamped 980,000 to 980,002, about 20 seconds old and stale. The rest start at
    // 995,003 for k3 and rise by one, about 5 seconds old, which makes k3 the oldest fresh entry.
    for (std::size_t i = 0; i < tolvek::kFrCompareCacheMaxKeys; ++i)
        tolvek::store_fr_compare_answer(cache, "k" + std::to_string(i), "[1]",
                                        i < 3 ? now - 20'000 + i : now - 5'000 + i);
    ASSERT_EQ(cache.size(), tolvek::kFrCompareCacheMaxKeys);
    // A known key is replaced in place.
    tolvek::store_fr_compare_answer(cache, "k10", "[2]", now);
    EXPECT_EQ(cache.size(), tolvek::kFrCompareCacheMaxKeys);
    // A new key: the three stale answers go.
    tolvek::store_fr_compare_answer(cache, "new", "[3]", now);
    // Three stale entries leave and one new entry arrives, so the size is the limit minus two.
    EXPECT_EQ(cache.size(), tolvek::kFrCompareCacheMaxKeys - 2);
    EXPECT_FALSE(cache.contains("k0"));
    EXPECT_FALSE(cache.contains("k2"));
    // These two fill the free places exactly, so the next new key meets a full cache without a
    // stale entry.
    tolvek::store_fr_compare_answer(cache, "a", "[]", now);
    tolvek::store_fr_compare_answer(cache, "b", "[]", now);
    EXPECT_EQ(cache.size(), tolvek::kFrCompareCacheMaxKeys);
    // Nothing stale: the oldest one goes.
    tolvek::store_fr_compare_answer(cache, "c", "[]", now);
    EXPECT_EQ(cache.size(), tolvek::kFrCompareCacheMaxKeys);
    EXPECT_FALSE(cache.contains("k3"));
    // Just one entry is dropped for one new key; k4, the next oldest, stays.
    EXPECT_TRUE(cache.contains("k4"));
    // The key must keep the border between the two names. Simply joined, both pairs would read
    // "abc" and share one answer.
    EXPECT_NE(tolvek::fr_compare_cache_key("ab", "c"), tolvek::fr_compare_cache_key("a", "bc"));
}

TEST_F(Markets, ExchangesListsFifteenVenuesInThePagesOrder) {
    const HttpResponse r = get("/api/exchanges");
    ASSERT_EQ(r.status, 200);
    const auto list = nlohmann::json::parse(r.body);
    ASSERT_EQ(list.size(), 15u);
    // The start is compared as text because it fixes the order of the venues and of id before
    // label; the parsed objects below do not depend on member order.
    EXPECT_TRUE(r.body.starts_with(R"([{"id":"bitbank","label":"bitbank"},{"id":"bitopro","label":"BitoPro"},)"))
        << r.body;
    EXPECT_EQ(list[12], (nlohmann::json{{"id", "kucoin_perp"}, {"label", "KuCoin Classic Perp"}}));
    EXPECT_EQ(list.back(), (nlohmann::json{{"id", "bingx"}, {"label", "BingX"}}));
}

TEST_F(Markets, CommonTokensIntersectsCoinwInstrumentsWithBybitSpotInByteOrder) {
    // The lower-case names must be matched in upper case. sol is offline and drops out although
    // Bybit lists SOLUSDT, and kpepe has no counterpart there.
    venue.on("GET", "/v1/perpum/instruments", Reply::json(R"({"code":0,"data":[
        {"name":"btc","status":"online"},{"name":"1inch","status":"online"},{"name":"eth","status":"online"},
        {"name":"sol","status":"offline"},{"name":"kpepe","status":"online"}]})"));
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"ETHUSDT"},{"symbol":"BTCUSDT"},{"symbol":"1INCHUSDT"},{"symbol":"SOLUSDT"},{"symbol":"XRPUSDT"}]}})"));
    tolvek::log::Capture logs;
    const HttpResponse r = get("/api/common-tokens?exchange_a=coinw&exchange_b=bybit&product_type_b=SPOT");
    ASSERT_EQ(r.status, 200);
    // Byte order puts the digit of 1INCH before the letters. XRP is missing because CoinW does not
    // list it.
    EXPECT_EQ(r.body, R"(["1INCH","BTC","ETH"])");
    EXPECT_EQ(venue.requests("/v5/market/tickers").at(0).query, "category=spot");
    // The query gave no product type for side a, and the line shows the USDT-FUTURES used in its
    // place.
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info,
                              "/api/common-tokens: query ex_a=coinw pt_a=USDT-FUTURES ex_b=bybit pt_b=SPOT → "
                              "resolved ex_a=CoinW ex_b=Bybit"));

    // The same query now fails and gives an empty list: unlike the funding-rate comparison, this
    // route does not fall back on the answer it gave a moment ago.
    venue.on("GET", "/v5/market/tickers", Reply::text("down", 503));
    const HttpResponse failed = get("/api/common-tokens?exchange_a=coinw&exchange_b=bybit&product_type_b=SPOT");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "[]");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "Common tokens fetch error: "));
}

}  // namespace
