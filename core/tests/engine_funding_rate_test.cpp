/*
 * Runs funding rate lookups for single venues against canned HTTP replies and checks the resulting
 * record or error text. A test puts replies on the fixture's `venue`, runs `fetch_funding_rate` to
 * completion with `run`, then compares the result and, in several cases, the request that was
 * sent. Registering a route again replaces its earlier reply, which lets one test walk through
 * several answers. The positional `FundingInfo` values start with rate, next settlement in
 * milliseconds, interval in hours and upper cap, followed by the lower cap.
 */
#include "engine/arms/funding_rate.hpp"

#include "market_query_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using market_query_test::json_reply;
using market_query_test::MarketQueryTest;
using nlohmann::json;
using tolvek::ExchangeType;
using tolvek::FundingInfo;

// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kNewYear = 1'767'225'600'000;
constexpr std::int64_t kHour = 3'600'000;

using FundingRateTest = MarketQueryTest;

TEST_F(FundingRateTest, EveryVenueHasExactlyOneRowWithATask) {
    for (ExchangeType venue : tolvek::all_exchange_types) {
        int rows = 0;
        // One row may serve several venues, so the count runs over the venue lists and not over
        // the rows. A venue named twice, even within one row, gives 2 and fails just as a venue
        // with no row gives 0.
        for (const auto& row : tolvek::funding_rate_arms())
            for (ExchangeType served : row.venues)
                if (served == venue) {
                    ++rows;
                    EXPECT_NE(row.task, nullptr) << venue.as_str();
                }
        EXPECT_EQ(rows, 1) << venue.as_str();
    }
}

TEST_F(FundingRateTest, MarketsWithoutFundingGiveTheZeroRecordWithoutARequest) {
    const std::vector<std::pair<ExchangeType, std::string>> cases = {
        {ExchangeType::BinanceSpot, "USDT-FUTURES"}, {ExchangeType::BitoPro, "SPOT"},
        {ExchangeType::Bitbank, "USDT-FUTURES"},     {ExchangeType::BinanceJapan, "SPOT"},
        {ExchangeType::Hyperliquid, "SPOT"},         {ExchangeType::BinancePm, "SPOT"}};
    // No reply is registered for these markets, so the zero record has to come from the exchange
    // and product alone.
    for (const auto& [exchange, product] : cases) {
        auto result = run(tolvek::fetch_funding_rate(client, exchange, "BTCUSDT", product));
        ASSERT_TRUE(result) << exchange.as_str() << ": " << result.error();
        EXPECT_EQ(*result, FundingInfo{}) << exchange.as_str();
        // Zero hours sets "no funding here" apart from a funded market whose interval is unknown,
        // which gets a non-zero default such as 8.
        EXPECT_EQ(result->interval_hours, 0u);
    }
    // Requests pile up over the loop, so this one check covers all the cases.
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(FundingRateTest, HyperliquidSettlesAtTheNextWholeHour) {
    // The reply holds two parallel arrays: names, then contexts at the same index. BTC is at index
    // 1, so its rate is 0.0000125; reading index 0 would give 0.1.
    venue.on("POST", "/info",
             json_reply(json::array({{{"universe", json::array({{{"name", "ETH"}}, {{"name", "BTC"}}})}},
                                     json::array({{{"funding", "0.1"}}, {{"funding", "0.0000125"}}})})));
    struct Case {
        std::int64_t now;
        std::uint64_t next;
    };
    // The settlement is strictly later than now: 10:15 gives 11:00, and exactly 11:00 gives 12:00,
    // not 11:00 again.
    for (const Case c : {Case{kNewYear + 10 * kHour + 15 * 60'000, kNewYear + 11 * kHour},
                         Case{kNewYear + 11 * kHour, kNewYear + 12 * kHour}}) {
        // The reply carries no time, so the settlement is worked out from this clock, which must
        // be set before the call.
        clock.set(c.now);
        // Lower-case "spot" still gets the perpetual's rate, while "SPOT" gives the zero record in
        // the test above: the product is compared case-sensitively.
        auto result = run(tolvek::fetch_funding_rate(client, ExchangeType::Hyperliquid, "BTC", "spot"));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, (FundingInfo{0.0000125, c.next, 1, 0.0, 0.0, false}));
    }
    EXPECT_EQ(json::parse(venue.requests().front().body), (json{{"type", "metaAndAssetCtxs"}}));
}

TEST_F(FundingRateTest, GrvtReadsPercentAndNanosecondsAndSurvivesAFailedFundingRequest) {
    // The rate is in percent, so "0.01" becomes 0.0001. The time is in nanoseconds, so dividing by
    // 1,000,000 gives 1767225600000 ms.
    venue.on("POST", "/full/v1/ticker",
             json_reply({{"result", {{"funding_rate", "0.01"}, {"next_funding_time", "1767225600000000000"}}}}));
    // The second request supplies just the interval. When it fails, the ticker's values are kept
    // and the interval falls back to 1 hour.
    venue.on("POST", "/full/v1/funding", testkit::Reply::text("<html>busy</html>", 502));
    auto failed_funding = run(tolvek::fetch_funding_rate(client, ExchangeType::Grvt, "BTC_USDT_Perp", "USDT-FUTURES"));
    ASSERT_TRUE(failed_funding) << failed_funding.error();
    EXPECT_DOUBLE_EQ(failed_funding->rate, 0.0001);
    EXPECT_EQ(failed_funding->next_settlement_ms, 1'767'225'600'000u);
    EXPECT_EQ(failed_funding->interval_hours, 1u);

    venue.on("POST", "/full/v1/funding", json_reply({{"result", json::array({{{"funding_interval_hours", 4}}})}}));
    auto with_interval = run(tolvek::fetch_funding_rate(client, ExchangeType::Grvt, "BTC_USDT_Perp", "USDT-FUTURES"));
    ASSERT_TRUE(with_interval) << with_interval.error();
    EXPECT_EQ(with_interval->interval_hours, 4u);
    const auto funding_requests = venue.requests("/full/v1/funding");
    ASSERT_FALSE(funding_requests.empty());
    // `end_time` is sent as text in nanoseconds: the millisecond clock with six zeros appended.
    // The last request is taken because the failed call above also reached this path.
    EXPECT_EQ(json::parse(funding_requests.back().body),
              (json{{"instrument", "BTC_USDT_Perp"},
                    {"end_time", std::to_string(market_query_test::kNow) + "000000"},
                    {"limit", 1}}));
}

TEST_F(FundingRateTest, BybitIntervalFromMinutesAsNumberOrText) {
    venue.on(
        "GET", "/v5/market/tickers",
        json_reply({{"result",
                     {{"list", json::array({{{"fundingRate", "0.0001"}, {"nextFundingTime", "1700006400000"}}})}}}}));
    struct Case {
        json instruments;
        std::uint64_t hours;
        double cap_upper;
    };
    // Minutes are divided by 60: 480 gives 8, and the text "240" gives 4. With no instrument
    // listed the interval defaults to 8 and the cap to 0.
    const std::vector<Case> cases = {
        {json::array({{{"fundingInterval", 480}, {"upperFundingRate", "0.004"}}}), 8, 0.004},
        {json::array({{{"fundingInterval", "240"}}}), 4, 0.0},
        {json::array(), 8, 0.0},
    };
    for (const Case& c : cases) {
        venue.on("GET", "/v5/market/instruments-info", json_reply({{"result", {{"list", c.instruments}}}}));
        auto result = run(tolvek::fetch_funding_rate(client, ExchangeType::Bybit, "BTCUSDT", "USDT-FUTURES"));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->interval_hours, c.hours) << c.instruments.dump();
        EXPECT_DOUBLE_EQ(result->cap_upper, c.cap_upper);
        EXPECT_DOUBLE_EQ(result->rate, 0.0001);
        EXPECT_EQ(result->next_settlement_ms, 1'700'006'400'000u);
    }
    // "USDT-FUTURES" is translated to the venue's `category=linear`.
    EXPECT_EQ(venue.requests("/v5/market/instruments-info").back().query, "category=linear&symbol=BTCUSDT");
}

TEST_F(FundingRateTest, KucoinCountsOnlyJsonNumbers) {
    // `value` is sent as text here, so the rate stays 0.0, while the numeric fields are taken
    // over. The granularity is in milliseconds: 28,800,000 / 3,600,000 = 8 hours.
    venue.on("GET", "/api/v1/funding-rate/XBTUSDTM/current",
             json_reply({{"code", "200000"},
                         {"data",
                          {{"value", "0.0001"},
                           {"fundingTime", 1'700'006'400'000},
                           {"granularity", 28'800'000},
                           {"fundingRateCap", 0.003},
                           {"fundingRateFloor", -0.003}}}}));
    auto result = run(tolvek::fetch_funding_rate(client, ExchangeType::KucoinPerp, "XBTUSDTM", "USDT-FUTURES"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (FundingInfo{0.0, 1'700'006'400'000, 8, 0.003, -0.003, false}));
}

TEST_F(FundingRateTest, BitgetAlwaysAsksForUsdtFutures) {
    // The interval "x" cannot be read and falls back to 8 hours; the missing lower cap becomes
    // 0.0.
    venue.on("GET", "/api/v2/mix/market/current-fund-rate",
             json_reply({{"data", json::array({{{"fundingRate", "0.0002"},
                                                {"nextUpdate", "1700006400000"},
                                                {"fundingRateInterval", "x"},
                                                {"maxFundingRate", "0.01"}}})}}));
    auto result = run(tolvek::fetch_funding_rate(client, ExchangeType::Bitget, "BTCUSDT", "COIN-FUTURES"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (FundingInfo{0.0002, 1'700'006'400'000, 8, 0.01, 0.0, false}));
    // The caller passed "COIN-FUTURES", yet the query names USDT-FUTURES.
    EXPECT_EQ(only_request().query, "symbol=BTCUSDT&productType=USDT-FUTURES");
}

TEST_F(FundingRateTest, OkxIntervalFromThePeriodOrTheGapAndTheNextSettlementIsFundingTime) {
    const json entry = {{"fundingRate", "0.0001"},
                        {"fundingTime", "1700006400000"},
                        {"nextFundingTime", "1700020800000"}};  // four hours later
    venue.on("GET", "/api/v5/public/funding-rate", json_reply({{"code", "0"}, {"data", json::array({entry})}}));
    struct Case {
        json instrument;
        std::uint64_t hours;
    };
    // A stated period wins over the gap between the two times: 28,800,000 ms gives 8 hours.
    // Without one, the gap counts: 1700020800000 - 1700006400000 = 14,400,000 ms, or 4 hours.
    for (const Case& c : {Case{{{"fundPeriod", "28800000"}}, 8}, Case{json::object(), 4}}) {
        venue.on("GET", "/api/v5/public/instruments",
                 json_reply({{"code", "0"}, {"data", json::array({c.instrument})}}));
        auto result = run(tolvek::fetch_funding_rate(client, ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES"));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->interval_hours, c.hours);
        EXPECT_EQ(result->next_settlement_ms, 1'700'006'400'000u);
    }
    // An empty list is an error that names the symbol, not a zero record, so a missing instrument
    // cannot pass for a rate of 0.
    venue.on("GET", "/api/v5/public/funding-rate", json_reply({{"code", "0"}, {"data", json::array()}}));
    auto empty = run(tolvek::fetch_funding_rate(client, ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "OKX funding rate: no data for BTC-USDT-SWAP");
}

TEST_F(FundingRateTest, BingxReadsAnObjectAndRefusesAnEmptyArray) {
    venue.on(
        "GET", "/openApi/swap/v2/quote/premiumIndex",
        json_reply({{"code", 0}, {"data", {{"lastFundingRate", "0.0003"}, {"nextFundingTime", 1'700'006'400'000}}}}));
    auto object = run(tolvek::fetch_funding_rate(client, ExchangeType::BingX, "ETHUSDT", "USDT-FUTURES"));
    ASSERT_TRUE(object) << object.error();
    // The reply has neither interval nor caps, hence 8 hours and zeros.
    EXPECT_EQ(*object, (FundingInfo{0.0003, 1'700'006'400'000, 8, 0.0, 0.0, false}));
    EXPECT_EQ(venue.requests().back().query, "symbol=ETH-USDT");

    venue.on("GET", "/openApi/swap/v2/quote/premiumIndex", json_reply({{"code", 0}, {"data", json::array()}}));
    auto empty = run(tolvek::fetch_funding_rate(client, ExchangeType::BingX, "ETHUSDT", "USDT-FUTURES"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "BingX premiumIndex: no data for ETH-USDT");

    // The code must be the number 0. The text "0" counts as a failure, and the message prints the
    // code as JSON, quotes included, so the two can be told apart.
    venue.on("GET", "/openApi/swap/v2/quote/premiumIndex", json_reply({{"code", "0"}, {"msg", "x"}}));
    auto text_code = run(tolvek::fetch_funding_rate(client, ExchangeType::BingX, "ETHUSDT", "USDT-FUTURES"));
    ASSERT_FALSE(text_code);
    EXPECT_EQ(text_code.error(), "BingX premiumIndex(ETH-USDT): code=\"0\" msg=\"x\"");
}

}  // namespace
