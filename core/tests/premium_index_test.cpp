/*
 * Runs the Bybit, Binance, Bitget and KuCoin premium index fetchers against a fake venue and
 * checks both the series they return and the queries they send. Each test first registers a canned
 * reply or a handler for a path, then drives the coroutine to its end with run_local, and last
 * reads back the requests the venue recorded. Handlers pick their page from the cursor in the
 * query, so a fetcher that pages wrongly gets wrong data as well as a wrong request count. Bybit,
 * Binance and Bitget hand failures back as an error text, while the KuCoin series logs a warning
 * and comes back empty.
 */
#include "engine/arms/premium_index.hpp"

#include "base/log.hpp"
#include "exchange/rate_limit.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::PremiumIndexSeries;
using tolvek::net::run_local;

// One minute in milliseconds, the unit of the times in these queries and series.
constexpr std::int64_t kMinute = 60'000;
// Not a whole minute: it lies 20 seconds past one (1'700'000'000'000 % 60'000 = 20'000). The
// expected queries carry it unchanged, so a fetcher that rounded the start would fail here.
constexpr std::int64_t kStart = 1'700'000'000'000;

// The decoded value of a query key ("" when absent).
std::string param(const std::string& query, const std::string& key) {
    return testkit::query_param(query, key);
}

// Points the four REST endpoints at one fake venue for the length of a test. Members are destroyed
// in reverse order, the client first, then the overrides and the venue last, so keep the venue
// declared first: no override then outlives the server whose URL it holds.
struct PremiumFetchers : testing::Test {
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::net::HttpClient client;

    PremiumFetchers() {
        for (const char* name : {"BYBIT_REST", "BINANCE_USDM_REST", "BITGET_REST", "KUCOIN_FUTURES_REST"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
    }
};

// Bybit candles ([time, open, high, low, close] texts), newest first as the venue sends them.
std::string bybit_page(const std::vector<std::pair<std::int64_t, std::string>>& candles) {
    std::string list;
    // Callers pass candles oldest first and the reverse walk turns them round. Only the time and
    // the fifth text, the close, carry data; the zeros fill the places between.
    for (auto it = candles.rbegin(); it != candles.rend(); ++it)
        list += fmt::format("{}[\"{}\",\"0\",\"0\",\"0\",\"{}\"]", list.empty() ? "" : ",", it->first, it->second);
    return fmt::format(R"({{"retCode":0,"result":{{"list":[{}]}}}})", list);
}

TEST_F(PremiumFetchers, BybitWalksForwardInThousandMinutePagesAndRecordsItsRateLimit) {
    // 1500 minutes at 1000 a page take two requests: minutes 0 to 999, then 1000 to 1500.
    const std::int64_t end = kStart + 1500 * kMinute;
    venue.on("GET", "/v5/market/premium-index-price-kline", [&](const RecordedRequest& r) {
        // The cursor tells the pages apart. The second page repeats minute 999 with another value
        // (0.009 against 0.002) and runs one minute past the end, so both the merge and the cut at
        // the end are put to the test.
        const std::int64_t cursor = std::stoll(param(r.query, "start"));
        Reply reply = Reply::json(
            cursor == kStart ? bybit_page({{kStart, "0.001"}, {kStart + 999 * kMinute, "0.002"}})
                             : bybit_page({{kStart + 999 * kMinute, "0.009"}, {end, "0.003"}, {end + kMinute, "0.5"}}));
        reply.headers.add("X-Bapi-Limit", "600");
        reply.headers.add("X-Bapi-Limit-Status", "598");
        return reply;
    });
    auto series = run_local(tolvek::fetch_bybit_premium_index_range(client, "BTCUSDT", kStart, end));
    ASSERT_TRUE(series) << series.error();
    // The page edge appears once (the first page's value), the point after the end is dropped.
    EXPECT_EQ(*series, (PremiumIndexSeries{{kStart, 0.001}, {kStart + 999 * kMinute, 0.002}, {end, 0.003}}));
    const auto requests = venue.requests("/v5/market/premium-index-price-kline");
    ASSERT_EQ(requests.size(), 2u);
    // The first page ends one millisecond before minute 1000 (1000 * 60'000 - 1), so the ranges of
    // the two requests meet without sharing a minute.
    EXPECT_EQ(requests[0].query, fmt::format("category=linear&symbol=BTCUSDT&interval=1&start={}&end={}&limit=1000",
                                             kStart, kStart + 60'000'000 - 1));
    EXPECT_EQ(param(requests[1].query, "start"), std::to_string(kStart + 1000 * kMinute));
    // The last page is cut to the end asked for instead of running its full 1000 minutes.
    EXPECT_EQ(param(requests[1].query, "end"), std::to_string(end));
    EXPECT_GE(requests[1].arrived - requests[0].arrived, tolvek::kPremiumPagePause);

    bool recorded = false;
    // The snapshot may hold other endpoints too, so the test looks for one entry with this path
    // and the header values 600 and 598.
    for (const auto& u : tolvek::rate_limit_snapshot(tolvek::bybit_rate_limits()))
        recorded |= u.endpoint == "/v5/market/premium-index-price-kline" && u.limit == 600 && u.remaining == 598;
    EXPECT_TRUE(recorded);
}

TEST_F(PremiumFetchers, FailuresOfAPageFailTheWholeFetch) {
    // One failing reply and the start of the error it must give. The path also chooses which
    // fetcher is run.
    struct Case {
        const char* path;
        Reply reply;
        const char* error;
    };
    const std::vector<Case> cases{
        {"/v5/market/premium-index-price-kline", Reply::json(R"({"retCode":10001,"retMsg":"bad"})"),
         "Bybit API error from /v5/market/premium-index-price-kline (symbol=BTCUSDT): retCode=10001 retMsg=bad"},
        {"/v5/market/premium-index-price-kline", Reply::text("busy", 503),
         "HTTP 503 from /v5/market/premium-index-price-kline (symbol=BTCUSDT): body_snippet=busy"},
        {"/fapi/v1/premiumIndexKlines", Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})"),
         "Binance API error from /fapi/v1/premiumIndexKlines (symbol=BTCUSDT): code=-1121 msg=Invalid symbol."},
        {"/fapi/v1/premiumIndexKlines", Reply::json(R"({"rows":[]})"),
         "unexpected payload from /fapi/v1/premiumIndexKlines (symbol=BTCUSDT)"},
        {"/api/v3/market/candles", Reply::json(R"({"code":"40001","msg":"nope"})"),
         "Bitget API error from /api/v3/market/candles (symbol=BTCUSDT, category=USDT-FUTURES): code=40001 msg=nope"},
        {"/api/v3/market/candles", Reply::text("{"),
         "JSON decode failed for /api/v3/market/candles (symbol=BTCUSDT, category=USDT-FUTURES): "},
    };
    for (const Case& c : cases) {
        // Several cases share a path, so each registration has to take the place of the one before
        // it.
        venue.on("GET", c.path, c.reply);
        const std::string path = c.path;
        // The coroutine reads its captures through the lambda object, a temporary that lives until
        // the end of this full expression. run_local has the result by then; keeping the awaitable
        // in a variable to run later would leave it with a dangling closure.
        auto series = run_local([&]() -> boost::asio::awaitable<std::expected<PremiumIndexSeries, std::string>> {
            if (path.starts_with("/v5"))
                co_return co_await tolvek::fetch_bybit_premium_index_range(client, "BTCUSDT", kStart, kStart + kMinute);
            if (path.starts_with("/fapi"))
                co_return co_await tolvek::fetch_binance_premium_index_range(client, "BTCUSDT", kStart,
                                                                             kStart + kMinute);
            co_return co_await tolvek::fetch_bitget_premium_index_range(client, "BTCUSDT", "USDT-FUTURES", kStart,
                                                                        kStart + kMinute);
        }());
        ASSERT_FALSE(series) << c.error;
        // Compared as a prefix, because the decode error goes on with detail that the table leaves
        // out.
        EXPECT_TRUE(series.error().starts_with(c.error)) << series.error();
    }
}

TEST_F(PremiumFetchers, BinanceReadsIntegerTimesAndStopsWhenThePageReachesTheEnd) {
    // The times are bare numbers here, not quoted as in the Bybit page. The close "x" is not a
    // number and is read as 0.0 with its point kept, while the text row and the row too short to
    // have a close are dropped.
    venue.on("GET", "/fapi/v1/premiumIndexKlines",
             Reply::json(fmt::format(R"([[{},"0","0","0","0.0004"],[{},"0","0","0","x"],"junk",[{},"0"]])",
                                     kStart + kMinute, kStart + 2 * kMinute, kStart)));
    auto series =
        run_local(tolvek::fetch_binance_premium_index_range(client, "BTC&USDT", kStart, kStart + 2 * kMinute));
    ASSERT_TRUE(series) << series.error();
    EXPECT_EQ(*series, (PremiumIndexSeries{{kStart + kMinute, 0.0004}, {kStart + 2 * kMinute, 0.0}}));
    const auto requests = venue.requests("/fapi/v1/premiumIndexKlines");
    ASSERT_EQ(requests.size(), 1u);
    // Outside text cannot add a parameter.
    EXPECT_EQ(requests[0].query, fmt::format("symbol=BTC%26USDT&interval=1m&startTime={}&endTime={}&limit=1500", kStart,
                                             kStart + 2 * kMinute));
}

TEST_F(PremiumFetchers, BitgetWalksBackFromTheEnd) {
    const std::int64_t end = kStart + 300 * kMinute;
    venue.on("GET", "/api/v3/market/candles", [&](const RecordedRequest& r) {
        const std::int64_t cursor = std::stoll(param(r.query, "endTime"));
        std::string rows;
        for (int i = 0; i < 100; ++i) {
            // Snaps the cursor down to the minute grid counted from kStart, then steps back i
            // minutes. A cursor of kStart + 201 minutes - 1 leaves a remainder of 59'999, so that
            // page starts at minute 200.
            const std::int64_t t = cursor - (cursor - kStart) % kMinute - i * kMinute;
            rows += fmt::format("{}[\"{}\",\"0\",\"0\",\"0\",\"0.0001\"]", i == 0 ? "" : ",", t);
        }
        return Reply::json(fmt::format(R"({{"code":"00000","data":[{}]}})", rows));
    });
    auto series = run_local(tolvek::fetch_bitget_premium_index_range(client, "BTCUSDT", "USDT-FUTURES", kStart, end));
    ASSERT_TRUE(series) << series.error();
    // 301 minutes from start to end: three full pages and the start minute of a fourth.
    ASSERT_EQ(series->size(), 301u);
    EXPECT_EQ(series->front().time_ms, kStart);
    EXPECT_EQ(series->back().time_ms, end);
    // Pages come newest first and walk backwards, so ascending order shows that the fetcher turned
    // them round. Equal neighbours would pass this check; the count of 301 guards against repeated
    // minutes.
    EXPECT_TRUE(std::is_sorted(series->begin(), series->end(),
                               [](const auto& a, const auto& b) { return a.time_ms < b.time_ms; }));
    const auto requests = venue.requests("/api/v3/market/candles");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].query,
              fmt::format("category=USDT-FUTURES&symbol=BTCUSDT&interval=1m&type=premium&endTime={}&limit=100", end));
    // The first page covers the end and the 99 minutes before it, so the next cursor is one
    // millisecond before its oldest candle.
    EXPECT_EQ(param(requests[1].query, "endTime"), std::to_string(end - 99 * kMinute - 1));
}

TEST_F(PremiumFetchers, NothingIsAskedForAnEmptyRangeOrSymbol) {
    // One reason to ask nothing per call: a blank symbol, a start equal to the end, an empty
    // category, and a start of zero.
    EXPECT_EQ(run_local(tolvek::fetch_bybit_premium_index_range(client, " ", kStart, kStart + kMinute)).value(),
              PremiumIndexSeries{});
    EXPECT_EQ(run_local(tolvek::fetch_binance_premium_index_range(client, "BTCUSDT", kStart, kStart)).value(),
              PremiumIndexSeries{});
    EXPECT_EQ(run_local(tolvek::fetch_bitget_premium_index_range(client, "BTCUSDT", "", kStart, kStart + 1)).value(),
              PremiumIndexSeries{});
    EXPECT_EQ(run_local(tolvek::fetch_kucoin_premium_series(client, "XBTUSDTMPI", 0, kStart)), PremiumIndexSeries{});
    // The empty results alone could also come from replies without rows; this shows that no
    // request was sent.
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(PremiumFetchers, KucoinContractSnapshotReadsTheIntervalFromTheGranularity) {
    struct Case {
        const char* data;
        std::optional<std::uint64_t> override_hours;
        std::uint64_t hours;
    };
    // Granularity is in milliseconds: 28'800'000 / 3'600'000 = 8 hours, and half an hour truncates
    // to 0. An override of 1 wins over the venue's 8, but an override of 0 counts as none, and the
    // last case also shows that a quoted number is read.
    for (const Case& c : {Case{R"("fundingRateGranularity":28800000)", std::nullopt, 8},
                          Case{R"("currentFundingRateGranularity":14400000)", std::nullopt, 4},
                          Case{R"("fundingRateGranularity":28800000)", 1, 1},
                          Case{R"("fundingRateGranularity":1800000)", std::nullopt, 0},
                          Case{R"("fundingRateGranularity":"28800000")", 0, 8}}) {
        venue.on("GET", "/api/v1/contracts/XBTUSDTM",
                 Reply::json(fmt::format(R"({{"code":"200000","data":{{"premiumsSymbol1M":".XBTUSDTMPI",
                     "markPrice":101,"indexPrice":100,"fundingFeeRate":0.0001,"nextFundingRateDateTime":1700003600000,{}}}}})",
                                         c.data)));
        auto s = run_local(tolvek::fetch_kucoin_contract_snapshot(c.override_hours, client, "XBTUSDTM"));
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->interval_hours, c.hours) << c.data;
        EXPECT_EQ(s->premium_symbol, ".XBTUSDTMPI");
        EXPECT_EQ(s->next_funding_time, 1700003600000u);
        // The reply names no cap or floor, so these limits are the fetcher's own defaults.
        EXPECT_EQ(s->cap, 0.003);
        EXPECT_EQ(s->floor, -0.003);
    }
    venue.on("GET", "/api/v1/contracts/XBTUSDTM", Reply::json(R"({"code":"300000","msg":"no contract"})"));
    auto failed = run_local(tolvek::fetch_kucoin_contract_snapshot(std::nullopt, client, "XBTUSDTM"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "KuCoin contracts error (XBTUSDTM): no contract");
}

TEST_F(PremiumFetchers, KucoinSeriesPagesBackWhileTheVenueHasMore) {
    const std::int64_t end = kStart + 10 * kMinute;
    venue.on("GET", "/api/v1/premium/query", [&](const RecordedRequest& r) {
        // The first request asks up to the end and gets hasMore true; the next gets false, which
        // stops the walk. The second page repeats minute 5, which must appear once in the series.
        const std::int64_t cursor = std::stoll(param(r.query, "endAt"));
        const bool first = cursor == end;
        // Newest first; the first page also holds a value after the end, which is dropped.
        const std::string list =
            first
                ? fmt::format(
                      R"({{"timePoint":{},"value":0.5}},{{"timePoint":{},"value":0.002}},{{"timePoint":{},"value":0.001}})",
                      end + kMinute, end, kStart + 5 * kMinute)
                : fmt::format(R"({{"timePoint":{},"value":0.001}},{{"timePoint":{},"value":0.0005}})",
                              kStart + 5 * kMinute, kStart);
        return Reply::json(fmt::format(R"({{"code":"200000","data":{{"dataList":[{}],"hasMore":{}}}}})", list,
                                       first ? "true" : "false"));
    });
    auto series = run_local(tolvek::fetch_kucoin_premium_series(client, ".XBTUSDTMPI", kStart, end));
    EXPECT_EQ(series, (PremiumIndexSeries{{kStart, 0.0005}, {kStart + 5 * kMinute, 0.001}, {end, 0.002}}));
    const auto requests = venue.requests("/api/v1/premium/query");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, fmt::format("symbol=.XBTUSDTMPI&granularity=60&startAt={}&endAt={}", kStart, end));
    // The oldest point of the first page is minute 5, so the next page ends one millisecond before
    // it.
    EXPECT_EQ(param(requests[1].query, "endAt"), std::to_string(kStart + 5 * kMinute - 1));
    EXPECT_GE(requests[1].arrived - requests[0].arrived, tolvek::kPremiumPagePause);

    venue.on("GET", "/api/v1/premium/query", Reply::json(R"({"code":"400100","msg":"slow down"})"));
    // Set up before the fetch, so that the warning logged during it is caught. The series has no
    // error to return, which leaves the log as the only sign that tells a failure from an empty
    // range.
    tolvek::log::Capture logs;
    EXPECT_EQ(run_local(tolvek::fetch_kucoin_premium_series(client, ".XBTUSDTMPI", kStart, end)), PremiumIndexSeries{});
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::warn, "kucoin premium/query returned non-200000 (.XBTUSDTMPI): slow down"));
}

}  // namespace
