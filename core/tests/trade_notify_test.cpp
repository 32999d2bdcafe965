/*
 * Pins the text that format_trade_notification builds from a TradeRecord, the profits and the two
 * rates. The fixture fixes the clock at kNow and the time zone at UTC, because the printed time
 * comes from them and not from an argument. pair_row supplies a complete pair trade; most tests
 * change a few of its fields and look for the fragment that should change, while two golden texts
 * hold the whole pair and balancer layouts. The last test needs neither clock nor zone and checks
 * the symbol and venue label rules by table.
 */
#include "engine/orders/trade_notify.hpp"

#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace tolvek;

// 2025-06-15 15:06:40.125 UTC.
constexpr std::int64_t kNow = 1'750'000'000'125;

class TradeNotify : public ::testing::Test {
protected:
    // TZ is already in the environment here, but the C library keeps its own parsed zone until
    // tzset reads the variable again.
    void SetUp() override { tzset(); }
    void TearDown() override {
        // The override has to end before tzset; the other way round the library would reread the
        // test's zone and carry it into later tests.
        tz_.reset();
        tzset();
    }
    void set_tz(const char* tz) {
        tz_.reset();
        tz_.emplace("TZ", tz);
        tzset();
    }

    // Set while the fixture is constructed, so UTC is in place before SetUp. The optional lets
    // set_tz swap the override and TearDown end it early.
    std::optional<testkit::ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
    testkit::TestClock clock{kNow};
};

// A bought on Bybit at 100, B sold on Bitget UTA at 101, 0.5 BTC each.
TradeRecord pair_row() {
    TradeRecord t;
    t.tab_name = "BTC";
    t.direction = "a_buy_b_sell";
    t.exchange_a = "bybit";
    t.exchange_b = "bitget_uta";
    t.symbol_a = "BTCUSDT";
    t.symbol_b = "BTCUSDT";
    t.product_type_a = "USDT-FUTURES";
    t.product_type_b = "USDT-FUTURES";
    t.order_size = 0.5;
    t.order_price_a = 100;
    t.order_price_b = 101;
    // Raw prices are in the venue's own quote currency and feed the order line; the plain ones are
    // in USDT terms. Here they agree because both legs quote in USDT, and the yen tests set them
    // apart.
    t.order_price_a_raw = 100;
    t.order_price_b_raw = 101;
    // Works out to 0.990099, shown as +0.9901% in the golden text.
    t.order_edge_pct = (1 - 100.0 / 101.0) * 100;
    t.fill_size_a = 0.5;
    t.fill_price_a = 100;
    t.fee_a = 0.025;
    t.fee_currency_a = "USDT";
    t.fill_size_b = 0.5;
    t.fill_price_b = 101;
    t.fee_b = 0.05;
    // An empty fee currency is printed, and valued, as the leg's quote currency, so B's fee reads
    // 0.05 USDT.
    t.fee_currency_b = "";
    t.result_a = "OK";
    return t;
}

// Amounts are size times price: 0.5 x 100 = 50 and 0.5 x 101 = 50.5. Each fee is a share of its
// own leg, 0.025 / 50 = 0.05 % and 0.05 / 50.5 = 0.099 %, and the profit a share of the buying
// cost, 0.424 / 50 = 0.848 %.
TEST_F(TradeNotify, PairTradeGoldenText) {
    const std::string expected =
        "@everyone\n"
        "```\n"
        "2025-06-15 15:06:40.125\n"
        "【BTC】 【A買い / B売り】\n"
        "50.00000000 USDT -> 50.50000000 USDT: +0.9901%\n"
        "\n"
        "【Bybit USDT-FUTURES】 [BTCUSDT]\n"
        "BUY(100) 50.00000000 USDT => 0.50000000 BTC\n"
        "手数料: 0.02500000 USDT (0.0500%)\n"
        "\n"
        "【Forex】(参考) [USDJPY] 150.0000\n"
        "\n"
        "【Bitget USDT-FUTURES】 [BTCUSDT]\n"
        "SELL(101) 0.50000000 BTC => 50.50000000 USDT\n"
        "手数料: 0.05000000 USDT (0.0990%)\n"
        "\n"
        "【損益】 0.424000 USD\n"
        "【日本円損益】 63.6 JPY (+0.8480%)\n"
        "```";
    // The profits are printed as passed, not recomputed: the fills alone would give 0.5 - 0.025 -
    // 0.05 = 0.425.
    EXPECT_EQ(format_trade_notification(pair_row(), 0.424, 63.6, 150, 32), expected);
}

// A balancer trade has one leg, so the text drops the order, fee and forex lines, and the yen
// profit carries no percentage.
TEST_F(TradeNotify, BalancerTradeGoldenText) {
    TradeRecord t;
    t.tab_name = "ETH";
    t.direction = "balancer_b_sell";
    t.exchange_a = "bybit";
    t.exchange_b = "binance_perp";
    t.symbol_b = "ETHUSDT";
    t.product_type_b = "USDT-FUTURES";
    t.fill_size_b = 0.2;
    t.fill_price_b = 2500.5;
    t.error = "清算回避注文";  // never shown in this layout
    const std::string expected =
        "@everyone\n"
        "```\n"
        "2025-06-15 15:06:40.125\n"
        "【ETH】 【バランサー B売り】\n"
        "【binance_perp USDT-FUTURES】 [ETHUSDT] SELL(2500.5) x0.2\n"
        "【損益】 -0.010000 USD\n"
        "【日本円損益】 -1.5 JPY\n"
        "```";
    EXPECT_EQ(format_trade_notification(t, -0.01, -1.5, 150, 32), expected);

    // The record still holds B's fill from above; the direction alone must pick leg A.
    t.direction = "balancer_a_buy";
    t.exchange_a = "bitbank";
    t.symbol_a = "BTC_JPY";
    t.product_type_a = "SPOT";
    t.fill_size_a = 0.001;
    t.fill_price_a = 15'000'000;
    // With both profits zero, a single note replaces the two profit lines. The price also has to
    // come out in plain digits, without an exponent.
    const std::string text = format_trade_notification(t, 0, 0, 150, 32);
    EXPECT_NE(text.find("\n【Bitbank SPOT】 [BTC_JPY] BUY(15000000) x0.001\n片側約定のため損益計算無し\n```"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("【損益】"), std::string::npos);
}

TEST_F(TradeNotify, NotesAndZeroProfit) {
    TradeRecord t = pair_row();
    t.result_a = "Insufficient margin";
    t.result_b = "OK";
    t.error = "清算回避注文: Liq distance 2%";
    // Three notes at once: the liquidation warning sits between the heading and the order line, a
    // result other than "OK" is quoted under its own leg's fee, and zero profit gives the
    // one-sided note.
    const std::string text = format_trade_notification(t, 0, 0, 150, 32);
    EXPECT_NE(text.find("【BTC】 【A買い / B売り】\n⚠ 清算回避注文（Liq接近による自動決済）\n50.00000000 USDT"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(0.0500%)\n「Insufficient margin」\n\n【Forex】"), std::string::npos) << text;
    EXPECT_NE(text.find("(0.0990%)\n\n片側約定のため損益計算無し\n```"), std::string::npos) << text;
    EXPECT_EQ(text.find("「OK」"), std::string::npos);
}

TEST_F(TradeNotify, OrderLineFollowsTheBuyingSideAndItsOwnCurrency) {
    // Selling A on a yen venue, buying B on a USDT venue: B's cost comes first, and the percentage
    // divides by that cost.
    TradeRecord t = pair_row();
    t.direction = "a_sell_b_buy";
    t.exchange_a = "bitbank";
    t.symbol_a = "BTC_JPY";
    t.order_size = 0.01;
    t.order_price_a_raw = 15'150'000;
    t.order_price_a = 101'000;
    t.order_price_b_raw = 0;  // not recorded: the USDT-terms price is shown
    t.order_price_b = 100'000;
    t.order_edge_pct = -0.25;
    // B costs 0.01 x 100,000 = 1000 USDT and A brings 0.01 x 15,150,000 = 151,500 JPY. The profit
    // share is 2 / 1000 = 0.2 %.
    const std::string text = format_trade_notification(t, 2, 300, 150, 32);
    EXPECT_NE(text.find("\n1000.00000000 USDT -> 151500.00000000 JPY: -0.2500%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("【日本円損益】 300.0 JPY (+0.2000%)"), std::string::npos) << text;

    // Buying A on bitbank: 0.01 at 15,000,000 JPY is 1000 USDT at 150, so 1.5 USDT is 0.15 %.
    TradeRecord y = pair_row();
    y.exchange_a = "bitbank";
    y.symbol_a = "BTC_JPY";
    y.order_size = 0.01;
    y.order_price_a_raw = 15'000'000;
    y.order_price_a = 100'000;
    const std::string yen = format_trade_notification(y, 1.5, 225, 150, 32);
    // B's price is still the 101 of pair_row, hence 0.01 x 101 = 1.01 USDT on the selling side.
    EXPECT_NE(yen.find("\n150000.00000000 JPY -> 1.01000000 USDT: "), std::string::npos) << yen;
    EXPECT_NE(yen.find("【日本円損益】 225.0 JPY (+0.1500%)"), std::string::npos) << yen;

    const std::string loss = format_trade_notification(pair_row(), -0.5, -75, 150, 32);
    EXPECT_NE(loss.find("【損益】 -0.500000 USD\n【日本円損益】 -75.0 JPY (-1.0000%)"), std::string::npos) << loss;
}

TEST_F(TradeNotify, UnknownKindUsesThePairLayoutWithEmptyOrderLine) {
    TradeRecord t = pair_row();
    // Kinds match by exact case. An unknown one has no buying side, so the order line shows zeros
    // without currencies, the legs get "?" and the profit share is 0, while the recorded edge is
    // still printed.
    t.direction = "A_BUY_B_SELL";
    t.order_edge_pct = 0.1;
    const std::string text = format_trade_notification(t, 0.4, 60, 150, 32);
    EXPECT_NE(text.find("【BTC】 【不明】\n0.00000000  -> 0.00000000 : +0.1000%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n?(100) 0.50000000 BTC => 50.00000000 USDT\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n?(101) 0.50000000 BTC => 50.50000000 USDT\n"), std::string::npos) << text;
    EXPECT_NE(text.find("【日本円損益】 60.0 JPY (+0.0000%)"), std::string::npos) << text;
}

TEST_F(TradeNotify, FeePercentages) {
    TradeRecord t = pair_row();
    t.fee_a = 0.0001;
    t.fee_currency_a = "btc";  // the leg's coin: valued at the fill price, 0.01 of 50
    // An unfilled leg has no amount to divide the fee by; the share must read 0 and not infinity.
    // Leg A's fee is 0.0001 x 100 = 0.01 USDT, and its lower-case currency still matches the base
    // coin.
    t.fill_size_b = 0;
    const std::string text = format_trade_notification(t, 1, 1, 150, 32);
    EXPECT_NE(text.find("手数料: 0.00010000 btc (0.0200%)"), std::string::npos) << text;
    EXPECT_NE(text.find("SELL(101) 0.00000000 BTC => 0.00000000 USDT\n手数料: 0.05000000 USDT (0.0000%)"),
              std::string::npos)
        << text;
}

TEST_F(TradeNotify, TheTimeIsTheMachinesLocalTime) {
    // POSIX zone strings count west as positive, so JST-9 is nine hours ahead of UTC: 15:06
    // becomes 00:06 on the next day.
    set_tz("JST-9");
    const std::string text = format_trade_notification(pair_row(), 1, 1, 150, 32);
    EXPECT_TRUE(text.starts_with("@everyone\n```\n2025-06-16 00:06:40.125\n")) << text;
}

TEST(TradeNotifyRules, BaseQuoteAndVenueLabels) {
    struct Row {
        std::string symbol;
        std::string base;
        std::string quote;
    };
    // Base and quote are found separately: ETHBTC loses its BTC suffix for the base, yet its quote
    // falls back to USDT, as does btc_twd's. A dashed symbol with no known suffix stays whole as
    // the base.
    const std::vector<Row> rows = {
        {"BTC_JPY", "BTC", "JPY"},  {"BTCUSDT", "BTC", "USDT"},
        {"ETHBTC", "ETH", "USDT"},  {"btc_twd", "BTC", "USDT"},
        {"ethusdc", "ETH", "USDC"}, {"SOL_USDC_Perp", "SOL", "USDC"},
        {"XRPJPY", "XRP", "JPY"},   {"BTC-USDT-SWAP", "BTC-USDT-SWAP", "USDT"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(notify_base_asset(row.symbol), row.base) << row.symbol;
        EXPECT_EQ(notify_quote_currency(row.symbol), row.quote) << row.symbol;
    }
    EXPECT_TRUE(has_underscore("btc_twd"));
    EXPECT_FALSE(has_underscore("BTCUSDT"));
    // Ids match by exact case, and one without a label of its own is returned unchanged. Both
    // Bitget ids share a label.
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"bybit", "Bybit"},       {"bitget", "Bitget"},
        {"bitget_uta", "Bitget"}, {"bitbank", "Bitbank"},
        {"grvt", "GRVT"},         {"binance_japan", "binance_japan"},
        {"okx", "okx"},           {"hyperliquid", "hyperliquid"},
        {"BYBIT", "BYBIT"},
    };
    for (const auto& [id, label] : labels) EXPECT_EQ(venue_notify_label(id), label) << id;
}

}  // namespace
