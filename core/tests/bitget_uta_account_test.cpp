#include "bitget_uta/account.hpp"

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
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);

TEST(BitgetUtaBalances, UnrealizedGoesToTheFirstUsdtBalanceOnly) {
    const json answer = json::parse(envelope(json::parse(R"({"unrealisedPnl":"3.25","assets":[
        {"coin":"BTC","equity":"0.5","available":"0.4"},
        {"coin":"USDT","equity":"100","available":"80"},
        {"coin":"DUST","equity":"0.0000000000001","available":"0"},
        {"coin":"USDT","equity":"5","available":"5"},
        {"coin":"usdt","equity":"1"}
    ]})")));
    const std::vector<BalanceEntry> expected = {
        {"BTC", 0.5, 0.4, 0}, {"USDT", 100, 80, 3.25}, {"USDT", 5, 5, 0}, {"usdt", 1, 0, 0}};
    EXPECT_EQ(tolvek::parse_bitget_uta_balances(answer), expected);

    const json no_usdt =
        json::parse(envelope(json::parse(R"({"unrealisedPnl":"3","assets":[{"coin":"BTC","equity":"1"}]})")));
    EXPECT_EQ(tolvek::parse_bitget_uta_balances(no_usdt), (std::vector<BalanceEntry>{{"BTC", 1, 0, 0}}));
    EXPECT_TRUE(tolvek::parse_bitget_uta_balances(json::parse(R"({"code":"00000","data":[]})")).empty());
}

TEST(BitgetUtaPositions, RealizedIsTheSumOfFourFieldsAndLiquidationPrefersLiquidationPrice) {
    testkit::TestClock clock(kNow);
    const json answer = json::parse(envelope(json::parse(R"({"list":[
        {"symbol":"BTCUSDT","posSide":"long","marginMode":"isolated","total":"0.2","avgPrice":"65000",
         "unrealisedPnl":"4","curRealisedPnl":"1.5","totalFunding":"-0.2","openFeeTotal":"-0.1",
         "leverage":"5","liquidationPrice":"52000","liqPrice":"1"},
        {"symbol":"ETHUSDT","posSide":"short","total":"1","liqPrice":"4000","liquidationPrice":3900},
        {"symbol":"SOLUSDT","posSide":"long","total":"0"}
    ]})")));
    const auto positions = tolvek::parse_bitget_uta_positions(answer);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_NEAR(positions[0].realized_pnl, 1.2, 1e-12);
    PositionEntry first = positions[0];
    first.realized_pnl = 0;
    EXPECT_EQ(first, (PositionEntry{"BTCUSDT", "long", "isolated", 0.2, 65000, 4, 0, 5, 52000, kNowMs}));
    EXPECT_EQ(positions[1], (PositionEntry{"ETHUSDT", "short", "crossed", 1, 0, 0, 0, 0, 4000, kNowMs}));
}

class BitgetUtaSnapshot : public BitgetVenueTest {
protected:
    void SetUp() override {
        venue.on("GET", "/api/v3/account/assets",
                 Reply::json(envelope(json{{"unrealisedPnl", "1"},
                                           {"assets", json::array({json{{"coin", "USDT"}, {"equity", "10"}}})}})));
    }
    // Each category answers with one position named after it, unless a test scripts otherwise.
    void positions(std::function<Reply(const std::string& category)> answer) {
        venue.on("GET", "/api/v3/position/current-position", [answer](const RecordedRequest& r) {
            const std::string category = r.query.substr(r.query.find('=') + 1);
            return answer(category);
        });
    }
    static Reply named(const std::string& category) {
        return Reply::json(
            envelope(json{{"list", json::array({json{{"symbol", category}, {"posSide", "long"}, {"total", "1"}}})}}));
    }
    std::vector<std::string> symbols(const tolvek::AccountSnapshot& snapshot) {
        std::vector<std::string> out;
        for (const auto& p : snapshot.positions) out.push_back(p.symbol);
        return out;
    }
    std::expected<tolvek::AccountSnapshot, std::string> fetch(tolvek::net::HttpClient with) {
        return run(tolvek::fetch_bitget_uta_positions(with, kKey, kSecret, kPassphrase));
    }
};

TEST_F(BitgetUtaSnapshot, ReadsTheThreeCategoriesInOrder) {
    positions(named);
    auto snapshot = fetch(client);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->balances, (std::vector<BalanceEntry>{{"USDT", 10, 0, 1}}));
    EXPECT_EQ(symbols(*snapshot), (std::vector<std::string>{"USDT-FUTURES", "USDC-FUTURES", "COIN-FUTURES"}));
    std::vector<std::string> queries;
    for (const auto& r : venue.requests("/api/v3/position/current-position")) queries.push_back(r.query);
    EXPECT_EQ(queries,
              (std::vector<std::string>{"category=USDT-FUTURES", "category=USDC-FUTURES", "category=COIN-FUTURES"}));
}

TEST_F(BitgetUtaSnapshot, ACategoryRefusedWithACodeIsSkippedWithTheDebugLine) {
    tolvek::log::Capture capture;
    positions([](const std::string& category) {
        if (category == "USDC-FUTURES") return Reply::json(R"({"code":"40054","msg":"not open"})");
        return named(category);
    });
    auto snapshot = fetch(client);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(symbols(*snapshot), (std::vector<std::string>{"USDT-FUTURES", "COIN-FUTURES"}));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::debug,
                                 "UTA positions USDC-FUTURES skipped: Bitget API error: code=40054 msg=not open"));
}

TEST_F(BitgetUtaSnapshot, ALostOrUnreadableCategoryFailsTheSnapshot) {
    positions([](const std::string& category) {
        if (category == "USDC-FUTURES") return Reply::no_answer();
        return named(category);
    });
    auto lost = fetch(bitget_test::impatient_client());
    EXPECT_FALSE(lost) << "a category that timed out must not read as no positions";

    positions([](const std::string& category) {
        if (category == "COIN-FUTURES") return Reply::text("<html>busy</html>", 503);
        return named(category);
    });
    auto html = fetch(client);
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("error decoding response body: ")) << html.error();
}

TEST_F(BitgetUtaSnapshot, AFailedAssetReadFailsTheSnapshotWithItsError) {
    positions(named);
    venue.on("GET", "/api/v3/account/assets", Reply::json(R"({"code":"40009","msg":"sign"})", 400));
    auto snapshot = fetch(client);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), "Bitget API error: code=40009 msg=sign");
}

}  // namespace
