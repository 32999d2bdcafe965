/*
 * Checks how the engine state becomes the JSON document sent to browsers, in two halves: the
 * writer's exact text, and the values the builder works out for tabs and accounts. The JSON tests
 * compare text from hand-made structures or from a whole engine state. The builder tests share a
 * fixture with one tab and two accounts, change it through a callback, and read the tab that is
 * built from it. Those changes add up within a test, so the order of its builds matters. Time is
 * held at one fixed instant, so ages and stamps come out exact.
 */
#include "loop/state_snapshot.hpp"

#include "testkit/env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

namespace {

using namespace tolvek;

// Ages are written as an offset from this, such as kNow - 5, so an expected stamp can be stated
// exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The trailing newlines are cut because the JSON text ends at its last brace, and a final newline
// in the file would fail the comparison. The empty check comes first, since back() on an empty
// string is undefined.
std::string golden(const std::string& name) {
    std::string text = testkit::read_file(std::filesystem::path(TOLVEK_SERVER_TEST_DIR) / "golden" / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Takes an ordered_json because that type keeps keys in document order. The plain json type sorts
// them, which would hide a key written in the wrong place.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The builder tests also call this with an id that already exists, to move that account to another
// venue without touching the tab.
void add_account(EngineState& s, const std::string& id, const std::string& exchange) {
    s.credentials.put_account(AccountCredentials{id, exchange, "label " + id, {}});
}

// The default update time makes a leg that is fresh at the fixed clock. Sizes and depth keep their
// defaults, so a test that needs depth has to add it.
LegBook leg(double bid, double ask, std::uint64_t updated = kNow) {
    LegBook b;
    b.best_bid_price = bid;
    b.best_ask_price = ask;
    b.updated_ms = updated;
    return b;
}

// ---- The JSON text ----

TEST(StateSnapshotJson, AnEngineWithoutTabsGivesTheTopLevelKeysOnly) {
    testkit::TestClock clock(static_cast<std::int64_t>(kNow));
    AppStateHandle app = make_app_state();
    // Cleared so the expected text doesn't depend on the tabs a new state may start with.
    app->engine.state->lock()->tabs.clear();
    // The whole text is compared, so key order, the lack of spaces and the 0.0 form of a zero rate
    // are all fixed here.
    EXPECT_EQ(full_state_to_json(build_full_state(*app)),
              R"({"tabs":[],"accounts":[],"restore_auto_on_restart":false,)"
              R"("kucoin_depth_display_count":25,"circuit_breakers":[],"usdjpy_rate":0.0,"usdjpy_updated_ms":0,)"
              R"("usdtwd_rate":0.0,"usdtwd_updated_ms":0})");
}

TEST(StateSnapshotJson, AFullEngineStateMatchesItsGoldenText) {
    testkit::TestClock clock(static_cast<std::int64_t>(kNow));
    AppStateHandle app = make_app_state();
    {
        // The guard lives only in this block, so the engine state is unlocked again before
        // build_full_state is called on the app.
        auto s = app->engine.state->lock();
        s->tabs.clear();
        add_account(*s, "acc-a", "bybit");
        add_account(*s, "acc-b", "bitbank");
        s->balances["acc-a"] = {BalanceEntry{"USDT", 1000.5, 900.25, -1.5}};
        s->positions["acc-a"] = {
            PositionEntry{"BTCUSDT", "long", "isolated", 0.5, 60000.0, 12.5, -0.25, 5.0, 30000.0, kNow}};
        s->from_ws["acc-a"] = AccountWsFlags{true, false};
        s->symbol_leverages["acc-a"] = {{"BTCUSDT", 5.0}};
        // Quotes and a newline need escaping, while the Japanese part covers text outside ASCII.
        s->fetch_errors["acc-b"] = FetchError{kNow - 5, "HTTP 500: \"down\"\n再試行"};
        s->circuit_breakers["bybit"] = CircuitBreaker{{kNow - 2, kNow - 1}, kNow - 100, kNow - 50, true};
        // The document without tabs has no webhook keys. With both addresses set here, the golden
        // text also settles whether they reach the output.
        s->webhook_url = "https://discord.example/api/webhooks/1/main";
        s->error_webhook_url = "https://discord.example/api/webhooks/2/error";
        s->restore_auto_on_restart = true;
        s->kucoin_depth_display_count = 10;
        s->usdjpy_rate = 150.0;
        s->usdjpy_updated_ms = kNow - 1000;
        s->usdtwd_rate = 32.5;
        s->usdtwd_updated_ms = kNow - 2000;

        TabState t;
        t.id = 3;
        t.token = "BTC";
        t.account_id_a = "acc-a";
        t.account_id_b = "acc-b";
        t.exchange_type_a = "bybit";
        t.exchange_type_b = "bitbank";
        t.symbol_a = "BTCUSDT";
        t.symbol_b = "btc_jpy";
        t.product_type_a = "USDT-FUTURES";
        t.product_type_b = "SPOT";
        t.page = "trade";
        t.memo = "メモ";
        t.book_a = leg(100.5, 100.6);
        t.book_a.best_bid_size = 2.0;
        t.book_a.best_ask_size = 1.0;
        t.book_a.depth_asks = {{100.5, 2.0}, {100.6, 1.0}};
        // Large enough to be written with an exponent; the small quantity on leg B does the same
        // at the other end of the scale.
        t.book_a.open_interest_usdt = 1e16;
        t.book_a.oi_updated_ms = kNow - 7;
        t.book_a.oi_from_ws = true;
        t.book_a.mark_price = 100.55;
        t.book_a.mark_price_from_ws = true;
        // JSON has no form for NaN or infinity. This bid and the infinite value in funding_b bring
        // both to the writer by way of the builder.
        t.book_b = leg(kNaN, 101.0, kNow - 10);
        t.book_b.open_interest_qty = 1.5e-7;
        t.funding_a = FundingInfo{0.0001, kNow + 3'600'000, 8, 0.003, -0.003, true};
        t.funding_b = FundingInfo{kInf, 0, 0, 0.0, -0.0, false};
        t.size1 = 100.0;
        t.size2 = 0.00001;
        t.auto_trade1_enabled = true;
        t.threshold1 = 0.3;
        t.auto_trade2_close_only = true;
        t.threshold2 = 1e-6;
        t.reverse_stop1_enabled = true;
        t.reverse_stop1_threshold = -0.5;
        t.reverse_stop2_threshold = 0.00012;
        t.last_trade_ms = kNow - 40'000;
        t.min_order_qty_a = 0.001;
        t.min_notional_a = 5.0;
        t.min_notional_b = 1500.0;
        t.qty_step_a = 0.001;
        t.qty_step_b = 0.0001;
        t.symbol_b_valid = false;
        // Set twice so the tab has an earlier status as well as a current one. No time is passed
        // in, so the fixed clock has to keep any stamp the same from run to run.
        set_status(t, "発注中...");
        set_status(t, "約定");
        s->tabs.push_back(t);
    }
    // Trade settings and edge marks are kept outside the engine state, each behind its own lock,
    // and are joined to the tab by its id, here 3. Each lock is held for a single statement, after
    // the engine lock has been let go.
    TabTradeConfig config;
    config.tab_id = 3;
    config.max_pos_value = 5000.0;
    config.delta_limit_multiplier = 2.0;
    config.auto_balancer_enabled = true;
    *app->trade_configs.lock() = {config};
    app->edge_mark.lock()->emplace(3, 0.25);

    EXPECT_EQ(full_state_to_json(build_full_state(*app)), golden("state_full.json"));
}

// Everything else stays at its default, so the optional values are empty until a test fills them.
TabDto plain_tab() {
    TabDto t;
    t.id = 1;
    t.name = "BTC";
    t.status = "待機中";
    return t;
}

// Two kinds of empty value are told apart: an effective minimum without a value loses its key,
// while an edge without a value keeps its key and is written as null.
TEST(StateSnapshotJson, OptionalKeysAreLeftOutAndEdgesWrittenAsNull) {
    FullStateDto state;
    state.tabs = {plain_tab()};
    auto doc = nlohmann::ordered_json::parse(full_state_to_json(state));
    const auto keys = keys_of(doc["tabs"][0]);
    // This count is without the two effective minimums, and the last check of the test builds on
    // it.
    ASSERT_EQ(keys.size(), 60u);
    const auto at = std::find(keys.begin(), keys.end(), "min_notional_b");
    ASSERT_NE(at, keys.end());
    // qty_step_a directly after min_notional_b shows that neither effective minimum was written
    // between them, not even as null.
    EXPECT_EQ(*(at + 1), "qty_step_a");
    EXPECT_TRUE(full_state_to_json(state).find(R"("edge1_eff":null,"edge2_eff":null,"edge_mark":null}])") !=
                std::string::npos);

    state.tabs[0].effective_min_notional_a_usdt = 5.0;
    state.tabs[0].edge_mark = kNaN;  // present but not finite: still null
    const std::string text = full_state_to_json(state);
    EXPECT_NE(text.find(R"("min_notional_b":0.0,"effective_min_notional_a_usdt":5.0,"qty_step_a":0.0,)"),
              std::string::npos);
    EXPECT_EQ(text.find("effective_min_notional_b_usdt"), std::string::npos);
    EXPECT_NE(text.find(R"("edge_mark":null})"), std::string::npos);
    // One more than the 60 before: the A minimum adds its key, while edge_mark was already there
    // as null.
    EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(text)["tabs"][0]).size(), 61u);
}

TEST(StateSnapshotJson, NumbersTextsAndAccounts) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a decimal point, as in 100.0, and negative zero keeps its sign. The
    // change to an exponent lies between 0.00001 and 1e-6, and the exponent has no padding zero.
    const std::vector<Case> numbers = {{100.0, "100.0"},   {0.0, "0.0"},   {-0.0, "-0.0"},       {1e16, "1e16"},
                                       {1.5e-7, "1.5e-7"}, {1e-6, "1e-6"}, {0.00001, "0.00001"}, {0.00012, "0.00012"},
                                       {kNaN, "null"},     {-kInf, "null"}};
    for (const Case& c : numbers) {
        SCOPED_TRACE(c.text);
        FullStateDto state;
        state.usdjpy_rate = c.value;
        // The comma marks the end of the number. Without it the row for 0.0 would also accept
        // 0.00001, which begins with the same characters.
        EXPECT_NE(full_state_to_json(state).find(std::string(R"("usdjpy_rate":)") + c.text + ","), std::string::npos);
    }

    FullStateDto state;
    TabDto tab = plain_tab();
    tab.funding_a.interval_hours = 8;
    tab.status_history = {{5, "⚠ 清算回避: \x01"}};
    state.tabs = {tab};
    AccountBalancesDto quiet;
    quiet.account_id = "a1";
    AccountBalancesDto failing = quiet;
    failing.account_id = "a2";
    failing.fetch_error = AccountFetchErrorDto{"bad \"key\"\nagain/再", 77};
    state.accounts = {quiet, failing};
    const std::string text = full_state_to_json(state);
    EXPECT_NE(text.find(R"("interval_hours":8,)"), std::string::npos);
    EXPECT_NE(text.find(R"("status":"待機中")"), std::string::npos);
    EXPECT_NE(text.find(R"("status_history":[{"ms":5,"text":"⚠ 清算回避: \u0001"}])"), std::string::npos);
    EXPECT_NE(text.find(R"("depth_bids":[],"depth_asks":[])"), std::string::npos);
    // The closing brace right after pos_from_ws shows that an account without an error has neither
    // of the fetch_error keys.
    EXPECT_NE(text.find(R"("account_id":"a1","label":"","exchange":"","balances":[],"positions":[],)"
                        R"("bal_from_ws":false,"pos_from_ws":false},)"),
              std::string::npos);
    // One optional error gives two flat keys, the text and its time. The slash is left unescaped.
    EXPECT_NE(text.find(R"("pos_from_ws":false,"fetch_error":"bad \"key\"\nagain/再","fetch_error_ms":77})"),
              std::string::npos);
}

// ---- The builder ----

class StateSnapshotTest : public ::testing::Test {
protected:
    // The base prices are 99 / 100 on A and 101 / 102 on B. Neither account is on KuCoin, so a
    // test has to move a leg there before an effective edge can appear.
    StateSnapshotTest() {
        auto s = app->engine.state->lock();
        s->tabs.clear();
        add_account(*s, "acc-a", "bybit");
        add_account(*s, "acc-b", "okx");
        TabState t;
        t.id = 1;
        t.account_id_a = "acc-a";
        t.account_id_b = "acc-b";
        t.symbol_a = "BTCUSDT";
        t.symbol_b = "BTC-USDT-SWAP";
        t.book_a = leg(99.0, 100.0);
        t.book_b = leg(101.0, 102.0);
        s->tabs.push_back(t);
    }

    // Setup runs under the engine lock, and the inner block releases it before the build. The
    // state isn't reset between calls, so a later build in the same test starts from what earlier
    // ones left. Setup must keep the first tab in place, because it holds a reference to it.
    TabDto build(const std::function<void(EngineState&, TabState&)>& setup) {
        {
            auto s = app->engine.state->lock();
            setup(*s, s->tabs.front());
        }
        return build_full_state(*app).tabs.at(0);
    }

    // Declared before app because members are built in this order: the fixed time is then in force
    // when the state is made, and outlives it on the way out.
    testkit::TestClock clock{static_cast<std::int64_t>(kNow)};
    AppStateHandle app = make_app_state();
};

TEST_F(StateSnapshotTest, VenueStatusTexts) {
    const TabDto usdm = build([](EngineState& s, TabState&) {
        add_account(s, "acc-a", "binance_perp");
        s.binance_blocked["BTCUSDT"] = "BREAK";
    });
    EXPECT_EQ(usdm.binance_symbol_status_reason, "⚠ Binance BREAK: A BTCUSDT — 取引制限中（新規エントリー不可）");

    // A spot leg never matches; the other side still does.
    const TabDto spot = build([](EngineState& s, TabState& t) {
        add_account(s, "acc-b", "binance");
        // Leg A is still on binance_perp with BTCUSDT blocked from the build before, so the
        // product type alone keeps it out of the text.
        t.product_type_a = "SPOT";
        t.symbol_b = "ETHUSDT";
        s.binance_blocked["ETHUSDT"] = "PRE_SETTLE";
    });
    EXPECT_EQ(spot.binance_symbol_status_reason, "⚠ Binance PRE_SETTLE: B ETHUSDT — 決済準備中（新規エントリー不可）");

    const TabDto capped = build([](EngineState& s, TabState& t) {
        add_account(s, "acc-a", "hyperliquid");
        add_account(s, "acc-b", "hyperliquid");
        t.product_type_a = "USDT-FUTURES";
        // Both legs are on a capped symbol, yet the text names A alone.
        t.symbol_a = t.symbol_b = "BTC";
        s.hyperliquid_oi_capped = {"BTC"};
    });
    EXPECT_EQ(capped.oi_cap_reason, "A BTC — Hyperliquid OI上限到達");

    const TabDto bybit = build([](EngineState& s, TabState& t) {
        // Moves leg A off Hyperliquid. BTC is still its symbol and still in the capped set, so the
        // empty oi_cap_reason below shows that the venue is checked too.
        add_account(s, "acc-a", "okx");
        add_account(s, "acc-b", "bybit");
        t.symbol_b = "SOLUSDT";
        s.bybit_prelaunch = {"SOLUSDT"};
        s.bybit_price_limit = {"SOLUSDT"};
        s.bitget_blocked["SOLUSDT"] = "offline";  // not a Bitget account: nothing
    });
    EXPECT_EQ(bybit.prelaunch_reason, "B SOLUSDT — Bybit オークションモード");
    EXPECT_EQ(bybit.price_limit_reason, "B SOLUSDT — 価格がBybit Price Cap/Floor外");
    EXPECT_EQ(bybit.bitget_symbol_status_reason, "");
    EXPECT_EQ(bybit.oi_cap_reason, "");

    struct Row {
        std::string (*fn)(std::string_view, std::string_view, std::string_view);
        const char* status;
        const char* text;
    };
    // The signs differ in weight: ⚠ bars new entries only, ⛔ bars all trading. KuCoin codes are
    // shown with a name, as in Closed(5), but 9 has none and reads Status(9), still as a full
    // stop.
    const std::vector<Row> rows = {
        {&binance_symbol_status_reason, "SETTLING", "⛔ Binance SETTLING: A X — 決済処理中（全取引不可）"},
        {&binance_symbol_status_reason, "PENDING_TRADING",
         "⚠ Binance PENDING_TRADING: A X — 取引開始待ち（新規エントリー不可）"},
        {&bitget_symbol_status_reason, "limit_open", "⚠ Bitget limit_open: A X — 新規ポジション制限中"},
        {&bitget_symbol_status_reason, "restrictedAPI", "⛔ Bitget restrictedAPI: A X — API制限中（全取引不可）"},
        {&bitget_symbol_status_reason, "halt", "⛔ Bitget halt: A X — 取引制限中（全取引不可）"},
        {&kucoin_symbol_status_reason, "6", "⚠ KuCoin CancelOnly(6): A X — 新規エントリー不可"},
        {&kucoin_symbol_status_reason, "5", "⛔ KuCoin Closed(5): A X — 取引終了（全取引不可）"},
        {&kucoin_symbol_status_reason, "9", "⛔ KuCoin Status(9): A X — 取引停止中（全取引不可）"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.fn("A", "X", r.status), r.text);
}

TEST_F(StateSnapshotTest, EffectiveEdgesWalkKuCoinDepth) {
    // Direction 1 buys on A and sells at B's bid of 101. The quantity is the size divided by A's
    // best ask, and the depth given here has to fill it.
    const auto kucoin_a = [](EngineState& s, TabState& t, std::vector<BookLevel> asks) {
        add_account(s, "acc-a", "kucoin_perp");
        t.symbol_a = "XBTUSDTM";
        t.size1 = 100.0;  // q1 = 100 / 100 = 1
        t.book_a.depth_asks = std::move(asks);
    };
    const TabDto exact = build([&](EngineState& s, TabState& t) { kucoin_a(s, t, {{100.0, 0.25}, {101.0, 0.75}}); });
    ASSERT_TRUE(exact.edge1_eff.has_value());
    // 0.25 at 100 plus 0.75 at 101 costs 25 + 75.75 = 100.75 for one unit, so the edge is 0.25 /
    // 101, about 0.25 percent. The best ask alone would give about 0.99.
    EXPECT_DOUBLE_EQ(*exact.edge1_eff, (1.0 - 100.75 / 101.0) * 100.0);
    EXPECT_EQ(exact.edge2_eff, std::nullopt);  // no size 2

    EXPECT_EQ(build([&](EngineState& s, TabState& t) { kucoin_a(s, t, {}); }).edge1_eff, std::nullopt);
    // Half a unit of depth can't fill the one unit wanted, so there is no edge at all, not one for
    // the part that fits.
    EXPECT_EQ(build([&](EngineState& s, TabState& t) { kucoin_a(s, t, {{100.0, 0.5}}); }).edge1_eff, std::nullopt);

    // q1 = 1.23 / 100 = 0.0123, brought down to the larger step 0.01, which the depth covers.
    const TabDto stepped = build([&](EngineState& s, TabState& t) {
        kucoin_a(s, t, {{100.0, 0.01}});
        t.size1 = 1.23;
        t.qty_step_a = 0.001;
        t.qty_step_b = 0.01;
    });
    // Unrounded, 0.0123 would exceed the 0.01 on offer and give no value, so having one proves the
    // rounding.
    ASSERT_TRUE(stepped.edge1_eff.has_value());
    EXPECT_DOUBLE_EQ(*stepped.edge1_eff, (1.0 - 100.0 / 101.0) * 100.0);

    // Direction 2 on a KuCoin leg B: bid A against B's asks.
    const TabDto two = build([&](EngineState& s, TabState& t) {
        add_account(s, "acc-a", "okx");
        add_account(s, "acc-b", "kucoin");
        t.size1 = 0.0;
        t.size2 = 99.0;  // q2 = 1
        t.book_b.depth_asks = {{102.0, 1.0}};
    });
    EXPECT_EQ(two.edge1_eff, std::nullopt);
    ASSERT_TRUE(two.edge2_eff.has_value());
    // 99 / 102 - 1 is about -2.94 percent: a losing edge is reported as it is, not cut off at
    // zero.
    EXPECT_DOUBLE_EQ(*two.edge2_eff, (99.0 / 102.0 - 1.0) * 100.0);

    // Two other legs: none, whatever their depth; a removed account falls back to the tab's venue.
    const TabDto plain = build([](EngineState& s, TabState& t) {
        add_account(s, "acc-b", "okx");
        add_account(s, "acc-a", "bybit");
        t.size1 = t.size2 = 100.0;
        t.book_a.depth_asks = {{100.0, 5.0}};
    });
    EXPECT_EQ(plain.edge1_eff, std::nullopt);
    EXPECT_EQ(plain.edge2_eff, std::nullopt);
    // Size 100 and five units of depth at 100 are left from the build before, so the venue is all
    // that was lacking for an edge.
    const TabDto removed = build([](EngineState& s, TabState& t) {
        s.credentials.remove_account("acc-a");
        t.exchange_type_a = "kucoin_perp";
        s.kucoin_blocked[t.symbol_a] = "6";
    });
    EXPECT_TRUE(removed.edge1_eff.has_value());
    // The symbol is blocked, yet no text appears: unlike the edge, the status text doesn't fall
    // back to the tab's venue when the account is gone.
    EXPECT_EQ(removed.kucoin_symbol_status_reason, "");
}

TEST_F(StateSnapshotTest, LocksMinimumsOpenInterestAndSettings) {
    // An update time of 0 means no rate was ever received. B's age is one millisecond over what
    // the next build accepts, but the text names A.
    const TabDto never = build([](EngineState&, TabState& t) {
        t.book_a.updated_ms = 0;
        t.book_b.updated_ms = kNow - 300'001;
    });
    EXPECT_EQ(never.data_stale_reason, "発注ロック: A側レート未受信");
    EXPECT_EQ(never.max_pos_value, 0.0);
    EXPECT_EQ(never.delta_limit_multiplier, 0.0);
    EXPECT_FALSE(never.auto_balancer_enabled);
    EXPECT_EQ(never.delta_limit_reason, "");
    EXPECT_EQ(never.edge_mark, std::nullopt);
    const TabDto edge_fresh = build([](EngineState&, TabState& t) {
        // An age of exactly 300,000 ms still counts as fresh.
        t.book_a.updated_ms = kNow - 300'000;
        t.book_b.updated_ms = kNow;
    });
    EXPECT_EQ(edge_fresh.data_stale_reason, "");

    TabTradeConfig config;
    config.tab_id = 1;
    config.max_pos_value = 700.0;
    config.delta_limit_multiplier = 1.0;
    config.auto_balancer_enabled = true;
    *app->trade_configs.lock() = {config};
    // An entry that holds no value must come out the same as having no entry.
    app->edge_mark.lock()->emplace(1, std::nullopt);
    const TabDto limited = build([](EngineState& s, TabState& t) {
        // The allowance is 99.5 / 25,000 = 0.00398, which the text rounds to four decimals as
        // 0.0040.
        t.size1 = t.size2 = 99.5;
        // Only A has a position; B has none and is counted as 0 in the difference.
        s.positions["acc-a"] = {PositionEntry{"BTCUSDT", "long", "crossed", 3.0}};
        // Leg A without a bid: its price for the minimum value is the ask.
        t.book_a.best_bid_price = 0.0;
        t.book_a.best_ask_price = 50'000.0;
        t.book_a.open_interest_usdt = 1'000'000.0;
        t.min_order_qty_a = 0.001;
    });
    EXPECT_EQ(limited.max_pos_value, 700.0);
    EXPECT_TRUE(limited.auto_balancer_enabled);
    EXPECT_EQ(limited.edge_mark, std::nullopt);
    // 1,000,000 / 50,000 = 20, so the ask is the price here as well; the mid of 25,000 would give
    // 40. The derived quantity shows in the book only, and oi_qty_a stays 0.
    EXPECT_EQ(limited.book_a.open_interest_qty, 20.0);
    EXPECT_EQ(limited.oi_qty_a, 0.0);
    EXPECT_EQ(limited.effective_min_notional_a_usdt, 50.0);  // 0.001 x 50,000 (the ask, no bid)
    // Mid A is (0 + 50,000) / 2 = 25,000: allowance 99.5 / 25,000 and |3 - 0| beyond it.
    EXPECT_EQ(limited.delta_limit_reason, "許容ズレ幅超過: |3.0000 - 0.0000| = 3.0000 > 0.0040");

    const TabDto yen = build([](EngineState& s, TabState& t) {
        add_account(s, "acc-b", "bitbank");
        s.usdjpy_rate = 150.0;
        t.min_notional_b = 1500.0;
        // Removes the 3.0 position of the build before, which would otherwise still exceed the
        // allowance.
        s.positions.clear();
    });
    // The bitbank minimum is in yen: 1500 / 150 = 10 USDT.
    EXPECT_EQ(yen.effective_min_notional_b_usdt, 10.0);
    EXPECT_EQ(yen.delta_limit_reason, "");

    // A KuCoin minimum in coins goes through contracts and back; without a multiplier it is used as it is.
    for (double multiplier : {0.001, 0.0}) {
        // With 0.001 per contract, 0.002 coins are 2 contracts, which make 0.002 coins again; at a
        // price of 100 both rounds give 0.2. The 1500 left from the yen build has to be cleared,
        // or it would count as a minimum too.
        const TabDto kucoin = build([&](EngineState& s, TabState& t) {
            add_account(s, "acc-b", "kucoin_perp");
            t.min_order_qty_b = 0.002;
            t.min_notional_b = 0.0;
            t.contract_multiplier_b = multiplier;
            t.book_b = leg(100.0, 100.0);
        });
        ASSERT_TRUE(kucoin.effective_min_notional_b_usdt.has_value());
        // Compared with a tolerance because the way through contracts and back may leave a
        // rounding error.
        EXPECT_NEAR(*kucoin.effective_min_notional_b_usdt, 0.2, 1e-12);
    }
}

TEST_F(StateSnapshotTest, AccountsBreakersAndRates) {
    {
        auto s = app->engine.state->lock();
        // No tab uses this account, but it must be listed all the same.
        add_account(*s, "unused", "grvt");
        s->balances["acc-a"] = {BalanceEntry{"USDT", 10.0, 9.0, 0.5}};
        s->positions["acc-b"] = {
            PositionEntry{"BTC-USDT-SWAP", "short", "crossed", 2.0, 100.0, 1.0, 2.0, 3.0, 150.0, kNow}};
        // The first flag is for balances and the second for positions; they differ so that a swap
        // would show.
        s->from_ws["acc-b"] = AccountWsFlags{false, true};
        s->fetch_errors["unused"] = FetchError{kNow - 1, "timeout"};
        // No account has this id, so the error must not create a fourth entry in the list.
        s->fetch_errors["nobody"] = FetchError{kNow - 1, "ignored"};
        s->circuit_breakers["okx"] = CircuitBreaker{{kNow - 1}, 0, 0, false};
        s->usdtwd_rate = 32.0;
        s->usdtwd_updated_ms = kNow - 3;
    }
    const FullStateDto state = build_full_state(*app);
    ASSERT_EQ(state.accounts.size(), 3u);
    EXPECT_EQ(state.accounts[0].account_id, "acc-a");
    EXPECT_EQ(state.accounts[0].balances, (std::vector<BalanceDto>{{"USDT", 10.0, 9.0, 0.5}}));
    // The margin mode and the update time of the stored position aren't carried over.
    EXPECT_EQ(state.accounts[1].positions,
              (std::vector<PositionDto>{{"BTC-USDT-SWAP", "short", 2.0, 100.0, 1.0, 2.0, 3.0, 150.0}}));
    EXPECT_TRUE(state.accounts[1].pos_from_ws);
    EXPECT_FALSE(state.accounts[1].bal_from_ws);
    EXPECT_EQ(state.accounts[2].exchange, "grvt");
    EXPECT_EQ(state.accounts[2].fetch_error, (AccountFetchErrorDto{"timeout", kNow - 1}));
    // The list of times is reduced to its length, here 1.
    EXPECT_EQ(state.circuit_breakers, (std::vector<CircuitBreakerDto>{{"okx", false, 0, 1}}));
    EXPECT_EQ(state.usdtwd_rate, 32.0);
    EXPECT_EQ(state.usdtwd_updated_ms, kNow - 3);
}

}  // namespace
