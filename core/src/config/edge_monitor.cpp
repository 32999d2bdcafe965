/*
 * Numbers the edge monitor's keys, reads alert rules through the record reader, and builds a
 * starting rule list from the older thresholds.
 */
#include "config/edge_monitor.hpp"

#include <cmath>

#include "json/record.hpp"

namespace tolvek {

std::optional<int> edge_monitor_config_field(std::string_view key) {
    static constexpr auto names = json::detail::field_names<EdgeMonitorConfig>();
    // The array index starts at 0 and field numbers at 1, so "enabled" gives 1 and
    // "fr_diff_time_window_min" gives 13; reordering the record description changes these numbers.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return static_cast<int>(i) + 1;
    return std::nullopt;
}

std::expected<std::vector<AlertRule>, json::ReadError> deserialize_alert_rules(std::string_view value_text) {
    return json::read<std::vector<AlertRule>>(value_text);
}

std::vector<AlertRule> migrated_alert_rules(const EdgeMonitorConfig& legacy) {
    const double t = std::isfinite(legacy.threshold_pct) ? legacy.threshold_pct : 5.0;
    // The sign is dropped because the rules below apply it themselves: a stored -0.2 becomes 0.2,
    // tested as above 0.2 on the plus side and below -0.2 on the minus side.
    const double f = std::isfinite(legacy.fr_diff_threshold_pct) ? std::fabs(legacy.fr_diff_threshold_pct) : 0.1;
    const double w = legacy.fr_diff_time_window_min == 0 ? 10.0 : static_cast<double>(legacy.fr_diff_time_window_min);
    using M = AlertMetric;
    using O = AlertOp;
    auto rule = [](std::string id, std::string name, AlertLogic logic, std::vector<AlertCondition> conditions) {
        return AlertRule{std::move(id), std::move(name), true, logic, std::move(conditions)};
    };
    // The last two rules use fixed limits and take nothing from the legacy values.
    return {
        rule("legacy-edge-basic", "Edge乖離（基本）", AlertLogic::or_, {{M::edge1, O::gt, t}, {M::edge2, O::gt, t}}),
        rule("legacy-fr-plus", "FR差検知（プラス側）", AlertLogic::and_,
             {{M::interval_hours_min, O::lte, 1.0}, {M::fr_diff_pct, O::gt, f}, {M::fr_diff_remaining_min, O::lt, w}}),
        rule("legacy-fr-minus", "FR差検知（マイナス側）", AlertLogic::and_,
             {{M::interval_hours_min, O::lte, 1.0}, {M::fr_diff_pct, O::lt, -f}, {M::fr_diff_remaining_min, O::lt, w}}),
        rule("default-fr-edge-plus", "FR×Edge（プラス側）", AlertLogic::and_,
             {{M::fr_diff_pct, O::gt, 0.4}, {M::edge2, O::gt, 1.0}}),
        rule("default-fr-edge-minus", "FR×Edge（マイナス側）", AlertLogic::and_,
             {{M::fr_diff_pct, O::lt, -0.4}, {M::edge1, O::gt, 1.0}}),
    };
}

}  // namespace tolvek
