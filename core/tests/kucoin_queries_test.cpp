// The KuCoin settled-funding read: its time window, its rate-limit record and its failure texts.
#include "kucoin/queries.hpp"

#include "exchange/rate_limit.hpp"
#include "market_query_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using market_query_test::json_reply;
using market_query_test::kNow;
using market_query_test::MarketQueryTest;
using nlohmann::json;
using tolvek::FundingSettlement;

constexpr std::string_view kPath = "/api/v1/contract/funding-rates";

using KucoinFundingHistoryTest = MarketQueryTest;

std::optional<tolvek::RateLimitUsage> recorded(std::string_view endpoint) {
    for (const auto& usage : tolvek::rate_limit_snapshot(tolvek::kucoin_rate_limits()))
        if (usage.endpoint == endpoint) return usage;
    return std::nullopt;
}

TEST_F(KucoinFundingHistoryTest, TheWindowEndsAtTheGivenTimeOrNow) {
    venue.on("GET", std::string(kPath),
             json_reply({{"code", "200000"},
                         {"data", json::array({{{"timepoint", 1'600'000'000'000}, {"fundingRate", 0.0001}},
                                               {{"timepoint", 1'600'028'800'000}, {"fundingRate", 0.0002}}})}}));
    constexpr std::uint64_t kBefore = 1'600'100'000'000;
    auto ended = run(tolvek::fetch_kucoin_funding_history(client, "XBTUSDTM", 24, kBefore));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, (std::vector<FundingSettlement>{{1'600'028'800'000, 0.0002}, {1'600'000'000'000, 0.0001}}));
    EXPECT_EQ(only_request().query,
              "symbol=XBTUSDTM&from=" + std::to_string(kBefore - 691'200'000) + "&to=" + std::to_string(kBefore));

    venue.clear_requests();
    ASSERT_TRUE(run(tolvek::fetch_kucoin_funding_history(client, "XBTUSDTM", 1)));
    EXPECT_EQ(only_request().query,
              "symbol=XBTUSDTM&from=" + std::to_string(kNow - 28'800'000) + "&to=" + std::to_string(kNow));

    // A window longer than the time since 1970 starts at 0.
    venue.clear_requests();
    ASSERT_TRUE(run(tolvek::fetch_kucoin_funding_history(client, "XBTUSDTM", 100, 2'000'000'000)));
    EXPECT_EQ(only_request().query, "symbol=XBTUSDTM&from=0&to=2000000000");
}

TEST_F(KucoinFundingHistoryTest, EveryAnswerIsCountedAndEachFailureNamesThePathAndSymbol) {
    testkit::Reply busy = testkit::Reply::text("try later", 429);
    busy.headers.add("gw-ratelimit-limit", "2000");
    busy.headers.add("gw-ratelimit-remaining", "0");
    busy.headers.add("gw-ratelimit-reset", "30000");
    venue.on("GET", std::string(kPath), busy);
    auto refused = run(tolvek::fetch_kucoin_funding_history(client, "XBTUSDTM", 24, 1'600'000'000'000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "HTTP 429 from /api/v1/contract/funding-rates (symbol=XBTUSDTM): body_snippet=try later");
    EXPECT_EQ(recorded(kPath), (tolvek::RateLimitUsage{std::string(kPath), 2000, 0, 30000, kNow}));

    venue.on("GET", std::string(kPath), testkit::Reply::text("<html>"));
    auto garbled = run(tolvek::fetch_kucoin_funding_history(client, "XBTUSDTM", 24));
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(
        garbled.error().starts_with("JSON decode failed for /api/v1/contract/funding-rates (symbol=XBTUSDTM): "))
        << garbled.error();

    venue.on("GET", std::string(kPath), json_reply({{"code", "400100"}, {"msg", "bad symbol"}}));
    auto envelope = run(tolvek::fetch_kucoin_funding_history(client, "NOPE", 24));
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error(), "KuCoin API error: code=400100 msg=bad symbol");
}

}  // namespace
