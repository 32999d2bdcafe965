/*
 * Checks how a trade's direction, fills, fees and exchange rates become labels, an edge percentage
 * and two profits. compute_pnl_hedged counts the size matched on both legs and scales each fee to
 * it, while compute_pnl_all counts the whole cash flow of both fills with full fees. Both put yen
 * and Taiwan dollar amounts into USDT first, then give the yen figure at the USD/JPY rate. Most
 * profit tests start from pair_trade and set just the fills they need, so legs left alone count as
 * unfilled.
 */
#include "engine/orders/trade_pnl.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace tolvek;

// An absolute tolerance, fit for results of a few hundred at most; sums over larger amounts below
// use wider ones.
constexpr double kTol = 1e-9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct KindRow {
    std::string direction;
    std::string label;
    std::string action_a;
    std::string action_b;
};

TEST(TradeKinds, LabelsAndLegActions) {
    // "-" marks the leg a balancer trade leaves alone, "?" a direction that is not recognised.
    // Matching is exact, so upper case, empty text and a bare "balancer_" prefix all end up
    // unknown.
    const std::vector<KindRow> rows = {
        {"a_buy_b_sell", "A買い / B売り", "BUY", "SELL"},
        {"a_sell_b_buy", "A売り / B買い", "SELL", "BUY"},
        {"balancer_a_buy", "バランサー A買い", "BUY", "-"},
        {"balancer_a_sell", "バランサー A売り", "SELL", "-"},
        {"balancer_b_buy", "バランサー B買い", "-", "BUY"},
        {"balancer_b_sell", "バランサー B売り", "-", "SELL"},
        {"A_BUY_B_SELL", "不明", "?", "?"},
        {"", "不明", "?", "?"},
        {"balancer_x", "不明", "?", "?"},
    };
    for (const KindRow& row : rows) {
        EXPECT_EQ(trade_kind_label(row.direction), row.label) << row.direction;
        EXPECT_EQ(trade_leg_action(row.direction, true), row.action_a) << row.direction;
        EXPECT_EQ(trade_leg_action(row.direction, false), row.action_b) << row.direction;
    }
    EXPECT_TRUE(balancer_leg_is_a("balancer_a_sell"));
    EXPECT_FALSE(balancer_leg_is_a("balancer_b_buy"));
}

TEST(TradeProfit, VenueRatesConvertOnlyYenAndTaiwanDollarVenues) {
    struct Row {
        std::string exchange;
        double usdjpy;
        double usdtwd;
        double rate;
    };
    // A rate of 0 means "do not convert". It is returned both for venues that need no conversion
    // and for yen or Taiwan dollar venues whose rate is negative or NaN, so a bad rate never
    // reaches a division.
    const std::vector<Row> rows = {
        {"bitbank", 150, 32, 150},    {"binance_japan", 150, 32, 150}, {"bitopro", 150, 32, 32},
        {"binance_japan", -1, 32, 0}, {"bitbank", kNaN, 32, 0},        {"bitopro", 150, kNaN, 0},
        {"bybit", 150, 32, 0},        {"BITBANK", 150, 32, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(venue_fx_rate(row.exchange, row.usdjpy, row.usdtwd), row.rate) << row.exchange;
    }
    // Conversion divides by the rate: 15,000,000 / 150 = 100,000 and 3,200 / 32 = 100.
    EXPECT_DOUBLE_EQ(to_usdt(15'000'000, "bitbank", 150, 32), 100'000);
    EXPECT_DOUBLE_EQ(to_usdt(3'200, "bitopro", 150, 32), 100);
    EXPECT_DOUBLE_EQ(to_usdt(100, "bitbank", 0, 32), 100);  // no rate yet: taken as USDT
    EXPECT_DOUBLE_EQ(to_usdt(100, "okx", 150, 32), 100);
}

// Both venues quote in USDT, so nothing is converted until a test changes the exchange. Fill
// sizes, prices and fees keep the record's defaults, which the one-leg tests rely on being zero.
TradeRecord pair_trade(std::string direction) {
    TradeRecord t;
    t.direction = std::move(direction);
    t.exchange_a = "bybit";
    t.exchange_b = "binance_perp";
    t.symbol_a = "BTCUSDT";
    t.symbol_b = "BTCUSDT";
    t.fee_currency_a = "USDT";
    t.fee_currency_b = "USDT";
    return t;
}

TEST(TradeProfit, SellingAOnBothLegs) {
    TradeRecord t = pair_trade("a_sell_b_buy");
    t.fill_size_a = 0.5;
    t.fill_price_a = 101;
    t.fee_a = 0.01;
    t.fill_size_b = 0.5;
    t.fill_price_b = 100;
    t.fee_b = 0.02;
    // Price B is the divisor in both directions: selling A at 101 against 100 gives 101 / 100 - 1
    // = 1 %, whereas buying A at 100 against 101 gives 1 - 100 / 101 = 0.99 %.
    EXPECT_NEAR(compute_fill_edge_pct(t.direction, 101, 100, t.exchange_a, t.exchange_b, 150, 0), 1.0, kTol);
    const ProfitPair hedged = compute_pnl_hedged(t, 150, 0);
    const ProfitPair all = compute_pnl_all(t, 150, 0);
    // 0.5 x (101 - 100) - 0.01 - 0.02 = 0.47, times 150 is 70.5 yen. Equal fills leave nothing
    // unmatched, so the whole-trade figures must be the same.
    EXPECT_NEAR(hedged.usdt, 0.47, kTol);
    EXPECT_NEAR(hedged.jpy, 70.5, kTol);
    EXPECT_NEAR(all.usdt, 0.47, kTol);
    EXPECT_NEAR(all.jpy, 70.5, kTol);
}

TEST(TradeProfit, YenLegIsConvertedAndUnequalFillsSplitTheTwoPairs) {
    TradeRecord t = pair_trade("a_buy_b_sell");
    t.exchange_a = "bitbank";
    t.symbol_a = "BTC_JPY";
    t.fill_size_a = 0.01;
    t.fill_price_a = 15'000'000;
    t.fee_a = 1'500;
    t.fee_currency_a = "JPY";
    t.fill_size_b = 0.012;
    t.fill_price_b = 100'100;
    t.fee_b = 0.5;
    EXPECT_NEAR(compute_fill_edge_pct(t.direction, t.fill_price_a, t.fill_price_b, t.exchange_a, t.exchange_b, 150, 0),
                (1 - 100'000.0 / 100'100.0) * 100, kTol);
    const ProfitPair hedged = compute_pnl_hedged(t, 150, 0);
    // 0.01 matched: 1001 - 1000 - 10 (1500 JPY) - 0.5 x 0.01 / 0.012.
    EXPECT_NEAR(hedged.usdt, 1001 - 1000 - 10 - 0.5 * 0.01 / 0.012, kTol);
    EXPECT_NEAR(hedged.jpy, 150 * hedged.usdt, kTol);
    const ProfitPair all = compute_pnl_all(t, 150, 0);
    // The whole trade also counts the 0.002 sold beyond A's fill, and B's fee in full: 1201.2 -
    // 1000 - 10 - 0.5 = 190.7 USDT, or 28,605 yen. The matched part alone is a loss of about 9.42,
    // so mixing up the two functions would show at once.
    EXPECT_NEAR(all.usdt, 1201.2 - 1000 - 10 - 0.5, 1e-7);
    EXPECT_NEAR(all.jpy, 28'605, 1e-5);

    // Before any USD/JPY rate arrived the yen figures count as USDT and the yen profits are 0.
    const ProfitPair unconverted = compute_pnl_all(t, 0, 0);
    // The yen cost and fee enter undivided here: 1201.2 - 150,000 - 1,500 - 0.5 = -150,299.3.
    EXPECT_NEAR(unconverted.usdt, 0.012 * 100'100 - 0.01 * 15'000'000 - 1'500 - 0.5, 1e-6);
    EXPECT_EQ(unconverted.jpy, 0);
    EXPECT_EQ(compute_pnl_hedged(t, 0, 0).jpy, 0);
}

TEST(TradeProfit, BalancerTradesCountFeesAsHedgedAndTheCashFlowAsWhole) {
    TradeRecord t = pair_trade("balancer_a_buy");
    t.fill_size_a = 0.2;
    t.fill_price_a = 50;
    t.fee_a = 0.01;
    // One leg has no counter price, so the edge is 0 even though both prices are given.
    EXPECT_EQ(compute_fill_edge_pct(t.direction, 50, 50, t.exchange_a, t.exchange_b, 150, 0), 0);
    // Hedged profit leaves out the price of a single leg and keeps its fee, -0.01. The whole
    // figure is the money paid, -(0.2 x 50) - 0.01 = -10.01.
    EXPECT_NEAR(compute_pnl_hedged(t, 150, 0).usdt, -0.01, kTol);
    EXPECT_NEAR(compute_pnl_all(t, 150, 0).usdt, -10.01, kTol);

    // Selling on side B belongs to the buy-A group: B's proceeds count positive.
    TradeRecord b = pair_trade("balancer_b_sell");
    b.fill_size_b = 0.2;
    b.fill_price_b = 50;
    b.fee_b = 0.01;
    EXPECT_NEAR(compute_pnl_hedged(b, 150, 0).usdt, -0.01, kTol);
    // Proceeds of 0.2 x 50 = 10 less the 0.01 fee.
    EXPECT_NEAR(compute_pnl_all(b, 150, 0).usdt, 9.99, kTol);
}

TEST(TradeProfit, KindsTheSystemNeverWritesCountOnlyTheFees) {
    for (std::string direction : {"", "A_BUY_B_SELL", "balancer_x"}) {
        TradeRecord t = pair_trade(direction);
        t.fill_size_a = 0.5;
        t.fill_price_a = 100;
        t.fee_a = 0.05;
        t.fill_size_b = 0.4;
        t.fill_price_b = 101;
        t.fee_b = 0.04;
        EXPECT_EQ(compute_fill_edge_pct(t.direction, 100, 101, t.exchange_a, t.exchange_b, 150, 0), 0) << direction;
        // A text beginning "balancer" matches the larger fill (no pro-rating), any other the smaller.
        const double hedged = direction == "balancer_x" ? -(0.05 + 0.04 * 0.5 / 0.4) : -(0.05 * 0.4 / 0.5 + 0.04);
        EXPECT_NEAR(compute_pnl_hedged(t, 150, 0).usdt, hedged, kTol) << direction;
        // Without a known direction neither fill gets a sign, so just the unscaled fees remain:
        // -(0.05 + 0.04).
        EXPECT_NEAR(compute_pnl_all(t, 150, 0).usdt, -0.09, kTol) << direction;
    }
}

TEST(TradeProfit, EdgeCasesOfFillsAndFees) {
    // A fee in the base coin is valued at the leg's fill price.
    TradeRecord t = pair_trade("a_buy_b_sell");
    t.fill_size_a = 0.5;
    t.fill_price_a = 100;
    // 0.0002 BTC at the fill price of 100 is 0.02 USDT, taken from a gain of 0.5.
    t.fee_a = 0.0002;
    t.fee_currency_a = "BTC";
    t.fill_size_b = 0.5;
    t.fill_price_b = 101;
    EXPECT_NEAR(compute_pnl_hedged(t, 150, 0).usdt, 0.5 - 0.02, kTol);
    EXPECT_NEAR(compute_pnl_all(t, 150, 0).usdt, 0.5 - 0.02, kTol);

    // One leg unfilled: nothing matched, so no hedged profit; the whole pair is the one cash flow.
    TradeRecord one = pair_trade("a_buy_b_sell");
    one.fill_size_a = 0.5;
    one.fill_price_a = 100;
    one.fee_a = 0.025;
    // With a matched size of 0 even the fee is scaled away, so both figures equal a default
    // ProfitPair exactly.
    EXPECT_EQ(compute_pnl_hedged(one, 150, 0), ProfitPair{});
    // 0.5 x 100 paid plus the 0.025 fee.
    EXPECT_NEAR(compute_pnl_all(one, 150, 0).usdt, -50.025, kTol);
    // A price of 0 or NaN on either side yields an edge of 0, so neither a division by zero nor a
    // NaN reaches the caller.
    EXPECT_EQ(compute_fill_edge_pct(one.direction, 100, 0, one.exchange_a, one.exchange_b, 150, 0), 0);
    EXPECT_EQ(compute_fill_edge_pct(one.direction, 0, 100, one.exchange_a, one.exchange_b, 150, 0), 0);
    EXPECT_EQ(compute_fill_edge_pct(one.direction, kNaN, 100, one.exchange_a, one.exchange_b, 150, 0), 0);
}

}  // namespace
