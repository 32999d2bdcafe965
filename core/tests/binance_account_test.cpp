#include "base/log.hpp"
#include "binance/account.hpp"
#include "binance_common/rest.hpp"
#include "binance_test_support.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using nlohmann::json;
using testkit::FakeVenue;
using testkit::Reply;

// A "/fapi/v2/account" answer: two assets kept, one left out; one long, one short (isolated), one
// closed position whose leverage still counts, and one entry without a symbol.
constexpr const char* kAccount = R"({
  "assets": [
    {"asset": "USDT", "walletBalance": "100.5", "unrealizedProfit": "-0.5", "availableBalance": "80"},
    {"asset": "BNB", "walletBalance": "0", "unrealizedProfit": "0", "availableBalance": "0"},
    {"asset": "USDC", "walletBalance": "0", "unrealizedProfit": "0.5", "availableBalance": 3}
  ],
  "positions": [
    {"symbol": "BTCUSDT", "positionAmt": "0.5", "entryPrice": "60000", "unrealizedProfit": "12.5",
     "leverage": "10", "isolated": false, "updateTime": 1700000000123},
    {"symbol": "ETHUSDT", "positionAmt": "-0.01", "entryPrice": "3000", "unrealizedProfit": "-1",
     "leverage": "5", "isolated": true, "updateTime": "1700000000456"},
    {"symbol": "SOLUSDT", "positionAmt": "0", "leverage": "20", "isolated": "true"},
    {"symbol": "XRPUSDT", "positionAmt": "3", "leverage": 7, "isolated": "true", "updateTime": -1},
    {"positionAmt": "0", "leverage": "3"}
  ]
})";

TEST(BinanceUsdmAccount, BalancesKeepAssetsWithAWalletOrAnUnrealisedProfit) {
    const auto balances = binance_balances_from_account(json::parse(kAccount));
    const std::vector<BalanceEntry> expected = {{"USDT", 100.0, 80.0, -0.5}, {"USDC", 0.5, 0.0, 0.5}};
    EXPECT_EQ(balances, expected);
    EXPECT_TRUE(binance_balances_from_account(json::parse(R"({"assets":{}})")).empty());
}

TEST(BinanceUsdmAccount, PositionsAndTheLeverageOfEverySymbol) {
    auto read = binance_positions_from_account(json::parse(kAccount));
    const std::vector<PositionEntry> expected = {
        {"BTCUSDT", "long", "crossed", 0.5, 60000, 12.5, 0, 10, 0, 1700000000123},
        {"ETHUSDT", "short", "isolated", 0.01, 3000, -1, 0, 5, 0, 1700000000456},
        // A JSON number where text is expected reads as 0; the text "true" is not isolated.
        {"XRPUSDT", "long", "crossed", 3, 0, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(read.positions, expected);
    const std::map<std::string, double> leverages = {{"BTCUSDT", 10}, {"ETHUSDT", 5}, {"SOLUSDT", 20}};
    EXPECT_EQ(read.leverages, leverages);

    apply_binance_liquidation_prices(read.positions, json::parse(R"([
        {"symbol": "BTCUSDT", "positionAmt": "0.5", "liquidationPrice": "41000"},
        {"symbol": "ETHUSDT", "positionAmt": "0.02", "liquidationPrice": "1"},
        {"symbol": "ETHUSDT", "positionAmt": "-0.01", "liquidationPrice": "3500"},
        {"symbol": "XRPUSDT", "positionAmt": "0", "liquidationPrice": "9"}
    ])"));
    EXPECT_EQ(read.positions[0].liquidation_price, 41000);
    EXPECT_EQ(read.positions[1].liquidation_price, 3500);
    EXPECT_EQ(read.positions[2].liquidation_price, 0);
}

TEST(BinanceUsdmAccount, LeverageParamsAndAnswerText) {
    EXPECT_EQ(binance_leverage_params("BTCUSDT", 5), "symbol=BTCUSDT&leverage=5");
    EXPECT_EQ(binance_leverage_params("A&B=C", 20), "symbol=A%26B%3DC&leverage=20");
    EXPECT_EQ(binance_max_notional_text(json::parse(R"({"maxNotionalValue":"1000000"})")), "1000000");
    EXPECT_EQ(binance_max_notional_text(json::parse(R"({"maxNotionalValue":1000000})")), "?");
    EXPECT_EQ(binance_max_notional_text(json::parse(R"({})")), "?");
}

class BinanceUsdmLoopback : public ::testing::Test {
protected:
    void TearDown() override { net::shutdown_http_transfers(); }
    FakeVenue venue;
    net::endpoints::ScopedOverride base{kBinanceUsdmRestEndpoint, venue.http_url()};
};

TEST_F(BinanceUsdmLoopback, SnapshotReadsTheAccountTwiceAndPositionRiskWhenAPositionIsOpen) {
    venue.on("GET", "/fapi/v2/account", Reply::json(kAccount));
    venue.on("GET", "/fapi/v3/positionRisk",
             Reply::json(R"([{"symbol":"BTCUSDT","positionAmt":"0.5","liquidationPrice":"41000"}])"));
    auto [balances, positions] = net::run_local(fetch_binance_positions(net::HttpClient(), "k", "s"));
    ASSERT_TRUE(balances) << balances.error();
    ASSERT_TRUE(positions) << positions.error();
    EXPECT_EQ(balances->size(), 2u);
    ASSERT_EQ(positions->positions.size(), 3u);
    EXPECT_EQ(positions->positions[0].liquidation_price, 41000);
    EXPECT_EQ(venue.requests("/fapi/v2/account").size(), 2u);
    EXPECT_EQ(venue.requests("/fapi/v3/positionRisk").size(), 1u);
    EXPECT_EQ(venue.requests().size(), 3u);
    for (const auto& r : venue.requests()) EXPECT_EQ(r.headers.get("X-MBX-APIKEY"), "k");
}

TEST_F(BinanceUsdmLoopback, NoOpenPositionMeansTwoRequestsAndARefusedRiskReadIsIgnored) {
    venue.on("GET", "/fapi/v2/account",
             Reply::json(R"({"assets":[],"positions":[{"symbol":"BTCUSDT","positionAmt":"0","leverage":"3"}]})"));
    auto [balances, positions] = net::run_local(fetch_binance_positions(net::HttpClient(), "k", "s"));
    ASSERT_TRUE(balances && positions);
    EXPECT_TRUE(positions->positions.empty());
    EXPECT_EQ(positions->leverages.at("BTCUSDT"), 3);
    EXPECT_EQ(venue.requests().size(), 2u);

    venue.clear_requests();
    venue.on("GET", "/fapi/v2/account", Reply::json(kAccount));
    venue.on("GET", "/fapi/v3/positionRisk", Reply::json(R"({"code":-1021,"msg":"late"})", 400));
    auto [b2, p2] = net::run_local(fetch_binance_positions(net::HttpClient(), "k", "s"));
    ASSERT_TRUE(p2) << p2.error();
    for (const auto& p : p2->positions) EXPECT_EQ(p.liquidation_price, 0);
}

TEST_F(BinanceUsdmLoopback, AFailedAccountReadFailsBothReads) {
    venue.on("GET", "/fapi/v2/account", Reply::json(R"({"code":-2015,"msg":"Invalid API-key"})", 401));
    auto [balances, positions] = net::run_local(fetch_binance_positions(net::HttpClient(), "k", "s"));
    ASSERT_FALSE(balances);
    ASSERT_FALSE(positions);
    EXPECT_EQ(balances.error(), "Binance API error: code=-2015 msg=Invalid API-key");
    EXPECT_EQ(positions.error(), balances.error());
}

TEST_F(BinanceUsdmLoopback, SetLeveragePostsAndLogs) {
    venue.on("POST", "/fapi/v1/leverage",
             Reply::json(R"({"leverage":5,"maxNotionalValue":"1000000","symbol":"BTCUSDT"})"));
    log::Capture capture;
    auto done = net::run_local(set_binance_leverage(net::HttpClient(), "k", "s", "BTCUSDT", 5));
    ASSERT_TRUE(done) << done.error();
    const auto req = venue.requests("/fapi/v1/leverage").at(0);
    EXPECT_TRUE(req.body.starts_with("symbol=BTCUSDT&leverage=5&timestamp=")) << req.body;
    EXPECT_TRUE(capture.contains(log::Level::info, "Binance leverage set: BTCUSDT -> 5x (maxNotionalValue=1000000)"));

    venue.on("POST", "/fapi/v1/leverage", Reply::json(R"({"code":-4028,"msg":"Leverage 200 is not valid"})", 400));
    capture.clear();
    auto refused = net::run_local(set_binance_leverage(net::HttpClient(), "k", "s", "BTCUSDT", 200));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Binance API error: code=-4028 msg=Leverage 200 is not valid");
    EXPECT_FALSE(capture.contains("leverage set"));
}

}  // namespace
