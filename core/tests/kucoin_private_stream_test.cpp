#include "kucoin/private_stream.hpp"

#include "base/log.hpp"
#include "kucoin_test_support.hpp"
#include "state/account_state.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using kucoin_test::contract_reply;
using kucoin_test::kNow;
using kucoin_test::KucoinVenueTest;
using testkit::Reply;
using tolvek::AccountWsFlags;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::PositionEntry;
using tolvek::Shared;
using tolvek::log::Level;

const std::string kAccount = "acc-1";
constexpr std::uint64_t kNowMs = kNow;

std::string position_frame(std::string_view data) {
    return fmt::format(R"({{"userId":"5cd3f1a7b7ebc19ae9558591","topic":"/contract/positionAll",)"
                       R"("subject":"position.change","data":{}}})",
                       data);
}

std::string wallet_frame(std::string_view data) {
    return fmt::format(R"({{"userId":"xbc453tg732eba53a88ggyt8c","topic":"/contractAccount/wallet",)"
                       R"("subject":"availableBalance.change","data":{}}})",
                       data);
}

PositionEntry entry(std::string symbol, std::string side, double size) {
    return PositionEntry{std::move(symbol), std::move(side), "isolated", size, 0, 0, 0, 0, 0, 1};
}

struct Fixture {
    Fixture() {
        auto g = state.lock();
        tolvek::live_positions(*g, kAccount) = {entry("XBTUSDTM", "long", 9), entry("ETHUSDTM", "short", 1),
                                                entry("XBTUSDTM", "short", 8)};
        tolvek::live_balances(*g, kAccount) = {BalanceEntry{"USDT", 50, 40, 3}};
    }
    std::vector<PositionEntry> positions() { return state.lock()->positions[kAccount]; }
    std::vector<BalanceEntry> balances() { return state.lock()->balances[kAccount]; }
    AccountWsFlags flags() { return state.lock()->from_ws[kAccount]; }

    testkit::TestClock clock{kNow};
    Shared<EngineState> state;
    tolvek::KucoinPrivateHandler handler;
    tolvek::log::Capture capture;
};

TEST(KucoinPrivateHandler, APositionChangeReplacesTheFirstEntryOfItsSymbolInPlace) {
    Fixture f;
    const auto need = f.handler.handle_text(
        position_frame(R"({"realisedGrossPnl":0,"symbol":"XBTUSDTM","crossMode":true,"liquidationPrice":1000000.0,)"
                       R"("currentQty":3,"multiplier":0.01,"avgEntryPrice":35000.5,"unrealisedPnl":-1.5,)"
                       R"("realisedPnl":0.25,"realLeverage":4.95,"currentTimestamp":1558506060394})"),
        kAccount, f.state);
    EXPECT_FALSE(need);
    const std::vector<PositionEntry> expected = {
        {"XBTUSDTM", "long", "crossed", 0.03, 35000.5, -1.5, 0.25, 4.95, 1000000.0, kNowMs},
        entry("ETHUSDTM", "short", 1),
        entry("XBTUSDTM", "short", 8)};
    EXPECT_EQ(f.positions(), expected);
    EXPECT_TRUE(f.flags().pos_from_ws);
    EXPECT_FALSE(f.flags().bal_from_ws);
    EXPECT_TRUE(f.capture.contains(Level::info, "KuCoin private WS position change (account acc-1)"));
    EXPECT_EQ(f.handler.cached_multipliers(), 0u);  // a multiplier from the message is not cached

    f.handler.handle_text(position_frame(R"({"symbol":"SOLUSDTM","currentQty":-3,"multiplier":0.01,)"
                                         R"("crossMode":"true","avgEntryPrice":"20"})"),
                          kAccount, f.state);
    EXPECT_EQ(f.positions().back(), (PositionEntry{"SOLUSDTM", "short", "isolated", 0.03, 0, 0, 0, 0, 0, kNowMs}));
}

TEST(KucoinPrivateHandler, AClosedPositionRemovesItsSymbolWithoutAMultiplier) {
    for (const char* qty : {"0", R"("3")", "1e-13"}) {
        Fixture f;
        const auto need = f.handler.handle_text(
            position_frame(fmt::format(R"({{"symbol":"XBTUSDTM","currentQty":{}}})", qty)), kAccount, f.state);
        EXPECT_FALSE(need) << qty;
        EXPECT_EQ(f.positions(), (std::vector<PositionEntry>{entry("ETHUSDTM", "short", 1)})) << qty;
        EXPECT_TRUE(f.flags().pos_from_ws) << qty;
        EXPECT_TRUE(f.capture.contains("KuCoin private WS position change (account acc-1)")) << qty;
    }
}

TEST(KucoinPrivateHandler, AMissingMultiplierIsAskedForOncePerSymbolAndConnection) {
    Fixture f;
    const std::string change = position_frame(R"({"symbol":"ADAUSDTM","currentQty":5})");
    auto need = f.handler.handle_text(change, kAccount, f.state);
    ASSERT_EQ(need, "ADAUSDTM");
    EXPECT_EQ(f.positions().size(), 3u);  // nothing written while it waits
    EXPECT_FALSE(f.flags().pos_from_ws);
    f.handler.resolve_pending(10, kAccount, f.state);
    EXPECT_EQ(f.positions().back(), (PositionEntry{"ADAUSDTM", "long", "isolated", 50, 0, 0, 0, 0, 0, kNowMs}));
    EXPECT_EQ(f.handler.cached_multipliers(), 1u);

    EXPECT_FALSE(f.handler.handle_text(position_frame(R"({"symbol":"ADAUSDTM","currentQty":-2})"), kAccount, f.state));
    EXPECT_EQ(f.positions().back().size, 20);
    EXPECT_EQ(f.positions().size(), 4u);

    f.handler.reset_connection();
    EXPECT_EQ(f.handler.cached_multipliers(), 0u);
    EXPECT_EQ(f.handler.handle_text(change, kAccount, f.state), "ADAUSDTM");

    // A failed read skips the change with a warning and caches nothing.
    f.handler.drop_pending(kAccount, "KuCoin: multiplier unknown for ADAUSDTM: x");
    EXPECT_TRUE(f.capture.contains(
        Level::warn,
        "KuCoin private WS: position change skipped (account acc-1): KuCoin: multiplier unknown for ADAUSDTM: x"));
    EXPECT_EQ(f.positions().back().size, 20);
    EXPECT_EQ(f.handler.cached_multipliers(), 0u);
    // Nothing waits any more: a resolve without a waiting change writes nothing.
    f.handler.resolve_pending(1, kAccount, f.state);
    EXPECT_EQ(f.positions().back().size, 20);
}

struct BalanceCase {
    const char* name;
    std::string data;
    std::vector<BalanceEntry> expected;
};

TEST(KucoinPrivateHandler, ABalanceChangeUpdatesItsCurrencyAndKeepsTheUnrealisedProfit) {
    const std::vector<BalanceCase> cases = {
        {"text and number",
         R"({"availableBalance":"100.5","holdBalance":20,"currency":"USDT","timestamp":1})",
         {{"USDT", 120.5, 100.5, 3}}},
        {"currency absent", R"({"availableBalance":5,"holdBalance":"1"})", {{"USDT", 6, 5, 3}}},
        {"another currency",
         R"({"availableBalance":1,"holdBalance":0,"currency":"XBT"})",
         {{"USDT", 50, 40, 3}, {"XBT", 1, 1, 0}}},
        {"all zero", R"({"availableBalance":0,"holdBalance":0,"currency":"USDT"})", {{"USDT", 0, 0, 3}}},
        {"unreadable text", R"({"availableBalance":"abc","holdBalance":2})", {{"USDT", 2, 0, 3}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_FALSE(f.handler.handle_text(wallet_frame(c.data), kAccount, f.state));
        EXPECT_EQ(f.balances(), c.expected) << c.name;
        EXPECT_TRUE(f.flags().bal_from_ws) << c.name;
        EXPECT_FALSE(f.flags().pos_from_ws) << c.name;
        EXPECT_TRUE(f.capture.contains(Level::info, "KuCoin private WS balance change (account acc-1)")) << c.name;
    }
}

TEST(KucoinPrivateHandler, OtherMessagesChangeAndLogNothing) {
    const std::vector<std::string> frames = {
        R"({"id":"hQvf8jkno","type":"welcome"})",
        R"({"id":"1","type":"ack"})",
        R"({"id":"3","type":"pong","timestamp":1})",
        R"({"topic":"/contract/positionAll","subject":"position.settlement","data":{"symbol":"XBTUSDTM","currentQty":0}})",
        R"({"topic":"/contractAccount/wallet","subject":"orderMargin.change","data":{"availableBalance":1}})",
        R"({"topic":"/contract/position:XBTUSDTM","subject":"position.change","data":{"currentQty":0}})",
        R"({"topic":"/contract/positionAll","subject":"position.change","data":{"symbol":"XBTUSDTM")",
    };
    for (const auto& text : frames) {
        Fixture f;
        const auto positions = f.positions();
        const auto balances = f.balances();
        EXPECT_FALSE(f.handler.handle_text(text, kAccount, f.state)) << text;
        EXPECT_EQ(f.positions(), positions) << text;
        EXPECT_EQ(f.balances(), balances) << text;
        EXPECT_EQ(f.flags(), AccountWsFlags{}) << text;
        EXPECT_TRUE(f.capture.records().empty()) << text;
    }
}

using KucoinPrivateFrameTest = KucoinVenueTest;

TEST_F(KucoinPrivateFrameTest, TheContractIsReadOnceAndAFailedReadSkipsTheChange) {
    Shared<EngineState> state;
    tolvek::KucoinPrivateHandler handler;
    tolvek::log::Capture capture;
    venue.on("GET", "/api/v1/contracts/XBTUSDTM", contract_reply({{"multiplier", 0.001}}));
    const std::string first = position_frame(R"({"symbol":"XBTUSDTM","currentQty":3})");
    const std::string second = position_frame(R"({"symbol":"XBTUSDTM","currentQty":4})");

    run(tolvek::apply_kucoin_private_frame(client, handler, first, kAccount, state));
    run(tolvek::apply_kucoin_private_frame(client, handler, second, kAccount, state));
    EXPECT_EQ(venue.requests("/api/v1/contracts/XBTUSDTM").size(), 1u);
    EXPECT_EQ(state.lock()->positions[kAccount],
              (std::vector<PositionEntry>{{"XBTUSDTM", "long", "isolated", 0.004, 0, 0, 0, 0, 0, kNowMs}}));

    // A new connection reads it again; an answer without a multiplier leaves the position as it was.
    handler.reset_connection();
    venue.on("GET", "/api/v1/contracts/XBTUSDTM", contract_reply({{"tickSize", 1}}));
    run(tolvek::apply_kucoin_private_frame(client, handler, first, kAccount, state));
    EXPECT_EQ(venue.requests("/api/v1/contracts/XBTUSDTM").size(), 2u);
    EXPECT_EQ(state.lock()->positions[kAccount].at(0).size, 0.004);
    EXPECT_TRUE(capture.contains(Level::warn,
                                 "KuCoin private WS: position change skipped (account acc-1): KuCoin: multiplier "
                                 "unknown for XBTUSDTM: the contract answer carries no usable multiplier"));
    EXPECT_EQ(handler.cached_multipliers(), 0u);
}

}  // namespace
