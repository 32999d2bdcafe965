// The stored form of one tab: both sides of the hedged pair, sizes and thresholds of the two
// directions (numbers kept as the texts the settings writer made), automation switches and display
// settings. Direction 1 buys on side A and sells on side B; direction 2 the reverse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record_fields.hpp"

namespace tolvek {

// The trading page a tab is listed on when its record has no `page` key.
std::string default_page();

struct TabConfig {
    std::string name;
    std::string token;
    std::string account_id_a;
    std::string account_id_b;
    std::string symbol_a;
    std::string symbol_b;
    std::string product_type_a;  // ProductType text: "USDT-FUTURES", "USDC-FUTURES", "COIN-FUTURES", "SPOT"
    std::string product_type_b;
    std::string size1;
    std::string size2;
    std::string threshold1;
    std::string threshold2;
    std::string max_position_value;
    std::string delta_limit_multiplier;
    bool auto_trade1_enabled = false;
    bool auto_trade1_close_only = false;
    bool auto_trade2_enabled = false;
    bool auto_trade2_close_only = false;
    bool reverse_stop1_enabled = false;
    std::string reverse_stop1_threshold;
    bool reverse_stop2_enabled = false;
    std::string reverse_stop2_threshold;
    bool auto_balancer_enabled = false;
    std::string page = "pro";     // "pro" or "trade"; an empty text is kept and shown like "pro"
    std::string exchange_type_a;  // venue id
    std::string exchange_type_b;
    std::string memo;
    // The tab's id, kept so that a page left open across a restart still names the same tab; 0 in
    // files written before ids were kept (the start then numbers those tabs).
    std::uint64_t id = 0;

    bool operator==(const TabConfig&) const = default;
};

template <>
struct json::Record<TabConfig> {
    static constexpr std::string_view name = "TabConfig";
    static constexpr auto fields = std::tuple{
        json::field("name", &TabConfig::name),
        json::field("token", &TabConfig::token),
        json::field("account_id_a", &TabConfig::account_id_a),
        json::field("account_id_b", &TabConfig::account_id_b),
        json::field("symbol_a", &TabConfig::symbol_a),
        json::field("symbol_b", &TabConfig::symbol_b),
        json::field("product_type_a", &TabConfig::product_type_a),
        json::field("product_type_b", &TabConfig::product_type_b),
        json::field("size1", &TabConfig::size1),
        json::field("size2", &TabConfig::size2),
        json::field("threshold1", &TabConfig::threshold1),
        json::field("threshold2", &TabConfig::threshold2),
        json::field("max_position_value", &TabConfig::max_position_value),
        json::field("delta_limit_multiplier", &TabConfig::delta_limit_multiplier),
        json::field("auto_trade1_enabled", &TabConfig::auto_trade1_enabled),
        json::field("auto_trade1_close_only", &TabConfig::auto_trade1_close_only),
        json::field("auto_trade2_enabled", &TabConfig::auto_trade2_enabled),
        json::field("auto_trade2_close_only", &TabConfig::auto_trade2_close_only),
        json::field("reverse_stop1_enabled", &TabConfig::reverse_stop1_enabled),
        json::field("reverse_stop1_threshold", &TabConfig::reverse_stop1_threshold),
        json::field("reverse_stop2_enabled", &TabConfig::reverse_stop2_enabled),
        json::field("reverse_stop2_threshold", &TabConfig::reverse_stop2_threshold),
        json::field("auto_balancer_enabled", &TabConfig::auto_balancer_enabled),
        json::field("page", &TabConfig::page).when_absent(&default_page),
        json::field("exchange_type_a", &TabConfig::exchange_type_a),
        json::field("exchange_type_b", &TabConfig::exchange_type_b),
        json::field("memo", &TabConfig::memo),
        json::field("id", &TabConfig::id),
    };
};

}  // namespace tolvek
