#include "bitget_uta/private_stream.hpp"

#include "stream_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

namespace {

using stream_test::make_state;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
const std::string kAccount = "uta-1";

TEST(BitgetUtaPrivateFrames, SubscribesAccountAndPositionAndNamesItselfWhenRefused) {
    EXPECT_EQ(
        tolvek::bitget_uta_private_subscribe_frame(),
        R"({"args":[{"instType":"UTA","topic":"account"},{"instType":"UTA","topic":"position"}],"op":"subscribe"})");
    EXPECT_TRUE(tolvek::check_bitget_uta_login_answer(R"({"event":"login","code":"0"})"));
    auto refused = tolvek::check_bitget_uta_login_answer(R"({"event":"error","code":"30005","msg":"sign"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(Bitget UTA private WS login failed: {"event":"error","code":"30005","msg":"sign"})");
}

class BitgetUtaPush : public testing::Test {
protected:
    void handle(const std::string& frame) { handler.handle_text(frame, kAccount, *state); }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    tolvek::AccountWsFlags flags() { return state->lock()->from_ws[kAccount]; }

    testkit::TestClock clock{kNow};
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    tolvek::BitgetUtaPrivateHandler handler;
};

TEST_F(BitgetUtaPush, CoinsComeFromTheFirstElementAndZeroEquityIsNotAdded) {
    // The REST polling left an unrealized PnL on USDT; the stream writes 0 there.
    state->lock()->balances[kAccount] = {{"USDT", 50, 40, 7}, {"ETH", 1, 1, 0}};
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"account"},"data":[
        {"unrealisedPnL":"1","coin":[
            {"coin":"USDT","equity":"100","available":"90","debts":"0"},
            {"coin":"ETH","equity":"0","available":"0"},
            {"coin":"NEW0","equity":"0.0000000000001","available":"0"},
            {"coin":"BTC","equity":"0.5","available":"0.5"}]},
        {"coin":[{"coin":"SECOND","equity":"9"}]}],"ts":1})");
    const std::vector<BalanceEntry> expected = {{"USDT", 100, 90, 0}, {"ETH", 0, 0, 0}, {"BTC", 0.5, 0.5, 0}};
    EXPECT_EQ(balances(), expected);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
}

TEST_F(BitgetUtaPush, AnAccountPushWithoutCoinsStillMarksTheStream) {
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"account"},"data":[{"totalEquity":"1"}]})");
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
    EXPECT_TRUE(state->lock()->balances.contains(kAccount));
    EXPECT_TRUE(balances().empty());
}

TEST_F(BitgetUtaPush, PositionPushesMapTheUnifiedFields) {
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"position"},"data":[
        {"symbol":"BTCUSDT","posSide":"long","marginMode":"isolated","size":"0.2","avgPrice":"65000",
         "unrealisedPnl":"4","curRealisedPnl":"1.5","totalFundingFee":"-0.2","openFeeTotal":"-0.1",
         "leverage":"5","liqPrice":"","liquidationPrice":"51000"},
        {"symbol":"ETHUSDT","posSide":"short","size":"1","liquidationPrice":"25000.5"},
        {"symbol":"SOLUSDT","posSide":"short","size":"2","liqPrice":"150","liquidationPrice":"1"},
        {"symbol":"XRPUSDT","posSide":"long","size":"0"}]})");
    const auto list = positions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NEAR(list[0].realized_pnl, 1.2, 1e-12);
    PositionEntry first = list[0];
    first.realized_pnl = 0;
    // An empty liqPrice text reads 0 without looking at liquidationPrice.
    EXPECT_EQ(first, (PositionEntry{"BTCUSDT", "long", "isolated", 0.2, 65000, 4, 0, 5, 0, kNowMs}));
    EXPECT_EQ(list[1], (PositionEntry{"ETHUSDT", "short", "crossed", 1, 0, 0, 0, 0, 25000.5, kNowMs}));
    EXPECT_EQ(list[2].liquidation_price, 150);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{false, true}));
}

TEST_F(BitgetUtaPush, TheChannelNamesThePushWhenThereIsNoTopicAndTheClassicNameIsNotOurs) {
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","channel":"position"},"data":[
        {"symbol":"BTCUSDT","posSide":"long","size":"1"}]})");
    EXPECT_EQ(positions().size(), 1u);

    tolvek::EngineState before = *state->lock();
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"positions"},"data":[
        {"symbol":"ETHUSDT","posSide":"long","size":"1"}]})");
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"position"},"data":{"symbol":"ETHUSDT"}})");
    handle("pong");
    EXPECT_EQ(*state->lock(), before);
}

}  // namespace
