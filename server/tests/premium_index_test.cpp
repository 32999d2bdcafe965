/*
 * Calls the premium-index routes through a router in the same process and checks their JSON, their
 * error replies and the requests they send to venues. The fixture points the venue endpoints at
 * one fake server, holds the clock at a known time and empties the process-wide stores around each
 * test. A test scripts replies, or fills sample stores and engine tabs, and then makes its call.
 * The CoinW and BingX tests script no replies and work from stored samples and tabs alone.
 */
#include "api/premium_index.hpp"

#include "base/log.hpp"
#include "binance/stream_messages.hpp"
#include "bingx/premium_poller.hpp"
#include "coinw/stream.hpp"
#include "http/routes.hpp"
#include "net/endpoints.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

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
using Json = nlohmann::ordered_json;

// In milliseconds, and 20 seconds past a full minute (22:13:20 UTC), so code that rounds down to a
// minute gives a visibly different value.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;

std::string param(const std::string& query, const std::string& key) {
    return testkit::query_param(query, key);
}

// Returns the keys in document order, which works because Json is the ordered variant. The default
// nlohmann type would sort them and hide a wrong order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Kept in byte order because the tests compare the list as a sequence. Binance's two extra keys
// start with "tw" and so can simply be appended after "symbol".
const std::vector<std::string> kCommonKeys{"current_fr",      "data",           "fr_cap_lower", "fr_cap_upper",
                                           "index_price",     "interval_hours", "mark_price",   "next_funding_time",
                                           "premium_current", "symbol"};

// Member order matters: members are destroyed in reverse, so the overrides are undone while the
// fake server they point to still exists, and the router goes before the state it was built from.
struct PremiumRoutes : testing::Test {
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state);
    testkit::TestClock clock{kNow};

    PremiumRoutes() {
        for (const char* name :
             {"BYBIT_REST", "BINANCE_USDM_REST", "BITGET_REST", "OKX_REST", "KUCOIN_FUTURES_REST", "HYPERLIQUID_API"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
        // These stores are not part of the state object, so entries from an earlier test in the
        // same process would otherwise change intervals, caps and sample counts here.
        tolvek::premium_funding_info_cache::clear();
        tolvek::clear_binance_market_stores();
        tolvek::clear_bingx_premium_samples();
    }
    // Clears the stores again so that tests outside this fixture don't start with its samples.
    ~PremiumRoutes() override {
        tolvek::premium_funding_info_cache::clear();
        tolvek::clear_binance_market_stores();
        tolvek::clear_bingx_premium_samples();
    }

    HttpResponse get(const std::string& target) { return dispatch(router, request("GET", target)); }
    Json get_json(const std::string& target) {
        // A wrong status is reported with EXPECT, since ASSERT can't be used in a function that
        // returns a value. Parsing still goes ahead, so a body that isn't JSON ends the test with
        // an exception.
        const HttpResponse r = get(target);
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return Json::parse(r.body);
    }

    // The default "[]" means no funding entry for the symbol, which leaves the interval to the
    // query or the default and the caps at 0.02 and -0.02. In the kline rows the route reads
    // column 0 as the time and column 4 as the value.
    void script_binance(const std::string& funding_info = "[]") {
        venue.on("GET", "/fapi/v1/fundingInfo", Reply::json(funding_info));
        venue.on("GET", "/fapi/v1/premiumIndex",
                 Reply::json(fmt::format(R"({{"symbol":"BTCUSDT","markPrice":"101","indexPrice":"100",
                     "lastFundingRate":"0.0001","nextFundingTime":{}}})",
                                         kNow + kHour)));
        venue.on(
            "GET", "/fapi/v1/premiumIndexKlines",
            Reply::json(fmt::format(R"([[{},"0","0","0","0.0001"],[{},"0","0","0","0.0002"]])", kNow - kMinute, kNow)));
    }
};

TEST_F(PremiumRoutes, BinanceAnswersTheUpperCasedSymbolWithItsKeysInByteOrder) {
    script_binance();
    tolvek::log::Capture logs;
    const Json a = get_json("/api/binance-premium-index-kline?symbol=btcusdt&interval_hours=1");
    // Expects the common keys plus the two for the one-second average, which the other routes
    // checked against kCommonKeys don't have.
    std::vector<std::string> keys = kCommonKeys;
    keys.push_back("twap_1s_avg_p");
    keys.push_back("twap_1s_sample_count");
    EXPECT_EQ(keys_of(a), keys);
    EXPECT_EQ(a["symbol"], "BTCUSDT");
    EXPECT_EQ(a["interval_hours"], 1);
    EXPECT_EQ(a["fr_cap_upper"], 0.02);
    EXPECT_EQ(a["fr_cap_lower"], -0.02);
    EXPECT_EQ(a["mark_price"], 101.0);
    EXPECT_EQ(a["next_funding_time"], kNow + kHour);
    EXPECT_EQ(a["data"].dump(), fmt::format(R"([{{"t":{},"v":0.0001}},{{"t":{},"v":0.0002}}])", kNow - kMinute, kNow));
    // Comes from the newest kline. Mark 101 over index 100 would have given 0.01.
    EXPECT_EQ(a["premium_current"], 0.0002);
    // With no one-second samples the average is null rather than 0, while the count is a plain 0.
    EXPECT_TRUE(a["twap_1s_avg_p"].is_null());
    EXPECT_EQ(a["twap_1s_sample_count"], 0);
    const auto klines = venue.requests("/fapi/v1/premiumIndexKlines");
    ASSERT_EQ(klines.size(), 1u);
    // The limit is the interval in one-minute candles: 1 hour gives 60.
    EXPECT_EQ(klines[0].query, "symbol=BTCUSDT&interval=1m&limit=60");
    EXPECT_EQ(venue.requests("/fapi/v1/premiumIndex")[0].query, "symbol=BTCUSDT");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info,
                              "[binance][premium-index] symbol=BTCUSDT interval_hours=1 source=query_param"));
}

TEST_F(PremiumRoutes, BinanceWeighsTheOneSecondSamplesOfTheRunningInterval) {
    script_binance();
    // Interval 8 (no entry, no query): the period starts 7 hours ago. The sample before it counts
    // only in the sample count.
    tolvek::record_binance_premium_sample("BTCUSDT", kNow - 7 * kHour - 1000, 5.0);
    tolvek::record_binance_premium_sample("BTCUSDT", kNow - 3000, 0.001);
    tolvek::record_binance_premium_sample("BTCUSDT", kNow - 2000, 0.002);
    tolvek::record_binance_premium_sample("BTCUSDT", kNow - 1000, 0.003);
    const Json a = get_json("/api/binance-premium-index-kline?symbol=BTCUSDT");
    // Later samples weigh more: (1 * 0.001 + 2 * 0.002 + 3 * 0.003) / (1 + 2 + 3) = 0.014 / 6. A
    // plain mean would give 0.002, and letting in the 5.0 from before the period would push the
    // result far higher.
    EXPECT_NEAR(a["twap_1s_avg_p"].get<double>(), 0.014 / 6, 1e-15);
    EXPECT_EQ(a["twap_1s_sample_count"], 4);

    // Starts over with a single sample, which is counted but isn't enough for an average.
    tolvek::clear_binance_market_stores();
    tolvek::record_binance_premium_sample("BTCUSDT", kNow - 1000, 0.003);
    const Json one = get_json("/api/binance-premium-index-kline?symbol=BTCUSDT");
    EXPECT_TRUE(one["twap_1s_avg_p"].is_null());
    EXPECT_EQ(one["twap_1s_sample_count"], 1);
}

// Fixes the order of precedence: the interval seen on the stream wins over the funding-info entry,
// which wins over the query, and 8 hours is the last resort. A query of 0 counts as not given.
TEST_F(PremiumRoutes, BinanceIntervalSources) {
    struct Case {
        bool stream_says_4;
        const char* funding_info;
        const char* query;
        int hours;
        const char* source;
    };
    // The ETHUSDT entry carries a different cap, so picking the wrong symbol's entry would show as
    // 0.5.
    const char* eight = R"([{"symbol":"BTCUSDT","adjustedFundingRateCap":"0.03","adjustedFundingRateFloor":"-0.03",
        "fundingIntervalHours":8},{"symbol":"ETHUSDT","adjustedFundingRateCap":0.5}])";
    for (const Case& c :
         {Case{true, eight, "", 4, "ws_t_diff"}, Case{false, eight, "&interval_hours=1", 8, "funding_info_cache"},
          Case{false, "[]", "&interval_hours=0", 8, "default_8h"}}) {
        // Each round needs empty stores: the 4 hours inferred in the first round would otherwise
        // win in the later ones, and a cached entry would hide the new reply.
        tolvek::premium_funding_info_cache::clear();
        tolvek::clear_binance_market_stores();
        if (c.stream_says_4) {
            // The interval is the gap between two funding times, so one call isn't enough: kNow
            // and kNow + 4 hours give 4.
            tolvek::infer_binance_funding_interval("BTCUSDT", kNow);
            tolvek::infer_binance_funding_interval("BTCUSDT", kNow + 4 * kHour);
        }
        script_binance(c.funding_info);
        venue.clear_requests();
        tolvek::log::Capture logs;
        const Json a = get_json(std::string("/api/binance-premium-index-kline?symbol=BTCUSDT") + c.query);
        EXPECT_EQ(a["interval_hours"], c.hours) << c.source;
        EXPECT_TRUE(logs.contains(fmt::format("interval_hours={} source={}", c.hours, c.source))) << c.source;
        // One candle per minute of the interval: 4 hours ask for 240 and 8 hours for 480.
        EXPECT_EQ(param(venue.requests("/fapi/v1/premiumIndexKlines").at(0).query, "limit"),
                  std::to_string(c.hours * 60));
        // This compares pointers, not text. It works because the rows with that reply hold the
        // very pointer named eight.
        EXPECT_EQ(a["fr_cap_upper"], c.funding_info == eight ? 0.03 : 0.02);
    }
}

TEST_F(PremiumRoutes, BinanceFundingInfoIsKeptForAnHourAndServedStaleWhenARefreshFails) {
    script_binance(R"([{"symbol":"BTCUSDT","fundingIntervalHours":4},{"symbol":"ETHUSDT"}])");
    {
        // Each block has its own capture, so a line logged by an earlier call can't satisfy the
        // check.
        tolvek::log::Capture logs;
        get_json("/api/binance-premium-index-kline?symbol=BTCUSDT");
        EXPECT_TRUE(logs.contains("[binance][fundingInfo] cache refreshed entries=2"));
    }
    // 3590 seconds is just inside the hour, so the next call must be answered from the cache.
    tolvek::premium_funding_info_cache::age(std::chrono::seconds(3590));
    {
        tolvek::log::Capture logs;
        get_json("/api/binance-premium-index-kline?symbol=BTCUSDT");
        EXPECT_TRUE(logs.contains("[binance][fundingInfo] cache hit entries=2"));
    }
    EXPECT_EQ(venue.requests("/fapi/v1/fundingInfo").size(), 1u);

    // Pushes the entry well past its hour, so the next call has to ask the venue, which now fails.
    tolvek::premium_funding_info_cache::age(std::chrono::hours(2));
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::text("down", 503));
    for (int round = 0; round < 2; ++round) {
        tolvek::log::Capture logs;
        const Json a = get_json("/api/binance-premium-index-kline?symbol=BTCUSDT");
        // The 4 comes from the stale entry. Had it been dropped, the interval would be the default
        // 8.
        EXPECT_EQ(a["interval_hours"], 4);
        EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "[binance][fundingInfo] HTTP 503 on refresh"));
        EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                                  "[binance][fundingInfo] using stale cache entries=2 fetched_at_exists=true"));
    }
    // One request filled the cache and each of the two rounds sent another: a failed refresh
    // doesn't make the stale entry count as fresh.
    EXPECT_EQ(venue.requests("/fapi/v1/fundingInfo").size(), 3u);
}

TEST_F(PremiumRoutes, IntervalQueriesThatDoNotReadAre400AndAHugeOneSaturates) {
    script_binance();
    // A bare plus sign in a query decodes to a space, so "+4" arrives as " 4" and is refused. The
    // last value is 2^64, one more than an unsigned 64-bit integer holds.
    for (const char* bad : {"interval_hours=abc", "interval_hours=+4", "interval_hours=-1",
                            "interval_hours=", "interval_hours=18446744073709551616"}) {
        const HttpResponse r = get(std::string("/api/binance-premium-index-kline?symbol=BTCUSDT&") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
        EXPECT_EQ(server_test::header(r, "content-type"), "text/plain; charset=utf-8");
    }
    // Here the symbol itself is missing, which is refused in the same way.
    EXPECT_EQ(get("/api/premium-index-kline").status, 400);
    // Bad queries have to be turned away before anything is sent to a venue.
    EXPECT_TRUE(venue.requests().empty());

    // An encoded plus reaches the number parser as "+4", which reads as 4.
    EXPECT_EQ(get_json("/api/binance-premium-index-kline?symbol=BTCUSDT&interval_hours=%2B4")["interval_hours"], 4);
    const Json huge = get_json("/api/binance-premium-index-kline?symbol=BTCUSDT&interval_hours=18446744073709551615");
    EXPECT_EQ(huge["interval_hours"], 18446744073709551615ull);
    // Hours times 60 would overflow 64 bits here. The product stays at the maximum instead of
    // wrapping to a smaller number.
    EXPECT_EQ(param(venue.requests("/fapi/v1/premiumIndexKlines").back().query, "limit"), "18446744073709551615");
}

TEST_F(PremiumRoutes, BybitAnswersOldestFirstAndItsVenueErrorsAs502) {
    venue.on("GET", "/v5/market/instruments-info",
             Reply::json(R"({"retCode":0,"result":{"list":[{"fundingInterval":"240","upperFundingRate":"0.005",
                 "lowerFundingRate":"-0.005"}]}})"));
    // The venue lists the newest row first, so the route has to reverse it. The row ["x"] has too
    // few columns and must be dropped without failing the reply.
    venue.on("GET", "/v5/market/premium-index-price-kline",
             Reply::json(R"({"retCode":0,"result":{"list":[["3","0","0","0","0.0003"],["2","0","0","0","0.0002"],
                 ["1","0","0","0","0.0001"],["x"]]}})"));
    venue.on("GET", "/v5/market/tickers",
             Reply::json(R"({"retCode":0,"result":{"list":[{"markPrice":"101","indexPrice":"100","fundingRate":"0.0001",
                 "nextFundingTime":"1700003600000"}]}})"));
    const Json a = get_json("/api/premium-index-kline?symbol=BTCUSDT&interval_hours=0");
    EXPECT_EQ(keys_of(a), kCommonKeys);
    // The venue gives 240 minutes, which is 4 hours. The 0 in the query counts as not given.
    EXPECT_EQ(a["interval_hours"], 4);
    EXPECT_EQ(a["data"].dump(), R"([{"t":1,"v":0.0001},{"t":2,"v":0.0002},{"t":3,"v":0.0003}])");
    // Taken from the newest kline, not from mark and index, which would give 0.01.
    EXPECT_EQ(a["premium_current"], 0.0003);
    EXPECT_EQ(a["fr_cap_upper"], 0.005);
    EXPECT_EQ(a["next_funding_time"], 1700003600000);
    // A single call to the route asks for the instrument twice. Adding or removing one of these
    // lookups changes this count.
    EXPECT_EQ(venue.requests("/v5/market/instruments-info").size(), 2u);
    EXPECT_EQ(venue.requests("/v5/market/premium-index-price-kline")[0].query,
              "category=linear&symbol=BTCUSDT&interval=1&limit=240");

    // The error text is retMsg when that is a string and "unknown" otherwise. The third body has
    // no retCode, and that counts as a failure even though its message is "OK".
    for (const auto& [body, error] :
         std::vector<std::pair<std::string, std::string>>{{R"({"retCode":10001,"retMsg":"x"})", R"({"error":"x"})"},
                                                          {R"({"retCode":10001,"retMsg":7})", R"({"error":"unknown"})"},
                                                          {R"({"retMsg":"OK"})", R"({"error":"OK"})"}}) {
        venue.on("GET", "/v5/market/premium-index-price-kline", Reply::json(body));
        const HttpResponse r = get("/api/premium-index-kline?symbol=BTCUSDT&interval_hours=8");
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, error);
    }
}

TEST_F(PremiumRoutes, BitgetPagesBackUntilItHoldsOneInterval) {
    venue.on("GET", "/api/v3/market/current-fund-rate",
             Reply::json(R"({"code":"00000","data":[{"fundingRateInterval":"8","nextUpdate":"1700028800000",
                 "minFundingRate":"-0.003"}]})"));
    venue.on("GET", "/api/v3/market/tickers",
             Reply::json(R"({"code":"00000","data":[{"markPrice":"101","indexPrice":"100","fundingRate":"0.0001"}]})"));
    // Pages of 100 one-minute candles ending at endTime, oldest row first.
    venue.on("GET", "/api/v3/market/candles", [](const RecordedRequest& r) {
        const std::int64_t end = std::stoll(param(r.query, "endTime"));
        // Rounds down to the minute, so an endTime one millisecond before a candle yields the
        // candle before that one.
        const std::int64_t last = end - end % kMinute;
        std::string rows;
        for (int i = 99; i >= 0; --i)
            rows += fmt::format("{}[\"{}\",\"0\",\"0\",\"0\",\"{}\"]", rows.empty() ? "" : ",", last - i * kMinute,
                                (last - i * kMinute) / kMinute);
        return Reply::json(fmt::format(R"({{"code":"00000","data":[{}]}})", rows));
    });
    const Json a = get_json("/api/bitget-premium-index-kline?symbol=BTCUSDT");
    EXPECT_EQ(a["interval_hours"], 8);
    // Eight hours are 480 minutes. Five pages bring 500 rows, and the 20 oldest are cut off.
    ASSERT_EQ(a["data"].size(), 480u);
    // Steps of exactly one minute show that the pages join without a gap or a duplicate and run
    // oldest first.
    for (std::size_t i = 1; i < a["data"].size(); ++i)
        ASSERT_EQ(a["data"][i]["t"].get<std::int64_t>() - a["data"][i - 1]["t"].get<std::int64_t>(), kMinute);
    const std::int64_t newest = kNow - kNow % kMinute;
    EXPECT_EQ(a["data"].back()["t"], newest);
    EXPECT_EQ(a["fr_cap_lower"], -0.003);
    EXPECT_EQ(a["next_funding_time"], 1700028800000);
    const auto pages = venue.requests("/api/v3/market/candles");
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[0].query,
              fmt::format("category=USDT-FUTURES&symbol=BTCUSDT&interval=1m&type=premium&endTime={}&limit=100", kNow));
    // The next page ends one millisecond before the oldest row of the last one, 99 minutes before
    // the newest, so that row isn't fetched again.
    EXPECT_EQ(param(pages[1].query, "endTime"), std::to_string(newest - 99 * kMinute - 1));

    // The first page is good but holds a single row, so a second is needed, and that one fails.
    // The route must answer 502 rather than return the partial data.
    venue.on_sequence("GET", "/api/v3/market/candles",
                      {Reply::json(fmt::format(R"({{"code":"00000","data":[["{}","0","0","0","0.1"]]}})", kNow)),
                       Reply::json(R"({"code":"40001","msg":"bad"})")});
    const HttpResponse failed =
        get("/api/bitget-premium-index-kline?symbol=BTCUSDT&interval_hours=1&category=USDC-FUTURES");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, R"({"error":"bad"})");
    EXPECT_EQ(param(venue.requests("/api/v3/market/candles").back().query, "category"), "USDC-FUTURES");
}

TEST_F(PremiumRoutes, OkxJoinsItsThreeRepliesAndPagesTheHistory) {
    venue.on("GET", "/api/v5/public/funding-rate",
             Reply::json(R"({"code":"0","data":[{"fundingRate":"0.0001","fundingTime":"1700006400000",
                 "nextFundingTime":"1700035200000","minFundingRate":"-0.002"}]})"));
    venue.on("GET", "/api/v5/public/mark-price", Reply::json(R"({"code":"0","data":[{"markPx":"101"}]})"));
    venue.on("GET", "/api/v5/market/index-tickers", Reply::json(R"({"code":"0","data":[{"idxPx":"100"}]})"));
    // Builds a page with the newest point first, each one a minute older than the one before.
    auto page = [](std::int64_t newest, int count) {
        std::string rows;
        for (int i = 0; i < count; ++i)
            rows += fmt::format(R"({}{{"ts":"{}","premium":"0.0001"}})", i == 0 ? "" : ",", newest - i * kMinute);
        return Reply::json(fmt::format(R"({{"code":"0","data":[{}]}})", rows));
    };
    // The second page starts with the first page's last point.
    venue.on_sequence("GET", "/api/v5/public/premium-history", {page(kNow, 100), page(kNow - 99 * kMinute, 99)});
    const Json a = get_json("/api/okx-premium-index-kline?symbol=BTC-USDT-SWAP");
    // Derived from the two funding times: 1700035200000 - 1700006400000 is 28,800,000 ms, or 8
    // hours.
    EXPECT_EQ(a["interval_hours"], 8);
    // The reply has no upper limit, so a default fills in, while the lower cap keeps the value the
    // venue sent.
    EXPECT_EQ(a["fr_cap_upper"], 0.0075);
    EXPECT_EQ(a["fr_cap_lower"], -0.002);
    // Computed from the other two replies as (101 - 100) / 100. The history's 0.0001 is not used
    // for it.
    EXPECT_NEAR(a["premium_current"].get<double>(), 0.01, 1e-12);
    // 100 + 99 rows minus the shared one. Without removing the duplicate there would be 199.
    EXPECT_EQ(a["data"].size(), 198u);
    EXPECT_EQ(venue.requests("/api/v5/market/index-tickers")[0].query, "instId=BTC-USDT");
    EXPECT_EQ(venue.requests("/api/v5/public/mark-price")[0].query, "instType=SWAP&instId=BTC-USDT-SWAP");
    const auto pages = venue.requests("/api/v5/public/premium-history");
    // The second page is shorter than the limit of 100, and paging ends there although 8 hours
    // would take 480 points.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].query, "instId=BTC-USDT-SWAP&limit=100");
    EXPECT_EQ(pages[1].query, fmt::format("instId=BTC-USDT-SWAP&limit=100&after={}", kNow - 99 * kMinute));

    // Unlike a failed kline request on Bybit, a refused funding rate doesn't fail the call: the
    // interval then comes from the query, and the upper cap is 0 rather than the default 0.0075.
    venue.on("GET", "/api/v5/public/funding-rate", Reply::json(R"({"code":"51000","data":[]})"));
    venue.on("GET", "/api/v5/public/premium-history", Reply::json(R"({"code":"0","data":[]})"));
    const Json failed = get_json("/api/okx-premium-index-kline?symbol=BTC-USDT-SWAP&interval_hours=4");
    EXPECT_EQ(failed["interval_hours"], 4);
    EXPECT_EQ(failed["fr_cap_upper"], 0.0);
}

TEST_F(PremiumRoutes, KucoinAnswersFromItsContractAndPremiumSeries) {
    venue.on("GET", "/api/v1/contracts/XBTUSDTM",
             Reply::json(R"({"code":"200000","data":{"premiumsSymbol1M":".XBTUSDTMPI","fundingRateGranularity":3600000,
                 "markPrice":101,"indexPrice":100,"fundingFeeRate":0.0001,"fundingRateCap":0.004}})"));
    venue.on("GET", "/api/v1/premium/query",
             Reply::json(fmt::format(R"({{"code":"200000","data":{{"dataList":[{{"timePoint":{},"value":0.0002}},
                 {{"timePoint":{},"value":0.0001}}],"hasMore":false}}}})",
                                     kNow, kNow - kMinute)));
    const Json a = get_json("/api/kucoin-premium-index-kline?symbol=XBTUSDTM");
    // The granularity is in milliseconds: 3600000 is one hour. It also sets the requested window,
    // which starts one hour before kNow.
    EXPECT_EQ(a["interval_hours"], 1);
    EXPECT_EQ(a["data"].dump(), fmt::format(R"([{{"t":{},"v":0.0001}},{{"t":{},"v":0.0002}}])", kNow - kMinute, kNow));
    EXPECT_EQ(a["fr_cap_upper"], 0.004);
    // The contract gives an upper cap but no lower one, so the lower one falls back to a default
    // of its own and isn't the negated 0.004.
    EXPECT_EQ(a["fr_cap_lower"], -0.003);
    EXPECT_NEAR(a["premium_current"].get<double>(), 0.01, 1e-12);
    // The series is requested under the name found in the contract reply, so the contract has to
    // be fetched first.
    EXPECT_EQ(venue.requests("/api/v1/premium/query")[0].query,
              fmt::format("symbol=.XBTUSDTMPI&granularity=60&startAt={}&endAt={}", kNow - kHour, kNow));

    venue.on("GET", "/api/v1/contracts/XBTUSDTM", Reply::json(R"({"code":"300000","msg":"gone"})"));
    const HttpResponse r = get("/api/kucoin-premium-index-kline?symbol=XBTUSDTM");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":"KuCoin contracts error (XBTUSDTM): gone"})");
}

TEST_F(PremiumRoutes, HyperliquidMatchesTheCoinWithoutRegardToCase) {
    // Half past the minute in the middle of an hour, so the next funding time can't come out right
    // by chance: it lies 42.5 minutes ahead.
    clock.set(1'699'957'050'000);  // 10:17:30 UTC
    // The two arrays are matched by position: BTC is second in the universe, so its figures are
    // the second entry. Numbers come both as strings and as plain numbers, and the unreadable
    // funding "x" must turn into 0.
    venue.on("POST", "/info", Reply::json(R"([{"universe":[{"name":"ETH"},{"name":"BTC"}]},
        [{"markPx":"1"},{"markPx":"101.5","oraclePx":100,"premium":"0.0002","funding":"x"}]])"));
    const Json a = get_json("/api/hyperliquid-premium-index-kline?symbol=btc&interval_hours=8");
    EXPECT_EQ(keys_of(a), kCommonKeys);
    EXPECT_EQ(a["symbol"], "btc");
    // The interval stays at one hour here, even though the query asks for 8.
    EXPECT_EQ(a["interval_hours"], 1);
    EXPECT_EQ(a["mark_price"], 101.5);
    EXPECT_EQ(a["index_price"], 100.0);
    EXPECT_EQ(a["premium_current"], 0.0002);
    EXPECT_EQ(a["current_fr"], 0.0);
    EXPECT_EQ(a["fr_cap_upper"], 0.0);
    EXPECT_EQ(a["data"], Json::array());
    EXPECT_EQ(a["next_funding_time"], 1'699'959'600'000);  // 11:00:00
    EXPECT_EQ(venue.requests("/info")[0].body, R"({"type":"metaAndAssetCtxs"})");

    // The first body lacks the second array altogether. The second has both parts, but its
    // universe is an object instead of a list. Each gets its own message.
    for (const auto& [body, error] :
         std::vector<std::pair<std::string, std::string>>{{R"([{"universe":[]}])", "unexpected response shape"},
                                                          {R"([{"universe":{}},[]])", "missing universe/assetCtxs"}}) {
        venue.on("POST", "/info", Reply::json(body));
        const HttpResponse r = get("/api/hyperliquid-premium-index-kline?symbol=btc");
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, fmt::format(R"({{"error":"{}"}})", error));
    }
}

TEST_F(PremiumRoutes, CoinwReadsItsHistoryAndTheTabSidesTradingTheKey) {
    {
        // These samples live in the engine state, unlike those of Binance and BingX, so they are
        // written under its lock. The block releases it before the route is called.
        auto engine = state->engine.state->lock();
        tolvek::record_coinw_premium_sample(engine->coinw_funding, "BTC", kNow - 30'000, 0.0004, kNow);
        engine->tabs.clear();
    }
    // The four spellings must all lead to the samples stored under "BTC".
    for (const char* symbol : {"btc-usdt", "BTC_USDT", "BTCUSDT", "BTC"}) {
        const Json a = get_json(std::string("/api/coinw-premium-index-kline?symbol=") + symbol);
        EXPECT_EQ(a["data"].size(), 1u) << symbol;
        EXPECT_EQ(a["premium_current"], 0.0004) << symbol;
        EXPECT_EQ(a["interval_hours"], 8);
    }
    // A 0 becomes 1 on this route, whereas the Binance route treats it as absent and uses 8.
    EXPECT_EQ(get_json("/api/coinw-premium-index-kline?symbol=BTC&interval_hours=0")["interval_hours"], 1);

    {
        auto engine = state->engine.state->lock();
        // With the history gone, the premium has to come from the tabs' prices.
        engine->coinw_funding.clear();
        tolvek::TabState first;
        first.id = 1;
        first.exchange_type_a = "coinw";
        first.symbol_a = "BTC";
        first.book_a.mark_price = 101;
        first.book_a.index_price = 100;
        first.funding_a.interval_hours = 4;
        first.funding_a.cap_upper = 0.01;
        tolvek::TabState second;
        second.id = 2;
        second.exchange_type_b = "coinw";
        // Lower case still matches here, and the coin sits on side b, so both sides of a tab have
        // to be searched.
        second.symbol_b = "btc";
        second.funding_b.rate = 0.0002;  // mark 0: the first side's mark stays
        engine->tabs = {first, second};
    }
    const Json a = get_json("/api/coinw-premium-index-kline?symbol=BTC-USDT");
    // (101 - 100) / 100, using the first tab's prices.
    EXPECT_NEAR(a["premium_current"].get<double>(), 0.01, 1e-12);
    EXPECT_EQ(a["mark_price"], 101.0);
    EXPECT_EQ(a["current_fr"], 0.0002);
    EXPECT_EQ(a["fr_cap_upper"], 0.0);  // the later side writes its caps, 0 included
    // Set on the first tab alone and kept through the merge, unlike the cap.
    EXPECT_EQ(a["interval_hours"], 4);
    EXPECT_EQ(a["data"], Json::array());
}

TEST_F(PremiumRoutes, BingxAnswersTheLastTwelveHoursAsCurrentPi) {
    // The store keeps 12 hours before its newest sample; the route keeps 12 hours before now.
    tolvek::record_bingx_premium_sample("BTC-USDT", kNow - 12 * kHour - 1000, 0.5);
    tolvek::record_bingx_premium_sample("BTC-USDT", kNow - 2 * kHour, 0.0001);
    tolvek::record_bingx_premium_sample("BTC-USDT", kNow - kHour, 0.0003);
    {
        auto engine = state->engine.state->lock();
        // The tab names no exchange, only an account id, so the route needs this account to learn
        // that the tab trades on BingX.
        tolvek::AccountCredentials account;
        account.id = "bx";
        account.exchange = "bingx";
        engine->credentials.put_account(account);
        tolvek::TabState tab;
        tab.id = 1;
        tab.account_id_a = "bx";
        tab.symbol_a = "BTC-USDT";
        tab.funding_a.cap_upper = 0.003;
        tab.funding_a.interval_hours = 2;
        tab.account_id_b = "bx";
        tab.symbol_b = "btc-usdt";  // not the same symbol
        // A cap of 0.9 in the answer would mean that symbols were matched without regard to case,
        // as the CoinW route does.
        tab.funding_b.cap_upper = 0.9;
        engine->tabs = {tab};
    }
    const Json a = get_json("/api/bingx-premium-index-kline?symbol=BTC-USDT");
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"current_fr", "current_pi", "data", "fr_cap_lower", "fr_cap_upper",
                                                    "index_price", "interval_hours", "mark_price", "next_funding_time",
                                                    "sample_count", "symbol"}));
    // Three samples were recorded, and the one just past 12 hours is not counted.
    EXPECT_EQ(a["sample_count"], 2);
    // The value of the newest sample, from one hour ago.
    EXPECT_EQ(a["current_pi"], 0.0003);
    EXPECT_EQ(a["fr_cap_upper"], 0.003);
    EXPECT_EQ(a["interval_hours"], 2);
}

}  // namespace
