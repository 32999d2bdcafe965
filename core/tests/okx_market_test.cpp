#include "okx/market.hpp"

#include "okx_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using okx_test::OkxVenueTest;
using testkit::Reply;
using tolvek::OkxCandle;

TEST(OkxCandles, RowsThatAreArraysWithTheirOpenTimeAndClose) {
    const json answer = json::parse(R"({"code":"0","msg":"","data":[
        ["1700000060000","100","101","99","100.5","12","1200","1200","1"],
        ["1700000000000","100","101","99"],
        {"ts":"1"},
        [],
        ["x","1","1","1","abc"],
        [1700000000000,"1","1","1",5],
        ["+7","1","1","1","-2.5e1"]
    ]})");
    const std::vector<OkxCandle> expected = {
        {1700000060000, 100.5}, {1700000000000, 0.0}, {0, 0.0}, {0, 0.0}, {0, 0.0}, {7, -25.0}};
    EXPECT_EQ(tolvek::parse_okx_candles(answer), expected);
    EXPECT_TRUE(tolvek::parse_okx_candles(json::parse(R"({"code":"0","data":{}})")).empty());
    EXPECT_TRUE(tolvek::parse_okx_candles(json::parse(R"([["1","1","1","1","1"]])")).empty());
}

using OkxCandlesTest = OkxVenueTest;

TEST_F(OkxCandlesTest, QueryInOrderAndARefusalIsAnEmptyPage) {
    venue.on_sequence(
        "GET", "/api/v5/market/candles",
        {Reply::json(R"({"code":"0","data":[["1700000000000","1","2","0.5","1.5"]]})"),
         Reply::json(R"({"code":"51000","msg":"Parameter bar error","data":[]})", 400), Reply::text("<html>", 502)});
    auto page = run(tolvek::fetch_okx_candles(client, "BTC-USDT-SWAP", "1m", 100, 1'700'000'000'000));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, (std::vector<OkxCandle>{{1700000000000, 1.5}}));
    const auto sent = venue.requests("/api/v5/market/candles");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "instId=BTC-USDT-SWAP&bar=1m&limit=100&after=1700000000000");
    EXPECT_TRUE(okx_test::signed_header_names(sent[0].headers).empty());

    auto refused = run(tolvek::fetch_okx_candles(client, "BTC-USDT-SWAP", "7x", 100, 0));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_TRUE(refused->empty());

    auto undecodable = run(tolvek::fetch_okx_candles(client, "BTC-USDT-SWAP", "1H", 300, 0));
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("error decoding response body: ")) << undecodable.error();
}

}  // namespace
