// The configuration file: built-in and absent-key values, fallbacks, repairs and migrations on
// load, the written layout, atomic saves and keeping a damaged file aside.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.hpp"
#include "config/app_config.hpp"
#include "config/order_types_file.hpp"
#include "json/record.hpp"
#include "testkit/env.hpp"

namespace {

using namespace tolvek;
using tolvek::log::Level;
namespace fs = std::filesystem;

// The tests count this log line exactly. Its 5 is the length of the list expected_migrated_rules()
// returns, so the two have to change together.
const std::string kMigrated = "[config] Migrated edge_monitor legacy thresholds to 5 alert rules";

// Rules a load must produce from an edge threshold t, a funding rate difference f and a time
// window w. f is passed as a magnitude: the plus rule uses f and the minus rule -f. The last two
// rules carry fixed limits and do not depend on the arguments.
std::vector<AlertRule> expected_migrated_rules(double t, double f, double w) {
    using M = AlertMetric;
    using O = AlertOp;
    // Tests compare whole vectors, so the order of the rules, their ids, their names and the order
    // of their conditions all count.
    return {
        {"legacy-edge-basic", "Edge乖離（基本）", true, AlertLogic::or_, {{M::edge1, O::gt, t}, {M::edge2, O::gt, t}}},
        {"legacy-fr-plus",
         "FR差検知（プラス側）",
         true,
         AlertLogic::and_,
         {{M::interval_hours_min, O::lte, 1.0}, {M::fr_diff_pct, O::gt, f}, {M::fr_diff_remaining_min, O::lt, w}}},
        {"legacy-fr-minus",
         "FR差検知（マイナス側）",
         true,
         AlertLogic::and_,
         {{M::interval_hours_min, O::lte, 1.0}, {M::fr_diff_pct, O::lt, -f}, {M::fr_diff_remaining_min, O::lt, w}}},
        {"default-fr-edge-plus",
         "FR×Edge（プラス側）",
         true,
         AlertLogic::and_,
         {{M::fr_diff_pct, O::gt, 0.4}, {M::edge2, O::gt, 1.0}}},
        {"default-fr-edge-minus",
         "FR×Edge（マイナス側）",
         true,
         AlertLogic::and_,
         {{M::fr_diff_pct, O::lt, -0.4}, {M::edge1, O::gt, 1.0}}},
    };
}

// The name is relative, so the file lands in whatever folder is current, which the fixture's
// TempWorkDir sets. It replaces the text directly, without going through save_config().
void write_config(const std::string& text) {
    testkit::write_file(std::string(kConfigFileName), text);
}

// Writes the text and loads it at once. Warnings and migration lines from that load end up in the
// fixture's capture.
AppConfig load_text(const std::string& text) {
    write_config(text);
    return load_config();
}

// A default-constructed directory_iterator is the end, so the distance is the number of entries
// directly in the folder. Tests use it to notice leftover temporary files or a file that should
// not have been created.
std::size_t entries_in_working_folder() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("."), fs::directory_iterator()));
}

// Each test gets its own working folder and its own log capture. The folder is declared first, so
// it is set up before capturing starts and removed after capturing ends.
class ConfigFile : public ::testing::Test {
protected:
    testkit::TempWorkDir work;
    tolvek::log::Capture capture;
};

// Two sets of fallback values exist. Without a file the time zone is empty, the delisting block is
// off and the abort count is 0; a file that merely lacks these keys gives Asia/Tokyo, true and 3,
// as the next test shows.
TEST_F(ConfigFile, WithoutAFileLoadingGivesTheBuiltInConfigurationAndCreatesNothing) {
    AppConfig c = load_config();
    EXPECT_TRUE(c.tabs.empty());
    EXPECT_EQ(c.display_timezone, "");
    EXPECT_FALSE(c.block_announced_delisting);
    EXPECT_EQ(c.single_side_abort_count, 0u);
    EXPECT_EQ(c.kucoin_depth_display_count, 25u);
    EXPECT_EQ(c.pnl_calc_mode, "all");
    EXPECT_EQ(c.trade_defaults, (TradeDefaults{5000.0, 0.3, 50000.0, 3.0}));
    EXPECT_EQ(c.fr_history, FrHistoryConfig{});
    // The rules are there even without a file, built from the fallback thresholds 5.0, 0.1 and
    // 10.0.
    EXPECT_EQ(c.edge_monitor.alert_rules, expected_migrated_rules(5.0, 0.1, 10.0));
    // A fresh install has no legacy thresholds to migrate: nothing is logged.
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(entries_in_working_folder(), 0u);
}

// White space after the closing brace is accepted, while other text there makes the file unusable,
// as in the text_after_the_brace case below.
TEST_F(ConfigFile, AnEmptyObjectGivesTheAbsentKeyValues) {
    AppConfig c = load_text("{}\n \t");
    EXPECT_EQ(c.display_timezone, "Asia/Tokyo");
    EXPECT_TRUE(c.block_announced_delisting);
    EXPECT_EQ(c.single_side_abort_count, 3u);
    EXPECT_EQ(c.kucoin_depth_display_count, 25u);
    EXPECT_EQ(c.pnl_calc_mode, "all");
    EXPECT_EQ(c.trade_defaults, TradeDefaults{});
    EXPECT_EQ(c.asset_notify, AssetNotifyConfig{});
    EXPECT_EQ(c.fr_history, FrHistoryConfig{});
    EXPECT_TRUE(c.fr_history.enabled);
    EXPECT_EQ(c.edge_monitor.alert_rules.size(), 5u);
    EXPECT_EQ(capture.count(kMigrated), 0u);  // the file held no legacy thresholds
    EXPECT_FALSE(capture.contains(Level::warn, "[config]"));
    EXPECT_EQ(testkit::read_file(std::string(kConfigFileName)), "{}\n \t");  // loading never writes
}

// One file that must be refused as a whole. The logged text need only occur within the warning, so
// some cases give just the part that matters.
struct BadFile {
    const char* name;
    std::string text;
    const char* logged;  // the reader's message, in the warning
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// struct, whose text may not be valid UTF-8.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

// ConfigFile already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UnusableFile : public ConfigFile, public ::testing::WithParamInterface<BadFile> {};

// One bad value rejects the whole file: the result is the built-in configuration, not the
// absent-key values with the good keys merged in. An empty time zone and a count of 0 tell the two
// apart.
TEST_P(UnusableFile, GivesTheBuiltInConfigurationAndSaysWhy) {
    const auto& c = GetParam();
    AppConfig loaded = load_text(c.text);
    EXPECT_EQ(loaded.display_timezone, "");
    EXPECT_FALSE(loaded.block_announced_delisting);
    EXPECT_EQ(loaded.single_side_abort_count, 0u);
    EXPECT_TRUE(loaded.tabs.empty());
    EXPECT_TRUE(capture.contains(Level::warn, c.logged)) << "no warning with: " << c.logged;
    EXPECT_TRUE(capture.contains(Level::warn, "; using the built-in configuration"));
    // A refused file stays on disk byte for byte, so its content can still be rescued; a load
    // neither repairs nor deletes it.
    EXPECT_EQ(testkit::read_file(std::string(kConfigFileName)), c.text);
}

// Columns count from 1 and point at the last character read: {"tabs":[ is nine characters long, so
// its end is reported at column 9, and an empty file ends at column 0. The name of each case
// becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableFile,
    ::testing::Values(
        BadFile{"empty", "", "[config] Cannot parse tolvek_config.json: EOF while parsing a value at line 1 column 0"},
        BadFile{"syntax", "{\"tabs\":[", "EOF while parsing a list at line 1 column 9"},
        BadFile{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        BadFile{"text_after_the_brace", "{} x", "trailing characters at line 1 column 4"},
        BadFile{"not_utf8", "{\"token\":\"\xff\"}",
                "[config] Cannot read tolvek_config.json: stream did not contain valid UTF-8"},
        BadFile{"size_as_number", R"({"tabs":[{"size1":5}]})",
                "invalid type: integer `5`, expected a string at line 1 column 19"},
        BadFile{"negative_count", R"({"kucoin_depth_display_count":-1})",
                "invalid value: integer `-1`, expected u32 at line 1 column 32"},
        BadFile{"fractional_count", R"({"single_side_abort_count":2.5})",
                "invalid type: floating point `2.5`, expected u32 at line 1 column 30"},
        BadFile{"null", "null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
        BadFile{"rule_without_name", R"({"edge_monitor":{"alert_rules":[{"id":"a"}]}})", "missing field `name`"},
        BadFile{"group_without_name", R"({"asset_notify":{"groups":[{"id":"g"}]}})", "missing field `name`"},
        BadFile{"null_trade_defaults", R"({"trade_defaults":{"delta_lim":null}})", "invalid type: null, expected f64"}),
    [](const auto& info) { return std::string(info.param.name); });

// In a file without tabs the old top-level keys make one tab: token gives both its name and its
// token, grvt_symbol becomes side A and bitget_symbol side B.
TEST_F(ConfigFile, LegacyFlatFileBecomesOneTab) {
    AppConfig c = load_text(R"({"token":"BTC","grvt_symbol":"BTC_USDT_Perp","bitget_symbol":"BTCUSDT","size1":"0.1"})");
    TabConfig expected;
    expected.name = "BTC";
    expected.token = "BTC";
    expected.symbol_a = "BTC_USDT_Perp";
    expected.symbol_b = "BTCUSDT";
    expected.size1 = "0.1";
    expected.page = "pro";
    ASSERT_EQ(c.tabs.size(), 1u);
    EXPECT_EQ(c.tabs[0], expected);
    EXPECT_EQ(c.token, "BTC");  // the legacy keys stay
    EXPECT_EQ(c.size1, "0.1");

    // A symbol alone is enough to make the tab; without a token its name and token stay empty.
    c = load_text(R"({"grvt_symbol":"ETH_USDT_Perp"})");
    ASSERT_EQ(c.tabs.size(), 1u);
    EXPECT_EQ(c.tabs[0].name, "");
    EXPECT_EQ(c.tabs[0].token, "");
    EXPECT_EQ(c.tabs[0].symbol_a, "ETH_USDT_Perp");

    // A tab list in the file wins: the legacy token next to it adds no second tab and does not
    // rename the one that is there.
    c = load_text(R"({"token":"BTC","tabs":[{"name":"mine"}]})");
    ASSERT_EQ(c.tabs.size(), 1u);
    EXPECT_EQ(c.tabs[0].name, "mine");
}

// Depth counts from 1 to 50 are kept, and 0 and 51 fall back to 25. An empty profit mode becomes
// "all", but an unknown one such as "other" passes through unchanged.
TEST_F(ConfigFile, RepairsCountsAndProfitModeInTheLoadedCopyOnly) {
    struct Row {
        const char* text;
        std::uint32_t depth;
        const char* pnl;
    };
    for (const Row& row :
         {Row{R"({"kucoin_depth_display_count":0})", 25, "all"}, Row{R"({"kucoin_depth_display_count":1})", 1, "all"},
          Row{R"({"kucoin_depth_display_count":50})", 50, "all"},
          Row{R"({"kucoin_depth_display_count":51})", 25, "all"}, Row{R"({"pnl_calc_mode":"hedged"})", 25, "hedged"},
          Row{R"({"pnl_calc_mode":""})", 25, "all"}, Row{R"({"pnl_calc_mode":"other"})", 25, "other"}}) {
        SCOPED_TRACE(row.text);
        AppConfig c = load_text(row.text);
        EXPECT_EQ(c.kucoin_depth_display_count, row.depth);
        EXPECT_EQ(c.pnl_calc_mode, row.pnl);
        // The repair lives in memory only; the file keeps the value it had until something saves.
        EXPECT_EQ(testkit::read_file(std::string(kConfigFileName)), row.text);
    }
}

TEST_F(ConfigFile, AlertRulesAreMigratedFromLegacyThresholdsOnlyWithoutARuleList) {
    // Unusable thresholds are mended on the way: -0.2 counts by its size as 0.2, and a window of 0
    // falls back to 10.
    AppConfig c =
        load_text(R"({"edge_monitor":{"threshold_pct":2.5,"fr_diff_threshold_pct":-0.2,"fr_diff_time_window_min":0}})");
    EXPECT_EQ(c.edge_monitor.alert_rules, expected_migrated_rules(2.5, 0.2, 10.0));
    EXPECT_EQ(capture.count(kMigrated), 1u);

    // One legacy key is enough to be announced; the two missing thresholds take 5.0 and 0.1. The
    // count reaches 2 because the capture still holds the line from the load before.
    c = load_text(R"({"edge_monitor":{"fr_diff_time_window_min":7}})");
    EXPECT_EQ(c.edge_monitor.alert_rules, expected_migrated_rules(5.0, 0.1, 7.0));
    EXPECT_EQ(capture.count(kMigrated), 2u);

    // Rules are made only where the file has no rule list; the line tells of thresholds found in
    // such a file, in either form, and the rules of an edge monitor without them come silently. An
    // array form that reaches the rules' place holds a rule list, empty or not.
    struct Row {
        // The whole configuration file, in object or in array form.
        const char* text;
        std::size_t rules;
        // Whether the migration line must be logged; rules can also appear without it.
        bool announced;
    };
    // In array form a value's position decides its key. The rule list is the tenth value of the
    // edge monitor, so nine values leave it absent and give 5 rules, while a tenth [] means no
    // rules, even with a threshold of 2.5 after it. The edge monitor is itself the tenth value of
    // the outer array.
    const Row rows[] = {
        {R"({"edge_monitor":{"enabled":true}})", 5, false},
        {R"({"webhook_url":"x"})", 5, false},
        {R"({"edge_monitor":[true,"",60,true,1,true,"","",[]]})", 5, false},
        {R"({"edge_monitor":[true,"",60,true,1,true,"","",[],[],2.5]})", 0, false},
        {R"({"edge_monitor":[true,"",60,true,1,true,"","",[],[]]})", 0, false},
        {R"({"edge_monitor":{"threshold_pct":2.5,"alert_rules":[]}})", 0, false},
        {R"({"edge_monitor":{"alert_rules":[]}})", 0, false},
        {R"([[],"","",false,{},true,"",25,3,{"threshold_pct":1.5}])", 5, true},
        {R"([[],"","",false,{},true,"",25,3,{"threshold_pct":1.5,"alert_rules":[]}])", 0, false},
    };
    for (const Row& row : rows) {
        // Cleared for each row, so that the count below is 0 or 1 for this load alone.
        capture.clear();
        c = load_text(row.text);
        EXPECT_EQ(c.edge_monitor.alert_rules.size(), row.rules) << row.text;
        EXPECT_EQ(capture.count(kMigrated), row.announced ? 1u : 0u) << row.text;
    }

    capture.clear();
    // A list with a rule in it is taken as it is, and the threshold of 9 beside it changes
    // nothing. A rule needs its name, but the fields left out here may be absent.
    c = load_text(R"({"edge_monitor":{"threshold_pct":9,"alert_rules":[{"id":"x","name":"y"}]}})");
    ASSERT_EQ(c.edge_monitor.alert_rules.size(), 1u);
    EXPECT_EQ(c.edge_monitor.alert_rules[0].id, "x");
    EXPECT_FALSE(capture.contains("Migrated"));

    // Not finite thresholds (possible only in memory) fall back too.
    EdgeMonitorConfig odd;
    odd.threshold_pct = std::numeric_limits<double>::quiet_NaN();
    odd.fr_diff_threshold_pct = std::numeric_limits<double>::infinity();
    // The window was not touched, so it contributes its own default of 10 while the other two
    // values are replaced.
    EXPECT_EQ(migrated_alert_rules(odd), expected_migrated_rules(5.0, 0.1, 10.0));
}

// For these numbers 0 means unset, just like an absent key: okx 0 becomes 5, the hold time 0
// becomes 2000, and the absent bybit becomes 10. The given kucoin 7 stays.
TEST_F(ConfigFile, UnsetFundingHistoryValuesTakeTheirDefaults) {
    AppConfig c = load_text(R"({"fr_history":{"enabled":false,"backfill_interval_sec":0,
        "rate_limit_per_sec":{"okx":0,"kucoin":7,"binance_perp_hold_ms":0}}})");
    // A flag has no unset value, so false is a real choice and must not be turned back into the
    // default true.
    EXPECT_FALSE(c.fr_history.enabled);
    EXPECT_EQ(c.fr_history.backfill_interval_sec, 60u);
    EXPECT_EQ(c.fr_history.incremental_interval_sec, 300u);
    EXPECT_EQ(c.fr_history.rate_limit_per_sec.okx, 5u);
    EXPECT_EQ(c.fr_history.rate_limit_per_sec.kucoin, 7u);
    EXPECT_EQ(c.fr_history.rate_limit_per_sec.binance_perp_hold_ms, 2000u);
    EXPECT_EQ(c.fr_history.rate_limit_per_sec.bybit, 10u);
    // Requests per second become a gap in milliseconds: 1000 / 5 = 200. A rate of 0 counts as 1
    // and gives 1000, and at 2000 the division would give 0, so the gap is held at 1 at least.
    EXPECT_EQ(fr_history_request_spacing_ms(c.fr_history.rate_limit_per_sec.okx), 200u);
    EXPECT_EQ(fr_history_request_spacing_ms(0), 1000u);
    EXPECT_EQ(fr_history_request_spacing_ms(2000), 1u);
    // A hold time is already in milliseconds and passes through unchanged; only 0 is raised to 1.
    EXPECT_EQ(fr_history_hold_spacing_ms(0), 1u);
    EXPECT_EQ(fr_history_hold_spacing_ms(2000), 2000u);
}

// Fills the configuration with values unlike the defaults, so that a key lost or swapped in saving
// or loading breaks the equality check. A newly added field should get a value here too.
AppConfig fully_populated() {
    AppConfig c;
    TabConfig tab;
    tab.name = "BTC ペア";
    tab.token = "BTC";
    tab.account_id_a = "acc-a";
    tab.account_id_b = "acc-b";
    tab.symbol_a = "BTCUSDT";
    tab.symbol_b = "BTC-USDT-SWAP";
    tab.product_type_a = "USDT-FUTURES";
    tab.product_type_b = "SPOT";
    tab.size1 = "5000";
    tab.size2 = "0.3";
    tab.threshold1 = "-0.25";
    tab.threshold2 = "1";
    tab.max_position_value = "100000";
    tab.delta_limit_multiplier = "3";
    tab.auto_trade1_enabled = tab.auto_trade2_close_only = tab.reverse_stop2_enabled = true;
    tab.reverse_stop1_threshold = "0.5";
    tab.auto_balancer_enabled = true;
    tab.page = "trade";
    tab.exchange_type_a = "binance_perp";
    tab.exchange_type_b = "okx";
    // Non-ASCII text, quotes and a line break have to survive the JSON escaping in both
    // directions.
    tab.memo = "メモ \"quoted\"\n";
    TabConfig empty_page;
    // A blank page must come back blank, not as the "pro" an absent page would get.
    empty_page.page = "";
    c.tabs = {tab, empty_page};
    c.webhook_url = "https://discord.com/api/webhooks/1";
    c.error_webhook_url = "https://discord.com/api/webhooks/2";
    c.restore_auto_on_restart = true;
    c.trade_defaults = {10000.0, 0.45, 123456.789, 2.0};
    c.block_announced_delisting = true;
    c.display_timezone = "Europe/Berlin";
    c.kucoin_depth_display_count = 7;
    c.single_side_abort_count = 4;
    auto& em = c.edge_monitor;
    em.enabled = true;
    em.webhook_url = "https://hook";
    em.check_interval_sec = 30;
    em.webui_notify_enabled = false;
    em.webui_poll_interval_sec = 5;
    em.webui_sound_enabled = false;
    em.webui_sound_file = "data:audio/wav;base64,AAAA";
    em.base_url = "http://192.168.1.2:8080";
    em.muted_tokens = {"DOGE", "PEPE"};
    em.alert_rules = expected_migrated_rules(1.5, 0.05, 3.0);
    // One rule is switched off, so that a lost enabled flag shows.
    em.alert_rules[1].enabled = false;
    c.asset_notify = {true, "https://report", {{"g1", "本体", {"acc-a"}}, {"g2", "sub", {}}}};
    // The nine rates are all different, which reveals two keys that trade places.
    c.fr_history = {false, 120, 600, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    // The key joins venue and product type with a colon, and the value is the order type.
    c.order_settings = {{"okx:SPOT", "limit_ioc"}, {"bybit:USDT-FUTURES", "market"}};
    c.token = "ETH";
    c.grvt_symbol = "ETH_USDT_Perp";
    c.bitget_symbol = "ETHUSDT";
    c.size1 = "1";
    c.size2 = "2";
    c.threshold1 = "0.1";
    c.threshold2 = "0.2";
    c.max_position_value = "3";
    c.pnl_calc_mode = "hedged";
    return c;
}

TEST_F(ConfigFile, SaveThenLoadGivesTheSameConfiguration) {
    AppConfig c = fully_populated();
    c.edge_monitor.threshold_pct = 2.5;  // legacy thresholds are not written
    c.edge_monitor.fr_diff_time_window_min = 3;
    ASSERT_TRUE(save_config(c));
    AppConfig back = load_config();
    // The thresholds set above never reached the file, so the loaded copy has the defaults; the
    // expected value is adjusted before comparing.
    c.edge_monitor.threshold_pct = 5.0;
    c.edge_monitor.fr_diff_time_window_min = 10;
    EXPECT_EQ(back, c);
    EXPECT_EQ(entries_in_working_folder(), 1u);  // no temporary file left behind
    EXPECT_FALSE(capture.contains(Level::warn, "[config]"));
}

// The file holds webhook addresses, whose paths are their tokens: owner access only, also where
// an older build left the file readable by everyone.
TEST_F(ConfigFile, SavedFileIsReadableByItsOwnerOnly) {
    const fs::path file{std::string(kConfigFileName)};
    testkit::write_file(file, "{}");
    // The old file starts out as 0644 and the saved one must be exactly 0600, so the mode must not
    // be carried over from the file being replaced.
    fs::permissions(file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(save_config(load_config()));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// People may read and edit this file, so its layout is fixed: two spaces of indentation, keys in
// declared order and doubles written with a decimal part, such as 5000.0.
TEST_F(ConfigFile, SavedFileIsPrettyInDeclaredOrderWithoutLegacyThresholds) {
    AppConfig c = load_config();
    ASSERT_TRUE(save_config(c));
    std::string text = testkit::read_file(std::string(kConfigFileName));
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(text.rfind("{\n  \"tabs\": [],\n  \"webhook_url\": \"\",\n  \"error_webhook_url\": \"\",\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\n  \"trade_defaults\": {\n    \"size_jpy\": 5000.0,\n    \"threshold\": 0.3,\n"
                        "    \"max_pv_jpy\": 50000.0,\n    \"delta_lim\": 3.0\n  },\n"),
              std::string::npos);
    EXPECT_NE(text.find("\"name\": \"FR×Edge（マイナス側）\""), std::string::npos);
    EXPECT_NE(text.find("\n  \"order_settings\": {},\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"pnl_calc_mode\": \"all\",\n  \"last_tab_id\": 0\n}"), std::string::npos);
    // This search also covers fr_diff_threshold_pct, which contains the same text.
    EXPECT_EQ(text.find("threshold_pct"), std::string::npos);
    EXPECT_EQ(text.find("fr_diff_time_window_min"), std::string::npos);
    EXPECT_EQ(text.back(), '}');

    // ordered_json keeps the keys in file order; plain nlohmann::json would sort them and hide a
    // wrong order.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tabs",
                                              "webhook_url",
                                              "error_webhook_url",
                                              "restore_auto_on_restart",
                                              "trade_defaults",
                                              "block_announced_delisting",
                                              "display_timezone",
                                              "kucoin_depth_display_count",
                                              "single_side_abort_count",
                                              "edge_monitor",
                                              "asset_notify",
                                              "fr_history",
                                              "order_settings",
                                              "token",
                                              "grvt_symbol",
                                              "bitget_symbol",
                                              "size1",
                                              "size2",
                                              "threshold1",
                                              "threshold2",
                                              "max_position_value",
                                              "pnl_calc_mode",
                                              "last_tab_id"}));
    EXPECT_EQ(doc["fr_history"]["rate_limit_per_sec"].size(), 9u);
    // Ten keys: the three legacy thresholds are not among them.
    EXPECT_EQ(doc["edge_monitor"].size(), 10u);
}

TEST_F(ConfigFile, TabIdsAndTheLastIdAreKeptAndFilesWithoutThemStillLoad) {
    // The format before ids, in the object and in the array form of a tab.
    AppConfig c = load_text(R"({"tabs":[{"name":"A"},["B","","","","","","","","","","","","","",false,false,false,)"
                            R"(false,false,"",false,"",false,"pro","","",""]]})");
    ASSERT_EQ(c.tabs.size(), 2u);
    // 0 stands for a tab that has no id yet.
    EXPECT_EQ(c.tabs[0].id, 0u);
    EXPECT_EQ(c.tabs[1].name, "B");
    EXPECT_EQ(c.tabs[1].id, 0u);
    EXPECT_EQ(c.last_tab_id, 0u);

    c.tabs[0].id = 8;
    c.tabs[1].id = 9;
    // The last id is higher than both tab ids and must be stored as given, not worked out again
    // from the tabs that are left.
    c.last_tab_id = 12;
    ASSERT_TRUE(save_config(c));
    const auto doc = nlohmann::ordered_json::parse(testkit::read_file(std::string(kConfigFileName)));
    EXPECT_EQ(doc["tabs"][0]["id"], 8);
    EXPECT_EQ(std::prev(doc["tabs"][1].end()).key(), "id");  // last: older array forms stay readable
    EXPECT_EQ(doc["last_tab_id"], 12);
    const AppConfig again = load_config();
    EXPECT_EQ(again.tabs[1].id, 9u);
    EXPECT_EQ(again.last_tab_id, 12u);
}

// An empty list and a missing list mean different things: a missing one makes the five default
// rules on load. The save therefore has to write [] explicitly, or deleted rules would return.
TEST_F(ConfigFile, DeletedRulesStayDeletedAcrossLoadsAndSaves) {
    AppConfig c = load_text("{}");
    ASSERT_EQ(c.edge_monitor.alert_rules.size(), 5u);
    c.edge_monitor.alert_rules.clear();
    ASSERT_TRUE(save_config(c));
    const std::string saved = testkit::read_file(std::string(kConfigFileName));
    EXPECT_NE(saved.find("\"alert_rules\": []"), std::string::npos);
    EXPECT_TRUE(load_config().edge_monitor.alert_rules.empty());
    // A load followed by a save (as every settings change does) keeps the list empty too.
    ASSERT_TRUE(save_config(load_config()));
    EXPECT_EQ(testkit::read_file(std::string(kConfigFileName)), saved);
    EXPECT_TRUE(load_config().edge_monitor.alert_rules.empty());
    EXPECT_EQ(capture.count(kMigrated), 0u);
}

TEST_F(ConfigFile, AFileThatDoesNotLoadIsKeptAsideBeforeTheFirstSave) {
    // The name of the file kept aside carries the clock's milliseconds, so a fixed clock makes it
    // predictable.
    testkit::TestClock clock(1700000000123);
    // The stray byte \xff makes the file invalid UTF-8, so none of it can be loaded, not even the
    // webhook address in front of it.
    const std::string damaged = "{\"webhook_url\":\"https://x\",\"tabs\":[{\"name\":\"BTC\xff\"}]}";
    AppConfig c = load_text(damaged);
    EXPECT_TRUE(c.tabs.empty());
    EXPECT_TRUE(capture.contains(Level::warn, "stream did not contain valid UTF-8"));

    c.webhook_url = "https://new";
    // Without the copy, this save would replace the user's only file with the nearly empty
    // built-in configuration.
    ASSERT_TRUE(save_config(c));
    const std::string aside = "tolvek_config.json.unreadable-1700000000123";
    EXPECT_EQ(testkit::read_file(aside), damaged);
    EXPECT_TRUE(capture.contains(Level::warn, "[config] Kept the unreadable tolvek_config.json as " + aside));
    capture.clear();
    EXPECT_EQ(load_config().webhook_url, "https://new");
    EXPECT_FALSE(capture.contains(Level::warn, "[config]"));

    // A good file is simply replaced.
    clock.advance(1000);
    ASSERT_TRUE(save_config(c));
    // The new configuration and the one file kept aside; saving over a good file adds no copy.
    EXPECT_EQ(entries_in_working_folder(), 2u);

    // A second damaged file at the same instant gets a name of its own.
    clock.set(1700000000123);
    // No load comes between this write and the save, so the save has to judge the file on disk
    // itself and not rely on an earlier failed load.
    write_config("{");
    ASSERT_TRUE(save_config(c));
    EXPECT_EQ(testkit::read_file(aside), damaged);
    // The name ending in 123 is taken, so the number goes up by one and the first copy is not
    // overwritten.
    EXPECT_EQ(testkit::read_file("tolvek_config.json.unreadable-1700000000124"), "{");
    // What is kept aside may hold webhook tokens too.
    EXPECT_EQ(fs::status(aside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Removing the current folder makes file creation fail even for root, whom permission bits would
// not stop.
TEST_F(ConfigFile, SaveReportsAFolderThatCannotBeWritten) {
    fs::create_directory("gone");
    fs::current_path("gone");
    fs::remove(fs::current_path());
    auto saved = save_config(AppConfig{});
    // Goes back before the first assertion, because a failing ASSERT leaves the test at once and
    // the process would stay in a folder that no longer exists.
    fs::current_path(work.path());
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("cannot write tolvek_config.json: ")) << saved.error();
    // The message must go on after the prefix with the reason for the failure.
    EXPECT_GT(saved.error().size(), std::string_view("cannot write tolvek_config.json: ").size());
}

TEST_F(ConfigFile, LoadsNeverSeeAHalfWrittenFile) {
    AppConfig a = fully_populated();
    a.display_timezone = "A";
    AppConfig b = a;
    b.display_timezone = "B";
    b.tabs.resize(40, a.tabs[0]);  // a longer file, so that a partial write would show
    // A file has to exist before the reader starts, since a load without one gives an empty time
    // zone and would look like a torn read.
    ASSERT_TRUE(save_config(a));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Odd rounds write a and even ones b, so the short and the long file keep replacing each
        // other while the main thread loads.
        for (int i = 0; i < 60; ++i) save_config(i % 2 ? a : b);
        done = true;
    });
    int loads = 0;
    bool all_whole = true;
    // The second condition guarantees at least one load, even if the writer finishes before this
    // loop begins.
    while (!done || loads == 0) {
        std::string tz = load_config().display_timezone;
        // A partly written file would fail to parse and give the built-in empty time zone, which
        // is neither A nor B. The result is collected here and checked after the join, so the
        // thread is not left running.
        all_whole = all_whole && (tz == "A" || tz == "B");
        ++loads;
    }
    writer.join();
    EXPECT_TRUE(all_whole);
    EXPECT_FALSE(capture.contains(Level::warn, "[config]"));
    EXPECT_EQ(entries_in_working_folder(), 1u);
}

// The order types an order reads: whatever changes the file, the next call gives what it holds.
TEST_F(ConfigFile, OrderSettingsFollowTheFileWhateverChangesIt) {
    using Settings = std::map<std::string, std::string>;
    const std::string bingx = R"({"order_settings":{"bingx:USDT-FUTURES":"limit_ioc"}})";
    const std::string bybit = R"({"order_settings":{"bybit:USDT-FUTURES":"limit_ioc"}})";  // the same size
    // Equal sizes matter: otherwise a size comparison alone could reveal the rewrite and the cases
    // below would prove less.
    ASSERT_EQ(bingx.size(), bybit.size());
    // An hour back, so the file no longer counts as just written, and one shared value, so
    // different texts carry the same modification time.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Setting the modification time comes second because the write itself would reset it. On POSIX
    // systems both steps move the change time, which cannot be set this way.
    const auto written_long_ago = [&](const std::string& text) {
        write_config(text);  // rewritten in place
        fs::last_write_time(std::string(kConfigFileName), long_ago);
    };

    EXPECT_EQ(load_order_settings(), Settings{});
    write_config(bingx);
    EXPECT_EQ(load_order_settings(), (Settings{{"bingx:USDT-FUTURES", "limit_ioc"}}));
    // Just written: an in-place rewrite of the same size within the same moment is still seen.
    write_config(bybit);
    EXPECT_EQ(load_order_settings(), (Settings{{"bybit:USDT-FUTURES", "limit_ioc"}}));

    // Written long ago and kept; rewritten in place to the same size and the same modification
    // time: the change time tells.
    written_long_ago(bingx);
    EXPECT_EQ(load_order_settings(), (Settings{{"bingx:USDT-FUTURES", "limit_ioc"}}));
    // The repeated call has an unchanged file in front of it and must give the same answer.
    EXPECT_EQ(load_order_settings(), (Settings{{"bingx:USDT-FUTURES", "limit_ioc"}}));
    written_long_ago(bybit);
    EXPECT_EQ(load_order_settings(), (Settings{{"bybit:USDT-FUTURES", "limit_ioc"}}));

    // A save of this process.
    AppConfig saved;
    saved.order_settings = {{"okx:USDT-FUTURES", "limit_ioc"}};
    ASSERT_TRUE(save_config(saved));
    EXPECT_EQ(load_order_settings(), saved.order_settings);

    // Another working folder with a file of its own, the same size and times.
    {
        // Moves to a second folder for this block, so the same relative name means another file.
        // When the block ends the first folder is current again, and its settings must be
        // returned, not those of the second.
        testkit::TempWorkDir other;
        written_long_ago(bingx);
        EXPECT_EQ(load_order_settings(), (Settings{{"bingx:USDT-FUTURES", "limit_ioc"}}));
    }
    EXPECT_EQ(load_order_settings(), saved.order_settings);

    // A file that does not load gives the built-in (no order types) and says so on every call.
    written_long_ago("{\"order_settings\":");
    capture.clear();
    EXPECT_EQ(load_order_settings(), Settings{});
    // The failure must not be remembered silently: two calls give two warnings. Nor may the
    // settings read before the damage be returned.
    EXPECT_EQ(load_order_settings(), Settings{});
    EXPECT_EQ(capture.count("; using the built-in configuration"), 2u);
    written_long_ago(bybit);
    EXPECT_EQ(load_order_settings(), (Settings{{"bybit:USDT-FUTURES", "limit_ioc"}}));
    // Once the file is gone the settings just read from it must go too.
    fs::remove(std::string(kConfigFileName));
    EXPECT_EQ(load_order_settings(), Settings{});
}

// Only an absent page gets the default; a blank one is a value and stays blank.
TEST(TabConfigRecord, AbsentAndPresentPage) {
    auto empty = json::read<TabConfig>("{}");
    ASSERT_TRUE(empty);
    TabConfig expected;
    expected.page = default_page();
    EXPECT_EQ(*empty, expected);
    EXPECT_EQ(default_page(), "pro");
    auto blank = json::read<TabConfig>(R"({"page":""})");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->page, "");
    // Unknown keys are skipped along with anything nested in them, so they do not make the record
    // fail.
    auto extra = json::read<TabConfig>(R"({"extra":[1,{"a":2}],"name":"x"})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->name, "x");
    // Array values are assigned from the front, and a short array leaves the rest at their
    // absent-key values.
    auto array = json::read<TabConfig>(R"(["n","t"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->token, "t");
    EXPECT_EQ(array->page, "pro");
}

// Groups from a request are sifted one by one: the first has a numeric id and the second no
// accounts, so both are dropped. The third stays with "acc", without the number 5 and the unknown
// key. In the configuration file a group without a name refuses the whole file.
TEST(AssetNotifyRequest, GroupsAreTakenLeniently) {
    auto groups = parse_asset_notify_groups(nlohmann::json::parse(
        R"([{"id":1,"name":"a","accounts":[]},{"id":"b","name":"b"},{"id":"c","name":"C","accounts":[5,"acc"],"x":1}])"));
    EXPECT_EQ(groups, (std::vector<AssetNotifyGroup>{{"c", "C", {"acc"}}}));
    EXPECT_TRUE(parse_asset_notify_groups(nlohmann::json::parse("[]")).empty());
}

// A key of the wrong kind leaves its setting alone, so "true" as text does not switch anything. An
// empty groups array is of the right kind and removes the groups, while null or {} keeps them. A
// body that is not an object changes nothing.
TEST(AssetNotifyRequest, ChangesOnlyTheKeysThatHoldTheRightKind) {
    const AssetNotifyConfig start{true, "https://old", {{"g", "G", {"a"}}}};
    struct Row {
        const char* body;
        AssetNotifyConfig expected;
    };
    for (const Row& row : {
             Row{R"({"groups":[{"id":"n","name":"N","accounts":["x"]}]})", {true, "https://old", {{"n", "N", {"x"}}}}},
             Row{R"({"enabled":"true","webhook_url":5})", start},
             Row{R"({"enabled":false,"webhook_url":""})", {false, "", start.groups}},
             Row{R"({"groups":null})", start},
             Row{R"({"groups":{}})", start},
             Row{R"({"groups":[]})", {true, "https://old", {}}},
             Row{R"([{"enabled":false}])", start},
             Row{R"("text")", start},
         }) {
        SCOPED_TRACE(row.body);
        // Each row begins again from the same state, so one change cannot carry over into the
        // next.
        AssetNotifyConfig c = start;
        apply_asset_notify_change(c, nlohmann::json::parse(row.body));
        EXPECT_EQ(c, row.expected);
    }
}

}  // namespace
