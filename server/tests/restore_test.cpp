/*
 * Checks how a loaded configuration is turned into engine state, and the table of product types by
 * exchange id. Most tests fill an AppConfig, call apply_config_to_engine, and then compare the
 * locked state with the list of per-tab configs the call returns, which must agree on ids and
 * switches. Accounts are added to the engine before the call, because a tab's venue is looked up
 * among them. No test holds the engine's lock across the call.
 */
#include "restore.hpp"

#include "exchange/product_types.hpp"

#include <gtest/gtest.h>

namespace {

using tolvek::AppConfig;
using tolvek::EngineState;
using tolvek::Shared;
using tolvek::TabConfig;

// The id is both the map key and the credentials' own id; tabs refer to it through account_id_a
// and account_id_b.
void add_account(EngineState& s, const std::string& id, const std::string& exchange) {
    tolvek::AccountCredentials a;
    a.id = id;
    a.exchange = exchange;
    s.credentials.accounts[id] = a;
}

// Works on a copy and returns it. A new switch has to be added here and to the list in
// SwitchesFollowTheRestoreSetting, or that test will not cover it.
TabConfig all_switches_on(TabConfig t) {
    t.auto_trade1_enabled = t.auto_trade1_close_only = t.auto_trade2_enabled = t.auto_trade2_close_only = true;
    t.reverse_stop1_enabled = t.reverse_stop2_enabled = t.auto_balancer_enabled = true;
    return t;
}

TEST(Restore, TabsAreNumberedInFileOrderAndFieldsFallBack) {
    Shared<EngineState> engine;
    engine.lock()->tabs[0].id = 9;  // whatever the engine started with is replaced
    AppConfig config;
    TabConfig first;
    first.name = "";
    first.token = "ETH";
    // Text that is no number falls back to the default size 0.01, just as the empty threshold2
    // below falls back to 0.02.
    first.size1 = "abc";
    first.size2 = "0.5";
    first.threshold1 = "0.1";
    first.threshold2 = "";
    first.max_position_value = "";
    first.delta_limit_multiplier = "2.5";
    first.reverse_stop1_threshold = "-0.4";
    first.page = "";
    TabConfig second;
    second.name = "";
    second.token = "";
    second.size1 = " 1";
    // Exponent notation is readable: this limit comes back as 1000.0.
    second.max_position_value = "1e3";
    second.symbol_a = "SOLUSDT";
    second.memo = "メモ";
    second.page = "trade";
    config.tabs = {first, second};
    // The position limit and the delta multiplier are checked on the returned configs, the
    // remaining values on the engine's tabs.
    const auto configs = tolvek::apply_config_to_engine(engine, config);
    auto s = engine.lock();
    ASSERT_EQ(s->tabs.size(), 2u);
    EXPECT_EQ(s->tabs[0].id, 1u);
    EXPECT_EQ(s->tabs[1].id, 2u);
    EXPECT_EQ(s->next_tab_id, 3u);
    EXPECT_EQ(s->tabs[0].token, "ETH");
    EXPECT_EQ(s->tabs[1].token, "BTC");
    EXPECT_EQ(s->tabs[0].size1, 0.01);
    EXPECT_EQ(s->tabs[0].size2, 0.5);
    EXPECT_EQ(s->tabs[1].size1, 0.01);  // a blank before the digits is unreadable
    EXPECT_EQ(s->tabs[0].threshold1, 0.1);
    EXPECT_EQ(s->tabs[0].threshold2, 0.02);
    // The minus sign survives, so a negative threshold is a legal value and not a reason to fall
    // back.
    EXPECT_EQ(s->tabs[0].reverse_stop1_threshold, -0.4);
    EXPECT_EQ(s->tabs[0].reverse_stop2_threshold, 0.0);
    EXPECT_EQ(s->tabs[0].page, "pro");
    EXPECT_EQ(s->tabs[1].page, "trade");
    // The first tab's token is ETH, yet its unset symbols come out as the BTC defaults: symbols
    // are not derived from the token.
    EXPECT_EQ(s->tabs[0].symbol_a, "BTC_USDT_Perp");
    EXPECT_EQ(s->tabs[0].symbol_b, "BTCUSDT");
    EXPECT_EQ(s->tabs[1].symbol_a, "SOLUSDT");
    EXPECT_EQ(s->tabs[1].memo, "メモ");
    EXPECT_EQ(s->tabs[0].status, "待機中");
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].tab_id, 1u);
    // An empty limit becomes 0.0 here, unlike sizes and thresholds, which fall back to non-zero
    // defaults.
    EXPECT_EQ(configs[0].max_pos_value, 0.0);
    EXPECT_EQ(configs[0].delta_limit_multiplier, 2.5);
    EXPECT_EQ(configs[1].tab_id, 2u);
    EXPECT_EQ(configs[1].max_pos_value, 1000.0);
}

TEST(Restore, SwitchesFollowTheRestoreSetting) {
    // Every switch is on in the file in both rounds, so with the setting off the call itself has
    // to clear them.
    for (bool restore : {false, true}) {
        Shared<EngineState> engine;
        AppConfig config;
        config.restore_auto_on_restart = restore;
        config.tabs = {all_switches_on(TabConfig{})};
        const auto configs = tolvek::apply_config_to_engine(engine, config);
        // Copies the tab, so the lock is released at the end of this statement and the checks
        // below run without it.
        const auto tab = engine.lock()->tabs.at(0);
        const auto& c = configs.at(0);
        // The switches are checked in both places, the engine's tab and the returned config, since
        // one cleared without the other would leave them in disagreement. The balancer is checked
        // only in the returned config.
        for (bool on :
             {tab.auto_trade1_enabled, tab.auto_trade1_close_only, tab.auto_trade2_enabled, tab.auto_trade2_close_only,
              tab.reverse_stop1_enabled, tab.reverse_stop2_enabled, c.auto_trade1_enabled, c.auto_trade1_close_only,
              c.auto_trade2_enabled, c.auto_trade2_close_only, c.reverse_stop1_enabled, c.reverse_stop2_enabled,
              c.auto_balancer_enabled})
            EXPECT_EQ(on, restore);
    }
}

TEST(Restore, ProductTypeAndExchangeComeFromTheAccountsVenue) {
    Shared<EngineState> engine;
    // Each lock is a temporary that ends with its statement, so the next line can take it again.
    add_account(*engine.lock(), "okx-1", "okx");
    add_account(*engine.lock(), "bybit-1", "bybit");
    add_account(*engine.lock(), "bb-1", "bitbank");
    AppConfig config;
    TabConfig spot_on_okx;
    spot_on_okx.account_id_a = "okx-1";
    spot_on_okx.product_type_a = "SPOT";  // OKX offers only USDT-FUTURES
    spot_on_okx.account_id_b = "bybit-1";
    spot_on_okx.product_type_b = "SPOT";
    TabConfig unknown;
    // No account has this id, so there is no venue to ask: the exchange type stays empty and the
    // requested SPOT is not kept.
    unknown.account_id_a = "gone";
    unknown.product_type_a = "SPOT";
    unknown.account_id_b = "bb-1";
    // An exchange type written in the file wins over the account's own venue id, which is
    // "bitbank" here.
    unknown.exchange_type_b = "bitbank_custom";
    config.tabs = {spot_on_okx, unknown};
    tolvek::apply_config_to_engine(engine, config);
    auto s = engine.lock();
    EXPECT_EQ(s->tabs[0].product_type_a, "USDT-FUTURES");
    EXPECT_EQ(s->tabs[0].product_type_b, "SPOT");
    EXPECT_EQ(s->tabs[0].exchange_type_a, "okx");
    EXPECT_EQ(s->tabs[0].exchange_type_b, "bybit");
    EXPECT_EQ(s->tabs[1].product_type_a, "USDT-FUTURES");  // unknown account: the fallback
    EXPECT_EQ(s->tabs[1].exchange_type_a, "");
    EXPECT_EQ(s->tabs[1].product_type_b, "SPOT");  // bitbank's only product type
    EXPECT_EQ(s->tabs[1].exchange_type_b, "bitbank_custom");
}

TEST(Restore, FileWithoutTabsStillBringsItsSettings) {
    Shared<EngineState> engine;
    // A copy taken before the call, to show that the engine's starting tab is left as it was when
    // the file has no tabs and no last id.
    const auto before = engine.lock()->tabs;
    AppConfig config;
    config.webhook_url = "https://discord.com/api/webhooks/1/a";
    config.error_webhook_url = "https://discord.com/api/webhooks/2/b";
    config.restore_auto_on_restart = true;
    config.trade_defaults.size_jpy = 12345.0;
    config.trade_defaults.delta_lim = 0.7;
    config.single_side_abort_count = 4;
    config.block_announced_delisting = false;
    // The returned list has one entry per tab in the file, so it is empty although the other
    // settings are applied.
    EXPECT_TRUE(tolvek::apply_config_to_engine(engine, config).empty());
    auto s = engine.lock();
    EXPECT_EQ(s->tabs, before);
    EXPECT_EQ(s->next_tab_id, 2u);
    EXPECT_EQ(s->webhook_url, config.webhook_url);
    EXPECT_EQ(s->error_webhook_url, config.error_webhook_url);
    EXPECT_TRUE(s->restore_auto_on_restart);
    EXPECT_EQ(s->trade_defaults, config.trade_defaults);
    EXPECT_EQ(s->single_side_abort_count, 4u);
    EXPECT_FALSE(s->block_announced_delisting);
}

TEST(Restore, KeptIdsStayAndTabsWithoutOneGetIdsNoTabEverHad) {
    auto tab_with = [](std::uint64_t id, std::string name) {
        TabConfig t;
        t.id = id;
        t.name = std::move(name);
        return t;
    };
    struct Case {
        std::vector<std::uint64_t> file_ids;  // 0: the tab has no id
        // The highest id handed out so far, as the file remembers it. It can be above the ids
        // present, when tabs were deleted, or below them.
        std::uint64_t last_tab_id;
        std::vector<std::uint64_t> ids;
        std::uint64_t next;
    };
    // New ids start above both the counter and the highest id in the file. For {4, 0, 2} with
    // counter 0 that is 5, leaving 6 as next. For {3, 3, 0} with counter 7 the second 3 becomes 8
    // and the 0 becomes 9, leaving 10.
    for (const Case& c : {
             Case{{0, 0, 0}, 0, {1, 2, 3}, 4},  // written before ids were kept
             Case{{1, 2, 3, 4, 5, 6, 8, 9}, 9, {1, 2, 3, 4, 5, 6, 8, 9}, 10},
             Case{{8, 9}, 9, {8, 9}, 10},        // tab order is the file's, not the ids'
             Case{{9, 8}, 12, {9, 8}, 13},       // deleted tabs 10 to 12 are not handed out again
             Case{{4, 0, 2}, 0, {4, 5, 2}, 6},   // a tab added to the file by hand
             Case{{3, 3, 0}, 7, {3, 8, 9}, 10},  // a repeated id stays with its first tab
             Case{{20}, 5, {20}, 21},            // a counter behind the ids
         }) {
        Shared<EngineState> engine;
        AppConfig config;
        config.last_tab_id = c.last_tab_id;
        for (std::size_t i = 0; i < c.file_ids.size(); ++i)
            config.tabs.push_back(tab_with(c.file_ids[i], "T" + std::to_string(i)));
        const auto configs = tolvek::apply_config_to_engine(engine, config);
        auto s = engine.lock();
        ASSERT_EQ(s->tabs.size(), c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(s->tabs[i].id, c.ids[i]) << i;
            // The config's name is what ends up in the tab's token, which also proves that the
            // file's order was kept.
            EXPECT_EQ(s->tabs[i].token, "T" + std::to_string(i));
            EXPECT_EQ(configs[i].tab_id, c.ids[i]);
            // Compares addresses: the lookup must yield the very element in the list, not an equal
            // one.
            EXPECT_EQ(s->find_tab(c.ids[i]), &s->tabs[i]);
        }
        EXPECT_EQ(s->next_tab_id, c.next);
    }
}

TEST(Restore, TheStartingTabOfAFileWithoutTabsTakesAnIdNoDeletedTabHad) {
    // The engine's own tab is renumbered to one past the last id: with 9 remembered it becomes 10
    // and the next id is 11. With 0 it keeps 1.
    for (const auto& [last, id] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 2}, {9, 10}}) {
        Shared<EngineState> engine;
        AppConfig config;
        config.last_tab_id = last;
        EXPECT_TRUE(tolvek::apply_config_to_engine(engine, config).empty());
        auto s = engine.lock();
        ASSERT_EQ(s->tabs.size(), 1u);
        EXPECT_EQ(s->tabs[0].id, id) << last;
        EXPECT_EQ(s->next_tab_id, id + 1) << last;
    }
}

TEST(Restore, DepthCountAndTimeZoneRules) {
    struct Case {
        std::uint32_t depth;
        std::uint32_t expected;
    };
    // The count is clamped to 1 to 50: 0 is raised to 1, 80 is lowered to 50, and both bounds pass
    // unchanged.
    for (const Case& c : {Case{0, 1}, Case{80, 50}, Case{25, 25}, Case{1, 1}, Case{50, 50}}) {
        Shared<EngineState> engine;
        AppConfig config;
        config.kucoin_depth_display_count = c.depth;
        tolvek::apply_config_to_engine(engine, config);
        EXPECT_EQ(engine.lock()->kucoin_depth_display_count, c.expected) << c.depth;
    }
    // A zone that is empty or only blanks becomes the default, but one with other text is kept
    // exactly, including its surrounding blanks.
    for (const auto& [zone, expected] : std::vector<std::pair<std::string, std::string>>{
             {"  \t ", "Asia/Tokyo"}, {"", "Asia/Tokyo"}, {" Europe/Paris ", " Europe/Paris "}, {"UTC", "UTC"}}) {
        Shared<EngineState> engine;
        AppConfig config;
        config.display_timezone = zone;
        tolvek::apply_config_to_engine(engine, config);
        EXPECT_EQ(engine.lock()->display_timezone, expected) << "[" << zone << "]";
    }
}

TEST(ProductTypes, TableByExchangeId) {
    using tolvek::product_types;
    // Each entry is a pair of product type id and display label. The size is asserted first
    // because the next line indexes the list.
    ASSERT_EQ(product_types("bitget_uta").size(), 4u);
    EXPECT_EQ(product_types("bitget_uta")[2].first, "COIN-FUTURES");
    EXPECT_EQ(product_types("binance_pm")[1].second, "Spot (Margin)");
    EXPECT_EQ(product_types("binance"), product_types("binance_perp"));
    EXPECT_EQ(product_types("kucoin")[0].second, "USDT Perp");
    EXPECT_EQ(product_types("bitopro")[0], (tolvek::ProductTypeOption{"SPOT", "Spot (TWD)"}));
    EXPECT_EQ(product_types("binance_japan")[0].second, "Spot (JPY)");
    // Lookup is by exact id: another letter case or an added suffix finds nothing, and an unknown
    // id gives an empty list instead of an error.
    for (const char* none : {"", "Bybit", "bybit_spot", "hyperliquid_spot", "bitget_uta_usdc", "nope"})
        EXPECT_TRUE(product_types(none).empty()) << none;
}

}  // namespace
