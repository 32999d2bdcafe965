#include "engine/orders/pretrade_checks.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using tolvek::CheckedSide;
using tolvek::EngineState;

EngineState with_account(const std::string& exchange) {
    EngineState state;
    state.credentials.accounts["acc"] = {"acc", exchange, "Label", {}};
    return state;
}

const std::string kAcc = "acc";
const std::string kNone = "missing";

struct RestrictionCase {
    const char* name;
    const char* exchange;
    const char* product_type;
    const char* symbol;
    std::function<void(EngineState&)> fill;
    std::function<std::optional<std::string>(const EngineState&, const CheckedSide&)> check;
    const char* reason;  // null: passes
};

TEST(VenueRestrictionChecks, EachCheckReadsItsTableForItsVenuesOnly) {
    using namespace tolvek;
    const auto oi = [](const EngineState& s, const CheckedSide& side) { return check_oi_cap(s, side); };
    const auto prelaunch = [](const EngineState& s, const CheckedSide& side) { return check_prelaunch(s, side); };
    const auto percent = [](const EngineState& s, const CheckedSide& side) { return check_percent_price(s, side); };
    const auto limit = [](const EngineState& s, const CheckedSide& side) { return check_price_limit(s, side); };
    const auto binance_open = [](const EngineState& s, const CheckedSide& side) {
        return check_binance_status(s, side, false);
    };
    const auto binance_closing = [](const EngineState& s, const CheckedSide& side) {
        return check_binance_status(s, side, true);
    };
    const auto bitget_open = [](const EngineState& s, const CheckedSide& side) {
        return check_bitget_status(s, side, false);
    };
    const auto bitget_closing = [](const EngineState& s, const CheckedSide& side) {
        return check_bitget_status(s, side, true);
    };
    const auto kucoin_open = [](const EngineState& s, const CheckedSide& side) {
        return check_kucoin_status(s, side, false);
    };
    const auto kucoin_closing = [](const EngineState& s, const CheckedSide& side) {
        return check_kucoin_status(s, side, true);
    };
    const auto risk_buy = [](const EngineState& s, const CheckedSide& side) {
        return check_position_risk_control(s, side, true, false);
    };
    const auto risk_sell = [](const EngineState& s, const CheckedSide& side) {
        return check_position_risk_control(s, side, false, false);
    };
    const auto risk_buy_ro = [](const EngineState& s, const CheckedSide& side) {
        return check_position_risk_control(s, side, true, true);
    };
    const auto hl_delisted = [](const EngineState& s, const CheckedSide& side) {
        return check_hyperliquid_delisted(s, side);
    };
    const auto capped = [](EngineState& s) { s.hyperliquid_oi_capped.insert("ETH"); };
    const auto pre = [](EngineState& s) { s.bybit_prelaunch.insert("NEWUSDT"); };
    const auto band = [](EngineState& s) { s.binance_percent_price.insert("BTCUSDT"); };
    const auto cap_floor = [](EngineState& s) { s.bybit_price_limit.insert("BTCUSDT"); };
    const auto settling = [](EngineState& s) { s.binance_blocked["BTCUSDT"] = "SETTLING"; };
    const auto pending = [](EngineState& s) { s.binance_blocked["BTCUSDT"] = "PENDING_TRADING"; };
    const auto limit_open = [](EngineState& s) { s.bitget_blocked["BTCUSDT"] = "limit_open"; };
    const auto halted = [](EngineState& s) { s.bitget_blocked["BTCUSDT"] = "halt"; };
    const auto cancel_only = [](EngineState& s) { s.kucoin_blocked["XBTUSDTM"] = "6"; };
    const auto closed = [](EngineState& s) { s.kucoin_blocked["XBTUSDTM"] = "5"; };
    const auto code1 = [](EngineState& s) { s.kucoin_blocked["XBTUSDTM"] = "1"; };
    const auto long_side = [](EngineState& s) { s.binance_position_risk_control["BTCUSDT"] = "LONG"; };
    const auto odd_side = [](EngineState& s) { s.binance_position_risk_control["BTCUSDT"] = "BOTH"; };
    const auto hl_gone = [](EngineState& s) { s.hyperliquid_delisted.insert("ETH"); };

    const RestrictionCase cases[] = {
        {"oi cap", "hyperliquid", "USDT-FUTURES", "ETH", capped, oi,
         "発注中止(OI Cap): A ETH — Hyperliquid OI上限到達"},
        {"oi cap other coin", "hyperliquid", "USDT-FUTURES", "BTC", capped, oi, nullptr},
        {"oi cap other venue", "bybit", "USDT-FUTURES", "ETH", capped, oi, nullptr},
        {"prelaunch", "bybit", "USDT-FUTURES", "NEWUSDT", pre, prelaunch,
         "発注中止(PreLaunch): A NEWUSDT — Bybit オークションモード"},
        {"percent price", "binance_pm", "USDT-FUTURES", "BTCUSDT", band, percent,
         "発注中止(PERCENT_PRICE): A BTCUSDT — 価格がマーク価格基準の許容範囲外"},
        {"percent price spot venue", "binance_spot", "SPOT", "BTCUSDT", band, percent, nullptr},
        {"price limit", "bybit", "USDT-FUTURES", "BTCUSDT", cap_floor, limit,
         "発注中止(PriceLimit): A BTCUSDT — 価格がBybit Price Cap/Floor外"},
        {"settling opening", "binance_perp", "USDT-FUTURES", "BTCUSDT", settling, binance_open,
         "発注中止(SETTLING): A BTCUSDT — Binance 決済処理中（全取引不可）"},
        {"settling closing", "binance_perp", "USDT-FUTURES", "BTCUSDT", settling, binance_closing,
         "発注中止(SETTLING): A BTCUSDT — Binance 決済処理中（全取引不可）"},
        {"binance other opening", "binance", "USDT-FUTURES", "BTCUSDT", pending, binance_open,
         "発注中止(PENDING_TRADING): A BTCUSDT — Binance ステータス異常（新規エントリー不可）"},
        {"binance other closing", "binance", "USDT-FUTURES", "BTCUSDT", pending, binance_closing, nullptr},
        {"binance status spot", "binance_pm", "SPOT", "BTCUSDT", settling, binance_open, nullptr},
        {"bitget limit_open opening", "bitget_uta", "USDT-FUTURES", "BTCUSDT", limit_open, bitget_open,
         "発注中止(limit_open): A BTCUSDT — Bitget 新規ポジション制限中"},
        {"bitget limit_open closing", "bitget", "USDT-FUTURES", "BTCUSDT", limit_open, bitget_closing, nullptr},
        {"bitget other closing", "bitget", "USDT-FUTURES", "BTCUSDT", halted, bitget_closing,
         "発注中止(halt): A BTCUSDT — Bitget 取引制限中（全取引不可）"},
        {"kucoin 6 opening", "kucoin_perp", "USDT-FUTURES", "XBTUSDTM", cancel_only, kucoin_open,
         "発注中止(KuCoin CancelOnly): A XBTUSDTM — 新規エントリー不可"},
        {"kucoin 6 closing", "kucoin", "USDT-FUTURES", "XBTUSDTM", cancel_only, kucoin_closing, nullptr},
        {"kucoin 5 closing", "kucoin_perp", "USDT-FUTURES", "XBTUSDTM", closed, kucoin_closing,
         "発注中止(KuCoin Closed): A XBTUSDTM — 全取引不可"},
        {"kucoin unnamed code", "kucoin_perp", "USDT-FUTURES", "XBTUSDTM", code1, kucoin_open,
         "発注中止(KuCoin Unknown): A XBTUSDTM — 全取引不可"},
        {"risk LONG buy", "binance_perp", "USDT-FUTURES", "BTCUSDT", long_side, risk_buy,
         "発注中止(positionRiskControl=LONG): A BTCUSDT — Binance方向別制限中（LONG発注不可、reduce-onlyのみ可）"},
        {"risk LONG sell", "binance_perp", "USDT-FUTURES", "BTCUSDT", long_side, risk_sell, nullptr},
        {"risk LONG reduce-only", "binance_perp", "USDT-FUTURES", "BTCUSDT", long_side, risk_buy_ro, nullptr},
        {"risk unknown value", "binance_perp", "USDT-FUTURES", "BTCUSDT", odd_side, risk_sell,
         "発注中止(positionRiskControl=BOTH): A BTCUSDT — Binance方向別制限中（SHORT発注不可、reduce-onlyのみ可）"},
        {"hyperliquid delisted", "hyperliquid", "USDT-FUTURES", "ETH", hl_gone, hl_delisted,
         "発注中止(Hyperliquid Perp 上場廃止済): A ETH — 既に廃止済みのため取引不可"},
        {"hyperliquid delisted spot", "hyperliquid", "SPOT", "ETH", hl_gone, hl_delisted, nullptr},
    };
    for (const RestrictionCase& c : cases) {
        EngineState state = with_account(c.exchange);
        c.fill(state);
        const CheckedSide side{"A", kAcc, c.symbol, c.product_type};
        auto reason = c.check(state, side);
        if (c.reason == nullptr) {
            EXPECT_FALSE(reason) << c.name << ": " << reason.value_or("");
        } else {
            EXPECT_EQ(reason.value_or("(none)"), c.reason) << c.name;
        }
        // Without the account every restriction passes.
        const CheckedSide unknown{"A", kNone, c.symbol, c.product_type};
        EXPECT_FALSE(c.check(state, unknown)) << c.name;
    }
}

TEST(VenueRestrictionChecks, UnknownPositionControlSideIsLoggedAsAWarning) {
    tolvek::log::Capture capture;
    EngineState state = with_account("binance_perp");
    state.binance_position_risk_control["BTCUSDT"] = "BOTH";
    const CheckedSide side{"B", kAcc, "BTCUSDT", "USDT-FUTURES"};
    EXPECT_TRUE(tolvek::check_position_risk_control(state, side, true, false));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                 "[binance][position-risk-control] unknown positionControlSide=BOTH for BTCUSDT"));
}

TEST(DelistingSchedule, RowsApplyBySpotKindAndExchangeWithTheDateOrItsStandIn) {
    using tolvek::DELISTING_SOURCES;
    const auto row = [](std::string_view key) -> const tolvek::DelistingSource& {
        for (const auto& r : DELISTING_SOURCES)
            if (r.key == key) return r;
        throw std::runtime_error("no row");
    };
    tolvek::PendingDelisting dated;
    dated.delisting_at_ms = 1'767'139'200'000;  // 2025-12-31 00:00 UTC
    tolvek::PendingDelisting undated;

    {
        EngineState state = with_account("binance_spot");
        state.pending_delistings["binance_spot"]["BTCUSDT"] = dated;
        const CheckedSide spot{"A", kAcc, "BTCUSDT", "SPOT"};
        EXPECT_EQ(tolvek::check_delisting_schedule(state, spot, row("binance_spot")),
                  "発注中止(Binance Spot 上場廃止予定): A BTCUSDT — 2025/12/31 に上場廃止予定（新規エントリー不可）");
        EXPECT_FALSE(tolvek::check_delisting_schedule(state, spot, row("binance_perp")));
    }
    {
        // A portfolio-margin account trading perpetuals is checked against the perpetual row.
        EngineState state = with_account("binance_pm");
        state.pending_delistings["binance_spot"]["BTCUSDT"] = dated;
        state.pending_delistings["binance_perp"]["BTCUSDT"] = undated;
        const CheckedSide perp{"B", kAcc, "BTCUSDT", "USDT-FUTURES"};
        EXPECT_FALSE(tolvek::check_delisting_schedule(state, perp, row("binance_spot")));
        EXPECT_EQ(
            tolvek::check_delisting_schedule(state, perp, row("binance_perp")),
            "発注中止(Binance USD-M Perp 上場廃止予定): B BTCUSDT — 日付不明 に上場廃止予定（新規エントリー不可）");
    }
    {
        // Spot sides of Bybit and Bitget accounts meet their spot rows.
        EngineState state = with_account("bybit");
        state.pending_delistings["bybit_spot"]["SOLUSDT"] = dated;
        state.pending_delistings["bybit_perp"]["SOLUSDT"] = dated;
        const CheckedSide spot{"A", kAcc, "SOLUSDT", "SPOT"};
        EXPECT_EQ(tolvek::check_delisting_schedule(state, spot, row("bybit_spot")),
                  "発注中止(Bybit Spot 上場廃止予定): A SOLUSDT — 2025/12/31 に上場廃止予定（新規エントリー不可）");
        EXPECT_FALSE(tolvek::check_delisting_schedule(state, spot, row("bybit_perp")));
        const CheckedSide perp{"A", kAcc, "SOLUSDT", "USDT-FUTURES"};
        EXPECT_FALSE(tolvek::check_delisting_schedule(state, perp, row("bybit_spot")));
        EXPECT_TRUE(tolvek::check_delisting_schedule(state, perp, row("bybit_perp")));
    }
    for (const char* exchange : {"bitget", "bitget_uta"}) {
        EngineState state = with_account(exchange);
        state.pending_delistings["bitget_spot"]["SOLUSDT"] = undated;
        const CheckedSide spot{"A", kAcc, "SOLUSDT", "SPOT"};
        EXPECT_EQ(tolvek::check_delisting_schedule(state, spot, row("bitget_spot")),
                  "発注中止(Bitget Spot 上場廃止予定): A SOLUSDT — 日付不明 に上場廃止予定（新規エントリー不可）")
            << exchange;
    }
}

TEST(MarginBalance, FirstStableOrUnifiedBalanceAgainstQuantityTimesPrice) {
    EngineState state = with_account("bybit");
    const CheckedSide side{"A", kAcc, "BTCUSDT", "USDT-FUTURES"};
    EXPECT_EQ(tolvek::check_margin_balance(state, side, 0.1, 65000),
              "発注中止(残高不足): A avail=0.00 USDT < 必要6500.00 USDT (0.1000×65000.00)");
    state.balances["acc"] = {{"BTC", 1, 1, 0}, {"unified", 100, 99.5, 0}, {"USDT", 1e6, 1e6, 0}};
    EXPECT_EQ(tolvek::check_margin_balance(state, side, 0.1, 65000),
              "発注中止(残高不足): A avail=99.50 USDT < 必要6500.00 USDT (0.1000×65000.00)");
    state.balances["acc"] = {{"usdc", 6500, 6500, 0}};
    EXPECT_FALSE(tolvek::check_margin_balance(state, side, 0.1, 65000)) << "equal is enough";
    EXPECT_EQ(tolvek::check_margin_balance(state, side, 0.2, 65000),
              "発注中止(残高不足): A avail=6500.00 USDC < 必要13000.00 USDC (0.2000×65000.00)");
}

TEST(SpotSellCap, CapsToTheVenueBaseBalanceAlsoUnderSpotSuffix) {
    EngineState state = with_account("bybit");
    const CheckedSide spot{"B", kAcc, "SOLUSDT", "SPOT"};
    auto none = tolvek::cap_spot_sell_to_balance(state, spot, false, 2.0);
    EXPECT_EQ(none.quantity, 0.0);
    EXPECT_EQ(none.text, "発注中止(SpotBalance): B=SOL 残高なし");

    state.balances["acc"] = {{"sol_spot", 1.25, 1.25, 0}};
    auto capped = tolvek::cap_spot_sell_to_balance(state, spot, false, 2.0);
    EXPECT_EQ(capped.quantity, 1.25);
    EXPECT_EQ(capped.text, "SpotBalance: B=SOL 残高1.2500にキャップ (発注2.0000)");

    auto within = tolvek::cap_spot_sell_to_balance(state, spot, false, 1.0);
    EXPECT_EQ(within.quantity, 1.0);
    EXPECT_FALSE(within.text);

    // A buying side or a perpetual side keeps its quantity untouched.
    EXPECT_EQ(tolvek::cap_spot_sell_to_balance(state, spot, true, 9.0).quantity, 9.0);
    const CheckedSide perp{"B", kAcc, "SOLUSDT", "USDT-FUTURES"};
    EXPECT_EQ(tolvek::cap_spot_sell_to_balance(state, perp, false, 9.0).quantity, 9.0);
}

TEST(DepthWalk, VwapOverLevelsWithTheRestAtTheLastPrice) {
    const std::vector<tolvek::BookLevel> asks = {{100, 0.25}, {110, 0.25}};
    EXPECT_DOUBLE_EQ(tolvek::vwap_for_qty(asks, 99, 0.25), 100);
    EXPECT_DOUBLE_EQ(tolvek::vwap_for_qty(asks, 99, 0.5), 105);
    EXPECT_DOUBLE_EQ(tolvek::vwap_for_qty(asks, 99, 1.0), (25 + 27.5 + 55) / 1.0);
    EXPECT_DOUBLE_EQ(tolvek::vwap_for_qty({}, 99, 1.0), 99);
    EXPECT_DOUBLE_EQ(tolvek::vwap_for_qty(asks, 99, 0), 99);

    tolvek::LegBook a;
    a.best_ask_price = 100;
    a.best_bid_price = 99;
    a.depth_asks = asks;
    tolvek::LegBook b;
    b.best_bid_price = 101;
    b.best_ask_price = 102;
    using tolvek::OrderDirection;
    // Only a KuCoin side walks its depth.
    EXPECT_DOUBLE_EQ(tolvek::depth_edge_at_qty(OrderDirection::a_long_b_short, a, b, true, false, 0.5),
                     (1 - 105.0 / 101.0) * 100);
    EXPECT_DOUBLE_EQ(tolvek::depth_edge_at_qty(OrderDirection::a_long_b_short, a, b, false, false, 0.5),
                     (1 - 100.0 / 101.0) * 100);
    EXPECT_DOUBLE_EQ(tolvek::depth_edge_at_qty(OrderDirection::a_short_b_long, a, b, false, false, 0.5),
                     (99.0 / 102.0 - 1) * 100);
    b.best_bid_price = 0;
    EXPECT_EQ(tolvek::depth_edge_at_qty(OrderDirection::a_long_b_short, a, b, true, false, 0.5), 0.0);
}

TEST(SmallHelpers, AdaptiveDecimalsAndKucoinStatusNames) {
    EXPECT_EQ(tolvek::format_adaptive(65000.129), "65000.13");
    EXPECT_EQ(tolvek::format_adaptive(1000), "1000.00");
    EXPECT_EQ(tolvek::format_adaptive(999.99999), "1000.0000");
    EXPECT_EQ(tolvek::format_adaptive(1), "1.0000");
    EXPECT_EQ(tolvek::format_adaptive(0.5), "0.500000");
    EXPECT_EQ(tolvek::format_adaptive(0.001), "0.00100000");
    const std::pair<const char*, const char*> names[] = {{"0", "Init"},    {"2", "BeingSettled"}, {"3", "Settled"},
                                                         {"4", "Paused"},  {"5", "Closed"},       {"6", "CancelOnly"},
                                                         {"1", "Unknown"}, {"", "Unknown"}};
    for (const auto& [code, name] : names) EXPECT_EQ(tolvek::kucoin_status_name(code), name) << code;
    EngineState state = with_account("okx");
    EXPECT_EQ(tolvek::account_or_default(state, "acc").exchange, "okx");
    EXPECT_EQ(tolvek::account_or_default(state, "gone"), tolvek::AccountCredentials{});
}

}  // namespace
