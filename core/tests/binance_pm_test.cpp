#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "binance_pm/account.hpp"
#include "binance_pm/user_stream.hpp"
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

constexpr const char* kAccountId = "pm-1";

// The worked example: cross margin 10 free + 2 locked, USD-M wallet 100, USD-M unrealised -5.
constexpr const char* kBalanceAnswer = R"([
  {"asset": "USDT", "crossMarginFree": "10", "crossMarginLocked": "2", "umWalletBalance": "100",
   "umUnrealizedPNL": "-5", "cmWalletBalance": "0", "cmUnrealizedPNL": "0"},
  {"asset": "BNB", "crossMarginFree": "0.5", "crossMarginLocked": "0"},
  {"asset": "ETH", "crossMarginFree": "0"},
  {"crossMarginFree": "7"},
  {"asset": "", "crossMarginFree": "7"}
])";

TEST(BinancePmBalances, WorkedExampleAndTheListRules) {
    EngineState state;
    auto list = apply_binance_pm_balance_answer(state, kAccountId, json::parse(kBalanceAnswer));
    ASSERT_TRUE(list) << list.error();
    // ETH is all zero and left out; the list is in currency order.
    const std::vector<BalanceEntry> expected = {{"BNB", 0.5, 0.5, 0.0}, {"USDT", 107.0, 10.0, -5.0}};
    EXPECT_EQ(*list, expected);
    EXPECT_EQ(state.balances.at(kAccountId), expected);
    EXPECT_EQ(state.binance_pm_balance_parts.at(kAccountId).size(), 3u);

    // The cross wallets come from the stream only and survive the next REST snapshot; an asset
    // missing from a later answer keeps its parts.
    state.binance_pm_balance_parts[kAccountId]["USDT"].um_cross_wallet = 4;
    state.binance_pm_balance_parts[kAccountId]["USDT"].cm_cross_wallet = 1;
    auto again = apply_binance_pm_balance_answer(
        state, kAccountId, json::parse(R"([{"asset":"USDT","crossMarginFree":"10","crossMarginLocked":"2",
                                             "umWalletBalance":"100","umUnrealizedPNL":"-5"}])"));
    ASSERT_TRUE(again);
    const std::vector<BalanceEntry> after = {{"BNB", 0.5, 0.5, 0.0}, {"USDT", 107.0, 15.0, -5.0}};
    EXPECT_EQ(*again, after);
}

TEST(BinancePmBalances, AnAnswerThatIsNotAnArrayChangesNothing) {
    EngineState state;
    auto r = apply_binance_pm_balance_answer(state, kAccountId, json::parse(R"({"code":0})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BinancePM: /papi/v1/balance response is not array");
    EXPECT_TRUE(state.binance_pm_balance_parts.empty());
    EXPECT_TRUE(state.balances.empty());
    EXPECT_TRUE(rebuild_binance_pm_balances(state, "nobody").empty());
    EXPECT_TRUE(state.balances.at("nobody").empty());
}

TEST(BinancePmPositions, RiskAnswerAndLeverageMap) {
    auto positions = binance_pm_positions_from_risk(json::parse(R"([
        {"symbol":"BTCUSDT","positionAmt":"-0.2","entryPrice":"60000","unRealizedProfit":"3","leverage":"10",
         "liquidationPrice":"90000","updateTime":"1700000000000"},
        {"symbol":"ETHUSDT","positionAmt":"0","leverage":"5"}
    ])"));
    ASSERT_TRUE(positions);
    const std::vector<PositionEntry> expected = {
        {"BTCUSDT", "short", "crossed", 0.2, 60000, 3, 0, 10, 90000, 1700000000000}};
    EXPECT_EQ(*positions, expected);
    auto refused = binance_pm_positions_from_risk(json::parse("{}"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "BinancePM: positionRisk response is not array");

    const std::map<std::string, double> leverages = {{"BTCUSDT", 20}};
    EXPECT_EQ(binance_leverages_from_account(json::parse(
                  R"({"positions":[{"symbol":"BTCUSDT","leverage":"10"},{"symbol":"BTCUSDT","leverage":"20"},
                                    {"symbol":"","leverage":"3"},{"symbol":"ETHUSDT","leverage":"0"}]})")),
              leverages);
}

class BinancePmLoopback : public ::testing::Test {
protected:
    void TearDown() override { net::shutdown_http_transfers(); }
    FakeVenue venue;
    net::endpoints::ScopedOverride base{kBinancePmRestEndpoint, venue.http_url()};
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
};

TEST_F(BinancePmLoopback, SnapshotWritesTheEngineStateAndReadsPositionsWithLeverage) {
    venue.on("GET", "/papi/v1/balance", Reply::json(kBalanceAnswer));
    venue.on("GET", "/papi/v1/um/positionRisk",
             Reply::json(R"([{"symbol":"BTCUSDT","positionAmt":"0.1","leverage":"10"}])"));
    venue.on("GET", "/papi/v1/um/account", Reply::json(R"({"positions":[{"symbol":"BTCUSDT","leverage":"10"}]})"));
    auto [balances, positions] =
        net::run_local(fetch_binance_pm_positions(state, kAccountId, net::HttpClient(), "k", "s"));
    ASSERT_TRUE(balances) << balances.error();
    ASSERT_TRUE(positions) << positions.error();
    EXPECT_EQ(balances->back(), (BalanceEntry{"USDT", 107.0, 10.0, -5.0}));
    EXPECT_EQ(state->lock()->balances.at(kAccountId), *balances);
    ASSERT_EQ(positions->positions.size(), 1u);
    EXPECT_EQ(positions->leverages.at("BTCUSDT"), 10);
    EXPECT_EQ(venue.requests().size(), 3u);
}

TEST_F(BinancePmLoopback, AFailedAccountReadLeavesTheLeverageMapEmpty) {
    venue.on("GET", "/papi/v1/balance", Reply::json(R"({"code":0,"msg":"odd"})"));
    venue.on("GET", "/papi/v1/um/positionRisk", Reply::json(R"([{"symbol":"BTCUSDT","positionAmt":"0.1"}])"));
    venue.on("GET", "/papi/v1/um/account", Reply::json(R"({"code":-1003,"msg":"Too many requests"})", 429));
    auto [balances, positions] =
        net::run_local(fetch_binance_pm_positions(state, kAccountId, net::HttpClient(), "k", "s"));
    ASSERT_FALSE(balances);
    EXPECT_EQ(balances.error(), "BinancePM: /papi/v1/balance response is not array");
    EXPECT_TRUE(state->lock()->binance_pm_balance_parts.empty());
    ASSERT_TRUE(positions) << positions.error();
    EXPECT_EQ(positions->positions.size(), 1u);
    EXPECT_TRUE(positions->leverages.empty());
}

TEST_F(BinancePmLoopback, SetLeverageLogsAQuestionMarkWithoutTextNotional) {
    venue.on("POST", "/papi/v1/um/leverage", Reply::json(R"({"leverage":3,"maxNotionalValue":5000})"));
    log::Capture capture;
    auto done = net::run_local(set_binance_pm_leverage(net::HttpClient(), "k", "s", "ETHUSDT", 3));
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(capture.contains(log::Level::info, "BinancePM leverage set: ETHUSDT -> 3x (maxNotionalValue=?)"));
    EXPECT_TRUE(venue.requests("/papi/v1/um/leverage").at(0).body.starts_with("symbol=ETHUSDT&leverage=3&timestamp="));
}

// ---- user stream ----

class BinancePmStream : public ::testing::Test {
protected:
    Shared<EngineState> state;
    testkit::TestClock clock{1'700'000'000'000};
    log::Capture capture;

    PmAssetBalance part(const std::string& asset) { return state.lock()->binance_pm_balance_parts[kAccountId][asset]; }
    std::vector<PositionEntry> positions() { return state.lock()->positions[kAccountId]; }
    AccountWsFlags flags() { return state.lock()->from_ws[kAccountId]; }
};

TEST(BinancePmMarginCoin, ComesFromTheTextBeforeUsdUnderscore) {
    EXPECT_EQ(binance_pm_margin_coin("BTCUSD_PERP"), "BTC");
    EXPECT_EQ(binance_pm_margin_coin("ETHUSD_240628"), "ETH");
    EXPECT_EQ(binance_pm_margin_coin("BTCUSDT"), std::nullopt);
    EXPECT_EQ(binance_pm_margin_coin("BTCUSDT_240628"), std::nullopt);
    EXPECT_EQ(binance_pm_margin_coin("ETHUSDC"), std::nullopt);
    EXPECT_EQ(binance_pm_margin_coin("USD_PERP"), std::nullopt);
}

TEST_F(BinancePmStream, CoinMUpdateWritesOnlyTheCoinMParts) {
    {
        auto g = state.lock();
        g->binance_pm_balance_parts[kAccountId]["BTC"] = PmAssetBalance{1, 1, 2, 3, 4, 5, 6, 7};
        g->positions[kAccountId] = {{"BTCUSDT", "long", "crossed", 1, 60000, 4, 0, 10, 30000, 1}};
    }
    apply_binance_pm_account_update(state, kAccountId, json::parse(R"({"e":"ACCOUNT_UPDATE","fs":"CM","a":{
        "B":[{"a":"BTC","wb":"0.9","cw":"0.8"},{"a":"","wb":"9","cw":"9"}],
        "P":[{"s":"BTCUSD_PERP","pa":"-10","ep":"61000","up":"0.01"}]}})"));

    const PmAssetBalance btc = part("BTC");
    EXPECT_EQ(btc, (PmAssetBalance{1, 1, 2, 3, 4, 0.9, 0.8, 0.01}));
    const auto list = positions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (PositionEntry{"BTCUSD_PERP", "short", "crossed", 10, 61000, 0.01, 0, 0, 0, 1'700'000'000'000}));
    EXPECT_EQ(flags(), (AccountWsFlags{true, true}));
    // BTC equity = 1 + 2 + 4 + 0.9 + 0.01; available = 1 + 3 + 0.8; unrealised = 4 + 0.01.
    const auto balances = state.lock()->balances.at(kAccountId);
    ASSERT_EQ(balances.size(), 1u);
    EXPECT_DOUBLE_EQ(balances[0].equity, 7.91);
    EXPECT_DOUBLE_EQ(balances[0].available, 4.8);
    EXPECT_DOUBLE_EQ(balances[0].unrealized_pnl, 4.01);
    EXPECT_TRUE(capture.contains(log::Level::info, "BinancePM private WS ACCOUNT_UPDATE (account pm-1, fs=CM)"));
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(BinancePmStream, UsdMUpdateReplacesRemovesAndRecomputesTheUsdtUnrealisedPnl) {
    {
        auto g = state.lock();
        g->binance_pm_balance_parts[kAccountId]["BNB"].um_unrealized_pnl = 9;
        g->positions[kAccountId] = {{"BTCUSDT", "long", "crossed", 1, 60000, 4, 0, 10, 30000, 1},
                                    {"ETHUSDT", "long", "crossed", 2, 3000, 1, 0, 5, 1000, 1},
                                    {"BTCUSD_PERP", "short", "crossed", 10, 61000, 0.5, 0, 0, 0, 1}};
    }
    apply_binance_pm_account_update(state, kAccountId, json::parse(R"({"fs":"UM","a":{
        "P":[{"s":"BTCUSDT","pa":"-0.5","ep":"0","up":"-2"},{"s":"ETHUSDT","pa":"0"},{"s":"XRPUSDT","pa":"0"},
             {"s":"SOLUSDT","pa":"3","ep":"0","up":"1.5"},{"s":"","pa":"1"}]}})"));

    const auto list = positions();
    ASSERT_EQ(list.size(), 3u);
    // Held symbol: side, size, unrealised PnL and time replaced; entry price, leverage and
    // liquidation price kept.
    EXPECT_EQ(list[0], (PositionEntry{"BTCUSDT", "short", "crossed", 0.5, 60000, -2, 0, 10, 30000, 1'700'000'000'000}));
    EXPECT_EQ(list[1].symbol, "BTCUSD_PERP");
    EXPECT_EQ(list[2], (PositionEntry{"SOLUSDT", "long", "crossed", 3, 0, 1.5, 0, 0, 0, 1'700'000'000'000}));
    EXPECT_DOUBLE_EQ(part("USDT").um_unrealized_pnl, -0.5);
    EXPECT_EQ(part("BNB").um_unrealized_pnl, 0.0);
    EXPECT_EQ(flags(), (AccountWsFlags{false, true}));
    EXPECT_TRUE(capture.contains("(account pm-1, fs=UM)"));
}

TEST_F(BinancePmStream, MissingOrUnknownFsFallsBackToUsdM) {
    struct Case {
        const char* event;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {R"({"a":{"B":[{"a":"USDT","wb":"5","cw":"4"}]}})",
         "BinancePM ACCOUNT_UPDATE: missing fs (account=pm-1), fallback to UM"},
        {R"({"fs":1,"a":{"B":[{"a":"USDT","wb":"5","cw":"4"}]}})",
         "BinancePM ACCOUNT_UPDATE: missing fs (account=pm-1), fallback to UM"},
        {R"({"fs":"um","a":{"B":[{"a":"USDT","wb":"5","cw":"4"}]}})",
         "BinancePM ACCOUNT_UPDATE: unknown fs='um' (account=pm-1), fallback to UM"},
    };
    for (const auto& c : cases) {
        capture.clear();
        state.lock()->binance_pm_balance_parts.clear();
        apply_binance_pm_account_update(state, kAccountId, json::parse(c.event));
        EXPECT_TRUE(capture.contains(log::Level::warn, c.warning)) << c.event;
        EXPECT_TRUE(capture.contains(log::Level::info, "(account pm-1, fs=UM)")) << c.event;
        EXPECT_EQ(part("USDT"), (PmAssetBalance{0, 0, 5, 4, 0, 0, 0, 0})) << c.event;
    }
}

TEST_F(BinancePmStream, AnEventWithoutBalancesOrPositionsOnlyCreatesTheFlagEntry) {
    apply_binance_pm_account_update(state, kAccountId, json::parse(R"({"fs":"UM","a":{"B":{},"m":"ORDER"}})"));
    auto g = state.lock();
    EXPECT_TRUE(g->binance_pm_balance_parts.empty());
    EXPECT_TRUE(g->balances.empty());
    EXPECT_TRUE(g->positions.empty());
    ASSERT_TRUE(g->from_ws.contains(kAccountId));
    EXPECT_EQ(g->from_ws.at(kAccountId), (AccountWsFlags{false, false}));
    EXPECT_TRUE(capture.contains("BinancePM private WS ACCOUNT_UPDATE (account pm-1, fs=UM)"));
}

TEST_F(BinancePmStream, BalanceUpdateSetsTheCrossMarginParts) {
    state.lock()->binance_pm_balance_parts[kAccountId]["BNB"].um_wallet_balance = 2;
    apply_binance_pm_balance_update(
        state, kAccountId,
        json::parse(R"({"e":"outboundAccountPosition","B":[{"a":"BNB","f":"3","l":"1"},{"a":""}]})"));
    EXPECT_EQ(part("BNB"), (PmAssetBalance{4, 3, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(flags(), (AccountWsFlags{true, false}));
    EXPECT_EQ(state.lock()->balances.at(kAccountId), (std::vector<BalanceEntry>{{"BNB", 6, 3, 0}}));
    EXPECT_TRUE(capture.records().empty());

    // Without a balance array nothing happens at all.
    Shared<EngineState> untouched;
    apply_binance_pm_balance_update(untouched, kAccountId, json::parse(R"({"B":{}})"));
    EXPECT_TRUE(untouched.lock()->from_ws.empty());
}

}  // namespace
