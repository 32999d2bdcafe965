#include "bitget/account.hpp"

#include "base/log.hpp"
#include "bitget_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitget_test::BitgetVenueTest;
using bitget_test::envelope;
using bitget_test::kKey;
using bitget_test::kNow;
using bitget_test::kPassphrase;
using bitget_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);

TEST(BitgetClassicBalances, FuturesEquityFallsBackOnlyWhenAccountEquityIsNoText) {
    testkit::TestClock clock(kNow);
    const json answer = json::parse(envelope(json::parse(R"([
        {"marginCoin":"USDT","accountEquity":"100.5","equity":"1","available":"90","unrealizedPL":"-2.5"},
        {"marginCoin":"USDC","equity":"7","available":"7","unrealizedPL":""},
        {"marginCoin":"BTC","accountEquity":"0","equity":"3"},
        {"marginCoin":"ETH","accountEquity":"0.0000000000005"},
        {"marginCoin":"SOL","accountEquity":12.5,"equity":"4"},
        {"accountEquity":"-1","available":"x"}
    ])")));
    const std::vector<BalanceEntry> expected = {
        {"USDT", 100.5, 90, -2.5},
        {"USDC", 7, 7, 0},
        // A zero accountEquity text is the equity: BTC and ETH are dust and dropped.
        {"SOL", 4, 0, 0},
        {"", -1, 0, 0},
    };
    EXPECT_EQ(tolvek::parse_bitget_futures_balances(answer), expected);
}

TEST(BitgetClassicBalances, SpotHoldingIsAvailablePlusFrozenUnderTheSpotName) {
    const json answer = json::parse(envelope(json::parse(R"([
        {"coin":"USDT","available":"10","frozen":"2.5"},
        {"coin":"DUST","available":"0.0000000000005"},
        {"coin":"LOCKED","available":"0","frozen":"3"},
        {"coin":"NEG","available":"-1","frozen":"0.5"},
        {"available":"1"}
    ])")));
    const std::vector<BalanceEntry> expected = {
        {"USDT_SPOT", 12.5, 10, 0},
        {"LOCKED_SPOT", 3, 0, 0},
        {"_SPOT", 1, 1, 0},
    };
    EXPECT_EQ(tolvek::parse_bitget_spot_balances(answer), expected);
    EXPECT_TRUE(tolvek::parse_bitget_spot_balances(json::parse(R"({"code":"00000","data":{}})")).empty());
}

TEST(BitgetClassicPositions, MapsTheVenueFieldsAndDropsEmptyOnes) {
    testkit::TestClock clock(kNow);
    const json answer = json::parse(envelope(json::parse(R"([
        {"symbol":"BTCUSDT","holdSide":"long","marginMode":"isolated","total":"0.5","openPriceAvg":"65000",
         "unrealizedPL":"12","achievedProfits":"-1.5","leverage":"10","liquidationPrice":"59000"},
        {"symbol":"ETHUSDT","holdSide":"short","total":"0"},
        {"symbol":"XRPUSDT","holdSide":"short","total":"-3","leverage":5}
    ])")));
    const std::vector<PositionEntry> expected = {
        {"BTCUSDT", "long", "isolated", 0.5, 65000, 12, -1.5, 10, 59000, kNowMs},
        {"XRPUSDT", "short", "crossed", -3, 0, 0, 0, 0, 0, kNowMs},
    };
    EXPECT_EQ(tolvek::parse_bitget_positions(answer), expected);
}

class BitgetClassicSnapshot : public BitgetVenueTest {
protected:
    void answer_balances() {
        venue.on("GET", "/api/v2/mix/account/accounts",
                 Reply::json(envelope(
                     json::array({json{{"marginCoin", "USDT"}, {"accountEquity", "50"}, {"available", "40"}}}))));
        venue.on("GET", "/api/v2/spot/account/assets",
                 Reply::json(envelope(json::array({json{{"coin", "USDT"}, {"available", "5"}, {"frozen", "1"}}}))));
    }
    void answer_positions() {
        venue.on(
            "GET", "/api/v2/mix/position/all-position",
            Reply::json(envelope(json::array({json{{"symbol", "BTCUSDT"}, {"holdSide", "long"}, {"total", "0.1"}}}))));
    }
    std::expected<tolvek::AccountSnapshot, std::string> fetch() {
        return run(tolvek::fetch_bitget_positions(client, kKey, kSecret, kPassphrase));
    }
};

TEST_F(BitgetClassicSnapshot, FuturesFirstThenSpotWithTheSignedQueries) {
    answer_balances();
    answer_positions();
    auto snapshot = fetch();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"USDT", 50, 40, 0}, {"USDT_SPOT", 6, 5, 0}}));
    ASSERT_EQ(snapshot->positions.size(), 1u);
    EXPECT_EQ(snapshot->positions[0].symbol, "BTCUSDT");
    EXPECT_EQ(venue.requests("/api/v2/mix/account/accounts").at(0).query, "productType=USDT-FUTURES");
    EXPECT_EQ(venue.requests("/api/v2/mix/position/all-position").at(0).query, "productType=USDT-FUTURES");
    EXPECT_EQ(venue.requests("/api/v2/spot/account/assets").at(0).query, "");
    for (const auto& request : venue.requests()) EXPECT_EQ(request.headers.get("ACCESS-PASSPHRASE"), kPassphrase);
}

TEST_F(BitgetClassicSnapshot, AFailedFuturesReadLeavesSpotAndPositionsWithOneWarning) {
    tolvek::log::Capture capture;
    venue.on("GET", "/api/v2/mix/account/accounts", Reply::json(R"({"code":"40014","msg":"no permission"})"));
    venue.on("GET", "/api/v2/spot/account/assets",
             Reply::json(envelope(json::array({json{{"coin", "BTC"}, {"available", "0.5"}}}))));
    answer_positions();
    auto snapshot = fetch();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"BTC_SPOT", 0.5, 0.5, 0}}));
    EXPECT_EQ(snapshot->positions.size(), 1u);
    EXPECT_EQ(capture.count("Bitget futures balance fetch failed: Bitget API error: code=40014 msg=no permission"), 1u);
}

TEST_F(BitgetClassicSnapshot, AFailedSpotReadIsSilentAndAFailedPositionReadFailsItAll) {
    tolvek::log::Capture capture;
    venue.on("GET", "/api/v2/mix/account/accounts",
             Reply::json(envelope(json::array({json{{"marginCoin", "USDT"}, {"accountEquity", "50"}}}))));
    venue.on("GET", "/api/v2/spot/account/assets", Reply::text("<html/>", 503));
    answer_positions();
    auto snapshot = fetch();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"USDT", 50, 0, 0}}));
    for (const auto& record : capture.records()) EXPECT_NE(record.level, tolvek::log::Level::warn) << record.text;

    answer_balances();
    venue.on("GET", "/api/v2/mix/position/all-position", Reply::json(R"({"code":"40009","msg":"sign"})", 400));
    auto failed = fetch();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Bitget API error: code=40009 msg=sign");
}

}  // namespace
