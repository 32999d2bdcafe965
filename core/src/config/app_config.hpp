// The configuration file "tolvek_config.json" in the working folder and its root record.
//
// Nobody keeps the configuration in memory: whoever needs a setting calls load_config(), and a
// change is load, change, save_config().
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/asset_notify.hpp"
#include "config/edge_monitor.hpp"
#include "config/fr_history.hpp"
#include "config/tab_config.hpp"
#include "config/trade_defaults.hpp"
#include "json/record_fields.hpp"

namespace tolvek {

// A default-constructed AppConfig is the built-in configuration, used whole when the file cannot
// be read. Keys absent from a file that reads take the values of the record description below,
// which differ from the built-in ones for five keys.
struct AppConfig {
    std::vector<TabConfig> tabs;    // in the order of the engine's tab list
    std::string webhook_url;        // trade notifications
    std::string error_webhook_url;  // error notifications
    bool restore_auto_on_restart = false;
    TradeDefaults trade_defaults;
    bool block_announced_delisting = false;
    std::string display_timezone;                  // IANA name
    std::uint32_t kucoin_depth_display_count = 0;  // 1 to 50; loading makes anything else 25
    std::uint32_t single_side_abort_count = 0;
    EdgeMonitorConfig edge_monitor;
    AssetNotifyConfig asset_notify;
    FrHistoryConfig fr_history;
    // "{venue id}:{product type}" -> "market" or "limit_ioc"
    std::map<std::string, std::string> order_settings;
    // The older flat form of the file, describing a single pair; read and written back unchanged.
    std::string token;
    std::string grvt_symbol;
    std::string bitget_symbol;
    std::string size1;
    std::string size2;
    std::string threshold1;
    std::string threshold2;
    std::string max_position_value;
    std::string pnl_calc_mode;  // "all" or "hedged"; loading makes an empty text "all"
    // The largest tab id the file has ever held, deleted tabs included: a new tab takes the next
    // one, so that no id is ever given to a second tab. 0 in files written before ids were kept.
    std::uint64_t last_tab_id = 0;

    bool operator==(const AppConfig&) const = default;
};

template <>
struct json::Record<AppConfig> {
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto fields = std::tuple{
        json::field("tabs", &AppConfig::tabs),
        json::field("webhook_url", &AppConfig::webhook_url),
        json::field("error_webhook_url", &AppConfig::error_webhook_url),
        json::field("restore_auto_on_restart", &AppConfig::restore_auto_on_restart),
        json::field("trade_defaults", &AppConfig::trade_defaults),
        json::field("block_announced_delisting", &AppConfig::block_announced_delisting).when_absent(true),
        json::field("display_timezone", &AppConfig::display_timezone).when_absent("Asia/Tokyo"),
        json::field("kucoin_depth_display_count", &AppConfig::kucoin_depth_display_count).when_absent(25u),
        json::field("single_side_abort_count", &AppConfig::single_side_abort_count).when_absent(3u),
        json::field("edge_monitor", &AppConfig::edge_monitor),
        json::field("asset_notify", &AppConfig::asset_notify),
        json::field("fr_history", &AppConfig::fr_history),
        json::field("order_settings", &AppConfig::order_settings),
        json::field("token", &AppConfig::token),
        json::field("grvt_symbol", &AppConfig::grvt_symbol),
        json::field("bitget_symbol", &AppConfig::bitget_symbol),
        json::field("size1", &AppConfig::size1),
        json::field("size2", &AppConfig::size2),
        json::field("threshold1", &AppConfig::threshold1),
        json::field("threshold2", &AppConfig::threshold2),
        json::field("max_position_value", &AppConfig::max_position_value),
        json::field("pnl_calc_mode", &AppConfig::pnl_calc_mode).when_absent("all"),
        json::field("last_tab_id", &AppConfig::last_tab_id),
    };
};

inline constexpr std::string_view kConfigFileName = "tolvek_config.json";

// Reads the file from the working folder and returns a complete configuration: the built-in one
// when the file is absent, unreadable or not a valid AppConfig (the last two logged at warning
// level), then repaired and migrated (legacy tab, `pnl_calc_mode`, KuCoin depth, alert rules,
// unset funding-history values). Alert rules are made only when the file has no `alert_rules`
// member (an empty list stays empty); their migration is logged only when the file held the
// legacy thresholds it comes from, not on a fresh install. Never writes the file. Callable from
// any thread.
AppConfig load_config();

// Writes the configuration, pretty-printed, through a temporary file renamed over the old one. A
// file that does not load is first kept aside as "tolvek_config.json.unreadable-<ms>", so that a
// damaged file is never lost. An error naming why when the file could not be written (the old file
// then stays as it was); logs nothing about that, the caller does.
std::expected<void, std::string> save_config(const AppConfig& config);

}  // namespace tolvek
