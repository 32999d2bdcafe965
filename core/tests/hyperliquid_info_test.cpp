#include "hyperliquid/info.hpp"
#include "testkit/env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tolvek::FundingSettlement;

TEST(HyperliquidInfoBody, CompactWithKeysInByteOrder) {
    EXPECT_EQ(tolvek::hyperliquid_info_body("meta"), R"({"type":"meta"})");
    EXPECT_EQ(tolvek::hyperliquid_info_body("spotMeta"), R"({"type":"spotMeta"})");
    EXPECT_EQ(tolvek::hyperliquid_funding_history_body("BTC", 1'700'000'000'000),
              R"({"coin":"BTC","endTime":1700000000000,"startTime":1698185600000,"type":"fundingHistory"})");
    // A window reaching before the epoch starts at 0.
    EXPECT_EQ(tolvek::hyperliquid_funding_history_body("ETH", 1'000'000'000),
              R"({"coin":"ETH","endTime":1000000000,"startTime":0,"type":"fundingHistory"})");
    // A coin with JSON-special characters stays one JSON text.
    EXPECT_EQ(json::parse(tolvek::hyperliquid_funding_history_body("A\"B", 5))["coin"], "A\"B");
}

TEST(HyperliquidInfoBody, ZeroMeansTheLast21DaysUpToNow) {
    testkit::TestClock clock(1'750'000'000'123);
    const json body = json::parse(tolvek::hyperliquid_funding_history_body("BTC", 0));
    EXPECT_EQ(body["endTime"], 1'750'000'000'123u);
    EXPECT_EQ(body["startTime"], 1'750'000'000'123u - tolvek::kHyperliquidFundingWindowMs);
}

TEST(HyperliquidInfoReply, AnyJsonIsAValueAndOtherTextTheDecodersError) {
    auto object = tolvek::decode_hyperliquid_reply(R"({"error":"bad request"})");
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["error"], "bad request");
    auto plain = tolvek::decode_hyperliquid_reply("502 Bad Gateway");
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().find("parse error"), std::string::npos) << plain.error();
    EXPECT_FALSE(tolvek::decode_hyperliquid_reply(""));
}

TEST(HyperliquidFundingHistory, ReadsRatesAndTimesInEitherForm) {
    const json reply = json::parse(R"([
        {"coin":"BTC","fundingRate":"0.0000125","premium":"0.0001","time":1700000000000},
        {"fundingRate":0.0001,"time":"1700003600000"},
        {"fundingRate":"abc","time":1700007200000},
        {"time":1700010800000},
        {"fundingRate":"0.1","time":1499999999999},
        {"fundingRate":"0.2","time":1500000000000},
        {"fundingRate":"0.3","time":-1700000000000},
        {"fundingRate":"0.4","time":"soon"},
        {"fundingRate":"0.5"},
        {"fundingRate":"0.6","time":1.7e12},
        7
    ])");
    const std::vector<FundingSettlement> expected = {{1'700'000'000'000, 0.0000125},
                                                     {1'700'003'600'000, 0.0001},
                                                     {1'700'007'200'000, 0.0},
                                                     {1'700'010'800'000, 0.0},
                                                     {1'500'000'000'000, 0.2}};
    EXPECT_EQ(tolvek::parse_hyperliquid_funding_history(reply), expected);
    EXPECT_TRUE(tolvek::parse_hyperliquid_funding_history(json::object()).empty());
}

json settlements(int count, std::int64_t first_ms) {
    json reply = json::array();
    // Oldest first, as the venue sends them.
    for (int i = 0; i < count; ++i) {
        reply.push_back({{"fundingRate", std::to_string(i)}, {"time", first_ms + i * 3'600'000LL}});
    }
    return reply;
}

TEST(HyperliquidFundingHistory, NewestFirstAndAtMost500) {
    const json reply = settlements(600, 1'690'000'000'000);
    auto all = tolvek::select_hyperliquid_funding_history(reply, "BTC", 1000);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 500u);
    EXPECT_EQ(all->front().rate, 599.0);
    EXPECT_EQ(all->back().rate, 100.0);
    auto ten = tolvek::select_hyperliquid_funding_history(reply, "BTC", 10);
    ASSERT_TRUE(ten);
    ASSERT_EQ(ten->size(), 10u);
    EXPECT_EQ(ten->back().rate, 590.0);
    // Rows of one time keep the reply's order.
    const json ties = json::parse(R"([{"fundingRate":"1","time":1600000000000},{"fundingRate":"2","time":1700000000000},
                                     {"fundingRate":"3","time":1600000000000}])");
    auto sorted = tolvek::select_hyperliquid_funding_history(ties, "BTC", 500);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted,
              (std::vector<FundingSettlement>{{1'700'000'000'000, 2}, {1'600'000'000'000, 1}, {1'600'000'000'000, 3}}));
    auto refused = tolvek::select_hyperliquid_funding_history(json::parse(R"({"error":"x"})"), "BTC", 500);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "fundingHistory before: expected array (coin=BTC)");
}

TEST(HyperliquidMetaAndAssetCtxs, TakesTheFirstTwoElements) {
    auto object = tolvek::split_hyperliquid_meta_and_asset_ctxs(json::object());
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error(), "metaAndAssetCtxs: expected array");
    auto one = tolvek::split_hyperliquid_meta_and_asset_ctxs(json::array({json::object()}));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), "metaAndAssetCtxs: expected 2 elements");
    auto three =
        tolvek::split_hyperliquid_meta_and_asset_ctxs(json::parse(R"([{"universe":[]},[{"funding":"0.1"}],9])"));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->first, json::parse(R"({"universe":[]})"));
    EXPECT_EQ(three->second, json::parse(R"([{"funding":"0.1"}])"));
}

}  // namespace
