#include "engine/orders/delta_lim.hpp"
#include "position_entry_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::PositionEntry;
using tolvek::TabState;

using tolvek::test::position;

BalanceEntry balance(std::string currency, double equity) {
    BalanceEntry b;
    b.currency = std::move(currency);
    b.equity = equity;
    b.available = equity;
    return b;
}

// The worked example: sizes 100 and 200, mid 50, held 20 and 5, multiplier 3.
struct Example {
    TabState tab;
    tolvek::PositionsByAccount positions;
    tolvek::BalancesByAccount balances;
    Example() {
        tab.account_id_a = "a";
        tab.account_id_b = "b";
        tab.symbol_a = "BTCUSDT";
        tab.symbol_b = "BTC-USDT";
        tab.product_type_a = "USDT-FUTURES";
        tab.product_type_b = "USDT-FUTURES";
        tab.size1 = 100;
        tab.size2 = 200;
        positions["a"] = {position("ETHUSDT", 7), position("BTCUSDT", 20)};
        positions["b"] = {position("BTC-USDT", 5, "short")};
    }
    std::optional<std::string> check(double multiplier, double price, bool convert = false, double rate = 0) const {
        return tolvek::price_deviation_reason(tab, positions, balances, multiplier, price, convert, rate);
    }
};

TEST(PriceDeviationReason, TheWorkedExampleAndItsBoundaries) {
    Example e;
    EXPECT_EQ(e.check(3, 50), "許容ズレ幅超過: |20.0000 - 5.0000| = 15.0000 > 12.0000");
    EXPECT_FALSE(e.check(3.75, 50)) << "a difference equal to the allowance passes";
    EXPECT_EQ(e.check(3.74, 50), "許容ズレ幅超過: |20.0000 - 5.0000| = 15.0000 > 14.9600");
    EXPECT_FALSE(e.check(0, 50));
    EXPECT_FALSE(e.check(-1, 50));
    EXPECT_FALSE(e.check(std::numeric_limits<double>::quiet_NaN(), 50));
    EXPECT_FALSE(e.check(3, 0)) << "no book yet";
    // A size that is not a number gives way to the other one.
    e.tab.size2 = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(e.check(3, 50), "許容ズレ幅超過: |20.0000 - 5.0000| = 15.0000 > 6.0000");
}

TEST(PriceDeviationReason, ConversionOnlyWhenAskedAndTheRateIsPositive) {
    Example e;
    e.tab.size1 = 7'500'000;  // so that the JPY mid of 7,500,000 at 150 gives 50,000
    e.tab.size2 = 0;
    e.positions["a"] = {position("BTCUSDT", 1000)};
    e.positions["b"] = {position("BTC-USDT", 0)};
    // unit = 7.5e6 / 50,000 = 150, allowance 3 x 150 = 450 < 1000
    EXPECT_EQ(e.check(3, 7'500'000, true, 150), "許容ズレ幅超過: |1000.0000 - 0.0000| = 1000.0000 > 450.0000");
    // Unconverted the allowance is 3 and the reason names it.
    EXPECT_EQ(e.check(3, 7'500'000, true, 0), "許容ズレ幅超過: |1000.0000 - 0.0000| = 1000.0000 > 3.0000");
    EXPECT_EQ(e.check(3, 7'500'000, false, 150), "許容ズレ幅超過: |1000.0000 - 0.0000| = 1000.0000 > 3.0000");
}

TEST(PriceDeviationReason, HeldQuantitiesBySpotBalanceOrExactPositionSymbol) {
    Example e;
    // Long 1 on both sides: the sides of the positions are not looked at.
    e.positions["a"] = {position("BTCUSDT", 1, "long")};
    e.positions["b"] = {position("BTC-USDT", 1, "long")};
    EXPECT_FALSE(e.check(0.01, 50));

    // A position under a differently written symbol counts as 0.
    e.positions["b"] = {position("BTCUSDT", 1)};
    EXPECT_EQ(e.check(0.01, 50), "許容ズレ幅超過: |1.0000 - 0.0000| = 1.0000 > 0.0400");

    // A spot side reads the equity of its base asset, ignoring ASCII case.
    e.tab.product_type_b = "SPOT";
    e.tab.symbol_b = "BTCUSDT";
    e.balances["b"] = {balance("USDT", 500), balance("btc", 1)};
    EXPECT_FALSE(e.check(0.01, 50));
    e.balances["b"] = {balance("USDT", 500)};
    EXPECT_EQ(e.check(0.01, 50), "許容ズレ幅超過: |1.0000 - 0.0000| = 1.0000 > 0.0400");
    // Multiplier 0 stays silent even with one side empty.
    EXPECT_FALSE(e.check(0, 50));
    // An account without lists counts as 0 on both sides.
    e.tab.account_id_a = "none";
    EXPECT_FALSE(e.check(0.01, 50));
}

TEST(TabDeltaLimitReason, SideAMidAsItIsForEveryVenue) {
    for (const char* exchange : {"bitbank", "bitopro", "binance_perp"}) {
        EngineState state;
        state.credentials.accounts["a"] = {"a", exchange, "A", {}};
        state.usdjpy_rate = 150;
        state.usdtwd_rate = 32;
        Example e;
        state.positions = e.positions;
        e.tab.book_a.best_bid_price = 49;
        e.tab.book_a.best_ask_price = 51;
        EXPECT_EQ(tolvek::tab_delta_limit_reason(state, e.tab, 3),
                  "許容ズレ幅超過: |20.0000 - 5.0000| = 15.0000 > 12.0000")
            << exchange;
        EXPECT_FALSE(tolvek::tab_delta_limit_reason(state, e.tab, 0)) << exchange;
    }
}

TEST(SymbolBaseAsset, UnderscoreThenQuoteSuffixThenWhole) {
    EXPECT_EQ(tolvek::symbol_base_asset("BTC_USDT_Perp"), "BTC");
    EXPECT_EQ(tolvek::symbol_base_asset("btc_jpy"), "btc");
    EXPECT_EQ(tolvek::symbol_base_asset("ETHUSDT"), "ETH");
    EXPECT_EQ(tolvek::symbol_base_asset("ETHUSDC"), "ETH");
    EXPECT_EQ(tolvek::symbol_base_asset("XRPJPY"), "XRP");
    EXPECT_EQ(tolvek::symbol_base_asset("BTC-USDT"), "BTC-");
    EXPECT_EQ(tolvek::symbol_base_asset("XBTUSDTM"), "XBTUSDTM");
    EXPECT_EQ(tolvek::symbol_base_asset("ETH"), "ETH");
}

}  // namespace
