#include "bingx/account.hpp"

#include "bingx_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bingx_test::BingxVenueTest;
using bingx_test::kKey;
using bingx_test::kNow;
using bingx_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::AccountSnapshot;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

constexpr std::uint64_t kNowMs = static_cast<std::uint64_t>(kNow);

TEST(BingxBalances, EveryElementWithAnAssetIsKeptInOrder) {
    const auto reply = json::parse(R"({"code":0,"data":[
        {"asset":"USDT","equity":"1000.5","availableMargin":"900.25","unrealizedProfit":"-3.5"},
        {"asset":"","equity":"1"},
        {"equity":"2"},
        {"asset":7,"equity":"3"},
        {"asset":"VST","equity":"lots","availableMargin":12,"unrealizedProfit":"0"},
        "not an object"
    ]})");
    EXPECT_EQ(tolvek::parse_bingx_balances(reply),
              (std::vector<BalanceEntry>{
                  {"USDT", 1000.5, 900.25, -3.5}, {"VST", 0, 0, 0},  // unreadable or non-text numbers read 0
              }));
    EXPECT_TRUE(tolvek::parse_bingx_balances(json::parse(R"({"code":0,"data":{"asset":"USDT"}})")).empty());
}

TEST(BingxPositions, SidesMarginKindAndNumberFormsAreReadByTheirOwnRules) {
    testkit::TestClock clock(kNow);
    const auto reply = json::parse(R"({"code":0,"data":[
        {"symbol":"BTC-USDT","positionSide":"LONG","isolated":true,"positionAmt":"0.5","avgPrice":"60000",
         "unrealizedProfit":"12.5","realizedProfit":"-1.25","leverage":5,"liquidationPrice":48000.5},
        {"symbol":"ETH-USDT","positionSide":"SHORT","isolated":"true","positionAmt":"-2","avgPrice":"3000",
         "realisedProfit":"4.5","leverage":"10","liquidationPrice":"3500"},
        {"symbol":"SOL-USDT","positionSide":"SHORT","isolated":false,"positionAmt":"3","realizedProfit":"bad",
         "realisedProfit":"0.75","leverage":2.5,"liquidationPrice":120},
        {"symbol":"XRP-USDT","positionSide":"BOTH","positionAmt":"10"},
        {"symbol":"","positionSide":"LONG","positionAmt":"1"},
        {"positionSide":"LONG","positionAmt":"1"},
        {"symbol":"DOGE-USDT","positionSide":"long","positionAmt":"1"}
    ]})");
    EXPECT_EQ(tolvek::parse_bingx_positions(reply),
              (std::vector<PositionEntry>{
                  {"BTC-USDT", "long", "isolated", 0.5, 60000, 12.5, -1.25, 5, 48000.5, kNowMs},
                  // isolated as text is "crossed"; the size keeps its sign; text leverage and liquidation read 0
                  {"ETH-USDT", "short", "crossed", -2, 3000, 0, 4.5, 0, 0, kNowMs},
                  // an unreadable realizedProfit falls back to realisedProfit; a fractional leverage reads 0
                  {"SOL-USDT", "short", "crossed", 3, 0, 0, 0.75, 0, 120, kNowMs},
              }));
}

// The two replies of one snapshot and what the snapshot gives.
struct SnapshotCase {
    Reply balance;
    Reply positions;
    std::expected<AccountSnapshot, std::string> expected;
};

TEST_F(BingxVenueTest, SnapshotReadsBothListsAndTheBalanceErrorWins) {
    const Reply empty = Reply::json(R"({"code":0,"msg":"","data":[]})");
    const Reply one_balance = Reply::json(
        R"({"code":0,"data":[{"asset":"USDT","equity":"10","availableMargin":"8","unrealizedProfit":"1"}]})");
    const Reply one_position = Reply::json(
        R"({"code":0,"data":[{"symbol":"BTC-USDT","positionSide":"SHORT","positionAmt":"1","avgPrice":"100"}]})");
    const std::vector<SnapshotCase> cases = {
        {empty, empty, AccountSnapshot{}},
        {one_balance, one_position,
         AccountSnapshot{{{"USDT", 10, 8, 1}}, {{"BTC-USDT", "short", "crossed", 1, 100, 0, 0, 0, 0, kNowMs}}, {}}},
        {Reply::json(R"({"code":"0","msg":"text code"})"), empty,
         std::unexpected(std::string("BingX balance: code=-1 msg=text code"))},
        {one_balance, Reply::json(R"({"code":100001,"msg":"signature mismatch"})", 400),
         std::unexpected(std::string("BingX positions: code=100001 msg=signature mismatch"))},
        {Reply::json(R"({"code":100413,"msg":"bad key"})"), Reply::json(R"({"code":100001,"msg":"other"})"),
         std::unexpected(std::string("BingX balance: code=100413 msg=bad key"))},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", std::string(tolvek::kBingxBalancePath), c.balance);
        venue.on("GET", std::string(tolvek::kBingxPositionsPath), c.positions);
        auto snapshot = run(tolvek::fetch_bingx_account_snapshot(kKey, kSecret));
        EXPECT_EQ(snapshot, c.expected) << c.balance.body << " / " << c.positions.body;

        // Both reads go out every time, signed, with no parameters of their own.
        const auto requests = venue.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_TRUE(r.query.starts_with("recvWindow=5000&timestamp=1700000000000&signature=")) << r.query;
            EXPECT_EQ(r.headers.get("X-BX-APIKEY"), "test-key");
            EXPECT_TRUE(r.headers.contains("X-SOURCE-KEY"));
        }
    }
}

TEST_F(BingxVenueTest, EachReadKeepsItsOwnResult) {
    venue.on("GET", std::string(tolvek::kBingxBalancePath), Reply::json(R"({"code":0,"data":[{"asset":"USDT"}]})"));
    venue.on("GET", std::string(tolvek::kBingxPositionsPath), Reply::text("not json"));
    auto reads = run(tolvek::fetch_bingx_positions(kKey, kSecret));
    ASSERT_TRUE(reads.balances);
    EXPECT_EQ(*reads.balances, (std::vector<BalanceEntry>{{"USDT", 0, 0, 0}}));
    ASSERT_FALSE(reads.positions);
    EXPECT_TRUE(reads.positions.error().starts_with("error decoding response body: ")) << reads.positions.error();
}

}  // namespace
