// Settings of the edge monitor: its switches and polling, and the alert rules it checks. Read from
// the `edge_monitor` member of the configuration and from the body of the settings endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/reader.hpp"
#include "json/record_fields.hpp"

namespace tolvek {

// How the conditions of a rule combine (`and_`: every one must hold; `or_`: one is enough).
enum class AlertLogic { and_, or_ };
enum class AlertMetric { edge1, edge2, fr_diff_pct, fr_diff_remaining_min, interval_hours_min };
enum class AlertOp { gt, gte, lt, lte };

template <>
struct json::EnumNames<AlertLogic> {
    static constexpr std::array<std::string_view, 2> names{"and", "or"};
};
template <>
struct json::EnumNames<AlertMetric> {
    static constexpr std::array<std::string_view, 5> names{"edge1", "edge2", "fr_diff_pct", "fr_diff_remaining_min",
                                                           "interval_hours_min"};
};
template <>
struct json::EnumNames<AlertOp> {
    static constexpr std::array<std::string_view, 4> names{"gt", "gte", "lt", "lte"};
};

struct AlertCondition {
    AlertMetric metric = AlertMetric::edge1;
    AlertOp op = AlertOp::gt;
    double value = 0.0;  // in the unit of the metric

    bool operator==(const AlertCondition&) const = default;
};

struct AlertRule {
    std::string id;
    std::string name;
    bool enabled = true;
    AlertLogic logic = AlertLogic::or_;
    std::vector<AlertCondition> conditions;

    bool operator==(const AlertRule&) const = default;
};

struct EdgeMonitorConfig {
    bool enabled = false;
    std::string webhook_url;
    std::uint64_t check_interval_sec = 60;
    bool webui_notify_enabled = true;
    std::uint32_t webui_poll_interval_sec = 1;
    bool webui_sound_enabled = true;
    std::string webui_sound_file;  // URL, data URL or path; empty: the pages' own beep
    std::string base_url;
    std::vector<std::string> muted_tokens;
    std::vector<AlertRule> alert_rules;  // in priority order
    // Thresholds of files written before alert rules existed: read, never written; used only to
    // build rules for a file that has no rule list.
    double threshold_pct = 5.0;
    double fr_diff_threshold_pct = 0.1;
    std::uint32_t fr_diff_time_window_min = 10;

    bool operator==(const EdgeMonitorConfig&) const = default;
};

template <>
struct json::Record<AlertCondition> {
    static constexpr std::string_view name = "AlertCondition";
    static constexpr auto fields = std::tuple{
        json::field("metric", &AlertCondition::metric).required(),
        json::field("op", &AlertCondition::op).required(),
        json::field("value", &AlertCondition::value).required(),
    };
};

template <>
struct json::Record<AlertRule> {
    static constexpr std::string_view name = "AlertRule";
    static constexpr auto fields = std::tuple{
        json::field("id", &AlertRule::id).required(),      json::field("name", &AlertRule::name).required(),
        json::field("enabled", &AlertRule::enabled),       json::field("logic", &AlertRule::logic),
        json::field("conditions", &AlertRule::conditions),
    };
};

template <>
struct json::Record<EdgeMonitorConfig> {
    static constexpr std::string_view name = "EdgeMonitorConfig";
    static constexpr auto fields = std::tuple{
        json::field("enabled", &EdgeMonitorConfig::enabled),
        json::field("webhook_url", &EdgeMonitorConfig::webhook_url),
        json::field("check_interval_sec", &EdgeMonitorConfig::check_interval_sec),
        json::field("webui_notify_enabled", &EdgeMonitorConfig::webui_notify_enabled),
        json::field("webui_poll_interval_sec", &EdgeMonitorConfig::webui_poll_interval_sec),
        json::field("webui_sound_enabled", &EdgeMonitorConfig::webui_sound_enabled),
        json::field("webui_sound_file", &EdgeMonitorConfig::webui_sound_file),
        json::field("base_url", &EdgeMonitorConfig::base_url),
        json::field("muted_tokens", &EdgeMonitorConfig::muted_tokens),
        json::field("alert_rules", &EdgeMonitorConfig::alert_rules),
        json::field("threshold_pct", &EdgeMonitorConfig::threshold_pct).not_written(),
        json::field("fr_diff_threshold_pct", &EdgeMonitorConfig::fr_diff_threshold_pct).not_written(),
        json::field("fr_diff_time_window_min", &EdgeMonitorConfig::fr_diff_time_window_min).not_written(),
    };
};

// Field number (1 to 13, in declared order) of an `EdgeMonitorConfig` key; nothing for a key that
// belongs to no field. Exact and case-sensitive.
std::optional<int> edge_monitor_config_field(std::string_view key);

// Reads the JSON text of an `alert_rules` value: an array of rules.
std::expected<std::vector<AlertRule>, json::ReadError> deserialize_alert_rules(std::string_view value_text);

// The rules of a configuration without a rule list, made from the legacy thresholds (threshold T,
// funding-rate difference F, time window W, each with its fallback when not usable).
std::vector<AlertRule> migrated_alert_rules(const EdgeMonitorConfig& legacy);

}  // namespace tolvek
