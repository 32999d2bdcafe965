#include "bitget/private_stream.hpp"

#include "stream_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

namespace {

using stream_test::make_state;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
const std::string kAccount = "acc-1";

TEST(BitgetLogin, SignsSecondsWithTheVerifyPathAndSortsTheFrameKeys) {
    auto at = tolvek::bitget_ws_login_sign_at("test-secret", "1700000000");
    ASSERT_TRUE(at) << at.error();
    // Base64 HMAC-SHA256 of "1700000000GET/user/verify" under "test-secret".
    EXPECT_EQ(*at, (tolvek::BitgetLoginSign{"1700000000", "QKXMEacdjBcrVZaxWVJypn62KNrQGzBErbiQtYn6KO8="}));

    testkit::TestClock clock(kNow + 999);  // whole seconds: the milliseconds are cut, not rounded
    auto now = tolvek::bitget_ws_login_sign("test-secret");
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(*now, *at);
    EXPECT_EQ(tolvek::bitget_login_frame("key", "pass", *now),
              R"({"args":[{"apiKey":"key","passphrase":"pass","sign":"QKXMEacdjBcrVZaxWVJypn62KNrQGzBErbiQtYn6KO8=",)"
              R"("timestamp":"1700000000"}],"op":"login"})");

    clock.set(-5000);
    EXPECT_FALSE(tolvek::bitget_ws_login_sign("test-secret"));
}

TEST(BitgetLogin, SubscriptionFrameNamesAccountAndPositions) {
    EXPECT_EQ(tolvek::bitget_private_subscribe_frame(),
              R"({"args":[{"channel":"account","coin":"default","instType":"USDT-FUTURES"},)"
              R"({"channel":"positions","instId":"default","instType":"USDT-FUTURES"}],"op":"subscribe"})");
}

TEST(BitgetLogin, AnErrorEventOrANonZeroCodeRefusesTheLogin) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({"event":"login","code":0})", false},
        {R"({"event":"login","code":"0","msg":""})", false},
        {R"({"event":"login"})", false},
        {"pong", false},
        {R"([1,2])", false},
        {R"({"event":"error","code":0,"msg":"?"})", true},
        {R"({"event":"error"})", true},
        {R"({"event":"login","code":30005,"msg":"sign error"})", true},
        {R"({"event":"login","code":"30012"})", true},
        {R"({"event":"login","code":null})", true},
    };
    for (const auto& [answer, refused] : cases) {
        EXPECT_EQ(tolvek::bitget_login_refused(answer), refused) << answer;
        auto checked = tolvek::check_bitget_login_answer(answer);
        EXPECT_EQ(checked.has_value(), !refused) << answer;
        if (!checked) {
            EXPECT_EQ(checked.error(), std::string("Bitget private WS login failed: ") + answer);
        }
    }
}

PositionEntry position(std::string symbol, std::string side, double size) {
    return PositionEntry{std::move(symbol), std::move(side), "crossed", size, 0, 0, 0, 0, 0, 0};
}

TEST(BitgetStreamPositionMerge, ReplacesByteEqualSymbolAndSideAndDropsDust) {
    std::vector<PositionEntry> list = {position("BTCUSDT", "long", 1), position("BTCUSDT", "short", 2),
                                       position("ETHUSDT", "long", 3)};
    tolvek::merge_bitget_stream_position(list, position("BTCUSDT", "short", 0));  // closes that one only
    tolvek::merge_bitget_stream_position(list, position("SOLUSDT", "long", 0));   // nothing to add
    tolvek::merge_bitget_stream_position(list, position("XRPUSDT", "long", 1e-13));
    tolvek::merge_bitget_stream_position(list, position("DOGEUSDT", "short", -0.5));  // sizes count by magnitude
    tolvek::merge_bitget_stream_position(list, position("ETHUSDT", "long", 4));
    tolvek::merge_bitget_stream_position(list, position("ETHUSDT", "", 5));
    const std::vector<PositionEntry> expected = {position("BTCUSDT", "long", 1), position("ETHUSDT", "long", 4),
                                                 position("DOGEUSDT", "short", -0.5), position("ETHUSDT", "", 5)};
    EXPECT_EQ(list, expected);
}

class BitgetPrivatePush : public testing::Test {
protected:
    void handle(const std::string& frame) { handler.handle_text(frame, kAccount, *state); }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    tolvek::AccountWsFlags flags() { return state->lock()->from_ws[kAccount]; }

    testkit::TestClock clock{kNow};
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    tolvek::BitgetPrivateHandler handler;
};

TEST_F(BitgetPrivatePush, AccountPushesMergeByCurrencyAndNeverDrop) {
    state->lock()->balances[kAccount] = {{"BTC", 1, 1, 0}};
    handle(R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"account","coin":"default"},"data":[
        {"marginCoin":"USDT","frozen":"0","available":"90","equity":"100","usdtEquity":"100","unrealizedPL":"-1.5"},
        {"marginCoin":"ZERO","equity":"0","available":"0"},
        {"marginCoin":"NUM","equity":12.5,"available":"1"}],"ts":1})");
    handle(R"({"action":"update","arg":{"instType":"USDT-FUTURES","channel":"account","coin":"default"},"data":[
        {"marginCoin":"USDT","available":"80","equity":"95"}]})");
    const std::vector<BalanceEntry> expected = {
        {"BTC", 1, 1, 0}, {"USDT", 95, 80, 0}, {"ZERO", 0, 0, 0}, {"NUM", 0, 1, 0}};
    EXPECT_EQ(balances(), expected);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
}

TEST_F(BitgetPrivatePush, PositionPushesMapTheClassicFieldsAndATotalOfZeroCloses) {
    handle(R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"positions","instId":"default"},"data":[
        {"instId":"BTCUSDT","holdSide":"long","marginMode":"isolated","total":"0.5","openPriceAvg":"65000",
         "unrealizedPL":"10","achievedProfits":"-2","leverage":"10","liquidationPrice":"59000"},
        {"instId":"BTCUSDT","holdSide":"short","total":"1"},
        {"instId":"ETHUSDT","holdSide":"long","total":"0"}]})");
    const std::vector<PositionEntry> expected = {
        {"BTCUSDT", "long", "isolated", 0.5, 65000, 10, -2, 10, 59000, kNowMs},
        {"BTCUSDT", "short", "crossed", 1, 0, 0, 0, 0, 0, kNowMs},
    };
    EXPECT_EQ(positions(), expected);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{false, true}));

    handle(
        R"({"action":"update","arg":{"channel":"positions"},"data":[{"instId":"BTCUSDT","holdSide":"long","total":"0"}]})");
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{expected[1]}));
}

TEST_F(BitgetPrivatePush, AnEmptyPushStillMarksTheStreamAndOtherMessagesChangeNothing) {
    handle(R"({"action":"snapshot","arg":{"channel":"account"},"data":[]})");
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
    EXPECT_TRUE(state->lock()->balances.contains(kAccount));

    tolvek::EngineState before = *state->lock();
    for (const char* other : {"pong", R"({"event":"subscribe","arg":{"channel":"positions"}})",
                              R"({"arg":{"channel":"positions"},"data":{"instId":"BTCUSDT","total":"1"}})",
                              R"({"arg":{"channel":"orders"},"data":[{"instId":"BTCUSDT","total":"1"}]})",
                              R"({"arg":{"channel":"positions"},"data":[{"instId":"BTCUSDT","total":"1")"})
        handle(other);
    EXPECT_EQ(*state->lock(), before);
}

}  // namespace
