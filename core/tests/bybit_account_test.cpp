#include "bybit/account.hpp"
#include "bybit/rest.hpp"

#include "bybit_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using bybit_test::BybitVenueTest;
using bybit_test::kKey;
using bybit_test::kNow;
using bybit_test::kSecret;
using nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

TEST(BybitBalances, CoinsOfEveryAccountWithDustAndAvailableRules) {
    const json answer = json::parse(R"({"retCode":0,"result":{"list":[
        {"accountType":"UNIFIED","coin":[
            {"coin":"USDT","equity":"100.5","availableToWithdraw":"","walletBalance":"12.5","unrealisedPnl":"-1.25"},
            {"coin":"BTC","equity":"0","availableToWithdraw":"1"},
            {"coin":"ETH","equity":"0.0000000000001"},
            {"coin":"SOL","equity":"-0.5","availableToWithdraw":"3","walletBalance":"99"},
            {"coin":"XRP","equity":7,"availableToWithdraw":"7"},
            {"coin":"DOGE","equity":"0.000000000001","availableToWithdraw":"x","walletBalance":"y"}
        ]},
        {"accountType":"OTHER","coin":"none"},
        {"coin":[{"coin":"USDC","equity":"2e1","walletBalance":"20"}]}
    ]}})");
    const std::vector<BalanceEntry> expected = {
        {"USDT", 100.5, 12.5, -1.25},
        {"SOL", -0.5, 3.0, 0.0},
        {"DOGE", 1e-12, 0.0, 0.0},
        {"USDC", 20.0, 20.0, 0.0},
    };
    EXPECT_EQ(tolvek::parse_bybit_balances(answer), expected);
    EXPECT_TRUE(tolvek::parse_bybit_balances(json::parse(R"({"result":{"list":{}}})")).empty());
    EXPECT_TRUE(tolvek::parse_bybit_balances(json::parse(R"({"retCode":0})")).empty());
}

TEST(BybitPositions, FieldsSidesMarginModesAndTheCursor) {
    testkit::TestClock clock(kNow);
    const json answer = json::parse(R"({"retCode":0,"result":{"nextPageCursor":"abc%3D%3D","list":[
        {"symbol":"BTCUSDT","side":"Sell","size":"2","avgPrice":"65000.5","unrealisedPnl":"-3","curRealisedPnl":"1.5",
         "leverage":"5","liqPrice":"","tradeMode":0},
        {"symbol":"ETHUSDT","side":"Buy","size":"0"},
        {"symbol":"SOLUSDT","side":"Buy","size":"1.5","liqPrice":"90","tradeMode":1},
        {"symbol":"XRPUSDT","side":"","size":"10","tradeMode":"0"},
        {"symbol":"ADAUSDT","side":"None","size":"-4","tradeMode":0.0}
    ]}})");
    const auto page = tolvek::parse_bybit_position_page(answer);
    EXPECT_EQ(page.next_cursor, "abc%3D%3D");
    const auto now = static_cast<std::uint64_t>(kNow);
    const std::vector<PositionEntry> expected = {
        {"BTCUSDT", "short", "crossed", 2.0, 65000.5, -3.0, 1.5, 5.0, 0.0, now},
        {"SOLUSDT", "long", "isolated", 1.5, 0.0, 0.0, 0.0, 0.0, 90.0, now},
        {"XRPUSDT", "", "isolated", 10.0, 0.0, 0.0, 0.0, 0.0, 0.0, now},
        {"ADAUSDT", "None", "isolated", -4.0, 0.0, 0.0, 0.0, 0.0, 0.0, now},
    };
    EXPECT_EQ(page.positions, expected);

    const auto last = tolvek::parse_bybit_position_page(json::parse(R"({"result":{"nextPageCursor":"","list":[]}})"));
    EXPECT_TRUE(last.positions.empty());
    EXPECT_TRUE(last.next_cursor.empty());
}

TEST(BybitPositions, QueryAsksForFullPagesAndCarriesTheCursorVerbatim) {
    EXPECT_EQ(tolvek::bybit_position_list_query(""), "category=linear&settleCoin=USDT&limit=200");
    EXPECT_EQ(tolvek::bybit_position_list_query("1%3A2%2C3"),
              "category=linear&settleCoin=USDT&limit=200&cursor=1%3A2%2C3");
}

std::string position_json(int n) {
    return fmt::format(R"({{"symbol":"C{}USDT","side":"Buy","size":"{}","tradeMode":0}})", n, n + 1);
}

// Page of positions [from, to) with the given next cursor.
std::string position_page(int from, int to, const std::string& cursor) {
    std::string list;
    for (int i = from; i < to; ++i) list += (i > from ? "," : "") + position_json(i);
    return fmt::format(R"({{"retCode":0,"retMsg":"OK","result":{{"list":[{}],"nextPageCursor":"{}"}}}})", list, cursor);
}

const char* kWallet =
    R"({"retCode":0,"result":{"list":[{"coin":[{"coin":"USDT","equity":"10","walletBalance":"9"}]}]}})";

using BybitSnapshotTest = BybitVenueTest;

TEST_F(BybitSnapshotTest, FollowsEveryPageSoNoPositionIsLost) {
    venue.on("GET", "/v5/account/wallet-balance", Reply::json(kWallet));
    venue.on("GET", "/v5/position/list", [](const RecordedRequest& r) {
        if (r.query.ends_with("&cursor=p%3A2")) return Reply::json(position_page(20, 40, "p%3A3"));
        if (r.query.ends_with("&cursor=p%3A3")) return Reply::json(position_page(40, 45, ""));
        return Reply::json(position_page(0, 20, "p%3A2"));
    });

    auto snapshot = run(tolvek::fetch_bybit_positions(client, kKey, kSecret));
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_EQ(snapshot->positions.size(), 45u);
    for (int i = 0; i < 45; ++i) {
        EXPECT_EQ(snapshot->positions[i].symbol, fmt::format("C{}USDT", i));
        EXPECT_EQ(snapshot->positions[i].size, i + 1);
    }
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"USDT", 10.0, 9.0, 0.0}}));

    const auto wallet = venue.requests("/v5/account/wallet-balance");
    ASSERT_EQ(wallet.size(), 1u);
    EXPECT_EQ(wallet[0].query, "accountType=UNIFIED");

    const auto pages = venue.requests("/v5/position/list");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].query, "category=linear&settleCoin=USDT&limit=200");
    EXPECT_EQ(pages[1].query, "category=linear&settleCoin=USDT&limit=200&cursor=p%3A2");
    EXPECT_EQ(pages[2].query, "category=linear&settleCoin=USDT&limit=200&cursor=p%3A3");
    // Each page is signed over the query exactly as it arrived.
    for (const auto& page : pages) {
        auto expected = tolvek::bybit_sign(kSecret, fmt::format("{}{}5000{}", kNow, kKey, page.query));
        ASSERT_TRUE(expected);
        EXPECT_EQ(page.headers.get("X-BAPI-SIGN"), *expected) << page.query;
    }
}

TEST_F(BybitSnapshotTest, ACursorHandedBackUnchangedEndsTheRead) {
    venue.on("GET", "/v5/account/wallet-balance", Reply::json(kWallet));
    venue.on("GET", "/v5/position/list", [](const RecordedRequest& r) {
        if (r.query.ends_with("&cursor=same")) return Reply::json(position_page(1, 2, "same"));
        return Reply::json(position_page(0, 1, "same"));
    });
    auto snapshot = run(tolvek::fetch_bybit_positions(client, kKey, kSecret));
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->positions.size(), 2u);
    EXPECT_EQ(venue.requests("/v5/position/list").size(), 2u);
}

struct FailureCase {
    std::string wallet;
    std::string positions;
    std::string error;
};

TEST_F(BybitSnapshotTest, BothReadsAreSentAndTheBalanceErrorWins) {
    const char* refused_wallet = R"({"retCode":10003,"retMsg":"bad key"})";
    const char* refused_positions = R"({"retCode":10001,"retMsg":"params"})";
    const std::vector<FailureCase> cases = {
        {kWallet, refused_positions, "Bybit API error: retCode=10001 retMsg=params"},
        {refused_wallet, position_page(0, 3, ""), "Bybit API error: retCode=10003 retMsg=bad key"},
        {refused_wallet, refused_positions, "Bybit API error: retCode=10003 retMsg=bad key"},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", "/v5/account/wallet-balance", Reply::json(c.wallet));
        venue.on("GET", "/v5/position/list", Reply::json(c.positions));
        auto snapshot = run(tolvek::fetch_bybit_positions(client, kKey, kSecret));
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error(), c.error);
        EXPECT_EQ(venue.requests("/v5/account/wallet-balance").size(), 1u);
        EXPECT_EQ(venue.requests("/v5/position/list").size(), 1u);
    }
}

TEST_F(BybitSnapshotTest, AFailedLaterPageFailsThePositionList) {
    venue.on("GET", "/v5/position/list", [](const RecordedRequest& r) {
        if (r.query.ends_with("&cursor=next")) return Reply::text("<html>bad gateway</html>", 502);
        return Reply::json(position_page(0, 20, "next"));
    });
    auto positions = run(tolvek::fetch_bybit_position_list(client, kKey, kSecret));
    ASSERT_FALSE(positions);
    EXPECT_TRUE(positions.error().starts_with("error decoding response body: ")) << positions.error();
}

}  // namespace
