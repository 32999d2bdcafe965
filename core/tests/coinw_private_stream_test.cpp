#include "coinw/private_stream.hpp"

#include "coinw/ws_protocol.hpp"
#include "state/account_state.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

namespace {

using stream_test::make_state;
using tolvek::BalanceEntry;
using tolvek::CoinwLoginVerdict;
using tolvek::PositionEntry;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kAccount = "a1";

TEST(CoinwPrivateFrames, LoginSubscriptionsAndPing) {
    EXPECT_EQ(tolvek::coinw_ws_login_message("k", "s"),
              R"({"event":"login","params":{"api_key":"k","passphrase":"s"}})");
    const std::array<std::string, 2> subscriptions = {
        R"({"event":"sub","params":{"biz":"futures","type":"assets"}})",
        R"({"event":"sub","params":{"biz":"futures","type":"position"}})"};
    EXPECT_EQ(tolvek::coinw_private_subscribe_frames(), subscriptions);
}

TEST(CoinwLoginAnswer, OnlyALoginAnswerDecidesAndARefusalHidesTheKeys) {
    const std::string key = "my-api-key";
    const std::string secret = "s3cr/et\"x";
    struct Case {
        std::string text;
        CoinwLoginVerdict verdict;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"channel":"login","data":{"result":true}})", CoinwLoginVerdict::Accept, ""},
        {R"({"data":{"result":true},"channel":"login","type":"login"})", CoinwLoginVerdict::Accept, ""},
        {R"({"channel":"push","data":{"result":true}})", CoinwLoginVerdict::Ignore, ""},
        {R"({"event":"pong"})", CoinwLoginVerdict::Ignore, ""},
        {"not json", CoinwLoginVerdict::Ignore, ""},
        {R"({"channel":"login","data":{"result":"true"}})", CoinwLoginVerdict::Refuse,
         R"(CoinW private WS login failed: {"channel":"login","data":{"result":"true"}})"},
        {R"({"channel":"login","data":{"result":false,"msg":"bad key my-api-key / s3cr/et\"x"}})",
         CoinwLoginVerdict::Refuse,
         R"(CoinW private WS login failed: {"channel":"login","data":{"result":false,"msg":"bad key *** / ***"}})"},
        {R"({"channel":"login","params":{"api_key":"my-api-key","passphrase":"s3cr/et\"x"}})",
         CoinwLoginVerdict::Refuse,
         R"(CoinW private WS login failed: {"channel":"login","params":{"api_key":"***","passphrase":"***"}})"},
    };
    for (const auto& c : cases) {
        const auto answer = tolvek::check_coinw_login_answer(c.text, key, secret);
        EXPECT_EQ(answer.verdict, c.verdict) << c.text;
        EXPECT_EQ(answer.error, c.error) << c.text;
    }
    // A secret that holds the key is masked whole.
    EXPECT_EQ(tolvek::coinw_mask_secrets("x abc-key-long y", "key", "abc-key-long"), "x *** y");
    EXPECT_EQ(tolvek::coinw_mask_secrets("nothing", "", ""), "nothing");
}

class CoinwPrivateHandlerTest : public ::testing::Test {
protected:
    void handle(std::string_view text) { handler.handle_text(text, kAccount, *state); }
    std::vector<BalanceEntry> balances() { return tolvek::live_balances(*state->lock(), kAccount); }
    std::vector<PositionEntry> positions() { return tolvek::live_positions(*state->lock(), kAccount); }
    tolvek::AccountWsFlags flags() {
        auto g = state->lock();
        auto it = g->from_ws.find(kAccount);
        return it == g->from_ws.end() ? tolvek::AccountWsFlags{} : it->second;
    }

    testkit::TestClock clock{kNow};
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    tolvek::CoinwPrivateHandler handler;
};

TEST_F(CoinwPrivateHandlerTest, AssetsUpdateTheirCurrenciesOnly) {
    tolvek::live_balances(*state->lock(), kAccount) = {{"BTC", 1, 1, 0}, {"USDT", 5, 5, 0}};
    handle(R"({"biz":"futures","type":"assets","channel":"push","data":[)"
           R"({"availableMargin":"120.5","available":"100","hold":"20","profitUnreal":"-0.5"},)"
           R"({"currency":"eth","availableMargin":0,"available":"2","hold":"0.5","profitUnreal":0},)"
           R"(7]})");
    const std::vector<BalanceEntry> expected = {{"BTC", 1, 1, 0}, {"USDT", 120.5, 100, -0.5}, {"ETH", 2.5, 2, 0}};
    EXPECT_EQ(balances(), expected);
    EXPECT_TRUE(flags().bal_from_ws);
    EXPECT_FALSE(flags().pos_from_ws);
}

TEST_F(CoinwPrivateHandlerTest, PushesWithoutElementsOrOfOtherKindsChangeNothing) {
    for (std::string_view text : {R"({"type":"assets","data":[]})", R"({"type":"position","data":{}})",
                                  R"({"type":"order","data":[{"currency":"USDT","available":1}]})",
                                  R"({"event":"pong","type":"assets","data":[{"available":1}]})",
                                  R"({"type":"assets","data":[{"available":1})", "pong"})
        handle(text);
    EXPECT_TRUE(balances().empty());
    EXPECT_EQ(flags(), tolvek::AccountWsFlags{});

    // Elements that are all skipped still mark the list as the stream's.
    handle(R"({"type":"position","data":[{"instrument":"BTC","direction":"both","baseSize":1}]})");
    EXPECT_TRUE(positions().empty());
    EXPECT_TRUE(flags().pos_from_ws);
}

PositionEntry stored(std::string symbol, std::string side, double size) {
    return {std::move(symbol), std::move(side), "crossed", size, 1, 0, 0, 5, 0, 1};
}

TEST_F(CoinwPrivateHandlerTest, PositionsAreStoredBySymbolAndSide) {
    tolvek::live_positions(*state->lock(), kAccount) = {stored("BTC", "long", 1), stored("ETH", "short", 2)};
    handle(R"({"data":[)"
           R"({"instrument":"btc","direction":"LONG","baseSize":"-3","openPrice":"95000","profitUnreal":"1.5",)"
           R"("netProfit":"-0.2","leverage":10,"liquidationPrice":"80000","positionModel":1,"status":"open",)"
           R"("updatedDate":1600000000000},)"
           R"({"instrument":"XRP_USDT","direction":"short","baseSize":50,"positionModel":0,)"
           R"("updatedDate":"1700000090000"},)"
           R"({"direction":"long","baseSize":1},)"
           R"({"instrument":"SOL","direction":"Both","baseSize":1})"
           R"(],"type":"position","channel":"push"})");
    const std::vector<PositionEntry> expected = {
        {"BTC", "long", "crossed", 3, 95000, 1.5, -0.2, 10, 80000, static_cast<std::uint64_t>(kNow)},
        stored("ETH", "short", 2),
        {"XRP", "short", "isolated", 50, 0, 0, 0, 0, 0, 1'700'000'090'000},
    };
    EXPECT_EQ(positions(), expected);
    EXPECT_TRUE(flags().pos_from_ws);
    EXPECT_FALSE(flags().bal_from_ws);
}

TEST_F(CoinwPrivateHandlerTest, ClosedCancelledOrEmptyPositionsRemoveThatSideOnly) {
    for (std::string_view status : {R"("status":"close")", R"("status":"CANCEL")", R"("status":1)", R"("status":2)",
                                    R"("status":"open","baseSize":0)"}) {
        tolvek::live_positions(*state->lock(), kAccount) = {stored("BTC", "long", 1), stored("BTC", "short", 2),
                                                            stored("ETH", "long", 3)};
        const std::string text =
            std::string(R"({"type":"position","data":[{"instrument":"BTC","direction":"long",)") +
            (std::string_view(status).find("baseSize") == std::string_view::npos ? std::string(R"("baseSize":1,)")
                                                                                 : std::string()) +
            std::string(status) + "}]}";
        handle(text);
        const std::vector<PositionEntry> expected = {stored("BTC", "short", 2), stored("ETH", "long", 3)};
        EXPECT_EQ(positions(), expected) << text;
    }
    // A status number other than 1 or 2 is an open position.
    handle(R"({"type":"position","data":[{"instrument":"BTC","direction":"long","baseSize":4,"status":3}]})");
    EXPECT_EQ(positions().back().size, 4);
}

}  // namespace
