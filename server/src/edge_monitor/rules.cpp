/*
 * Decides whether a comparison row satisfies an alert rule. A rule combines its conditions, each
 * condition turns the row into one number through metric_value and compares it with its threshold,
 * and the funding metrics share next_settlement_fr_diff. A metric without a value makes its
 * condition false, whatever the operator.
 */
#include "edge_monitor/rules.hpp"

#include "base/clock.hpp"

#include <algorithm>
#include <limits>

namespace tolvek {

namespace {

// Settlements this close count as one moment.
constexpr std::uint64_t kSimultaneousMs = 60'000;

bool compare(double x, AlertOp op, double value) {
    switch (op) {
        case AlertOp::gt:
            return x > value;
        case AlertOp::gte:
            return x >= value;
        case AlertOp::lt:
            return x < value;
        case AlertOp::lte:
            return x <= value;
    }
    // Reached only for a value outside the enumerators; such an operator matches nothing.
    return false;
}

std::optional<double> metric_value(const FrCompareRow& row, AlertMetric metric) {
    switch (metric) {
        case AlertMetric::edge1:
            return row.edge1;
        case AlertMetric::edge2:
            return row.edge2;
        case AlertMetric::fr_diff_pct: {
            const auto diff = next_settlement_fr_diff(row);
            if (!diff) return std::nullopt;
            return diff->diff_pct;
        }
        case AlertMetric::fr_diff_remaining_min: {
            const auto diff = next_settlement_fr_diff(row);
            if (!diff || diff->settle_ms == 0) return std::nullopt;
            // The unsigned difference wraps for a settlement already past, and the cast turns it
            // back into a negative number: 90 s ahead gives 1.5 minutes, 30 s ago gives -0.5.
            const auto remaining = static_cast<std::int64_t>(diff->settle_ms - now_ms());
            return static_cast<double>(remaining) / 60'000.0;
        }
        case AlertMetric::interval_hours_min: {
            const std::uint64_t a = row.interval_hours_a;
            const std::uint64_t b = row.interval_hours_b;
            // An interval of 0 is left out of the minimum, so 0 and 8 give 8, not 0.
            std::uint64_t shorter = std::numeric_limits<std::uint64_t>::max();
            if (a != 0) shorter = a;
            if (b != 0) shorter = std::min(shorter, b);
            return static_cast<double>(shorter);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FrDiffAtSettlement> next_settlement_fr_diff(const FrCompareRow& row) {
    const std::uint64_t a = row.next_settlement_a;
    const std::uint64_t b = row.next_settlement_b;
    if (a == 0 && b == 0) return std::nullopt;
    // The idle side counts as 0, so B alone at 0.0001 gives -0.01.
    const auto only_b = FrDiffAtSettlement{(0.0 - row.fr_b) * 100.0, b};
    const auto only_a = FrDiffAtSettlement{(row.fr_a - 0.0) * 100.0, a};
    if (a == 0) return only_b;
    if (b == 0) return only_a;
    // Adding the tolerance instead of subtracting the times avoids unsigned wrap. A gap of exactly
    // 60,000 ms is still simultaneous; 60,001 ms is not.
    if (b + kSimultaneousMs < a) return only_b;
    if (a + kSimultaneousMs < b) return only_a;
    return FrDiffAtSettlement{(row.fr_a - row.fr_b) * 100.0, std::min(a, b)};
}

bool condition_matches(const FrCompareRow& row, const AlertCondition& condition) {
    const auto x = metric_value(row, condition.metric);
    return x && compare(*x, condition.op, condition.value);
}

bool rule_matches(const AlertRule& rule, const FrCompareRow& row) {
    // all_of is true for an empty list, so without this an empty "and" rule would match every row.
    if (rule.conditions.empty()) return false;
    const auto holds = [&row](const AlertCondition& c) { return condition_matches(row, c); };
    if (rule.logic == AlertLogic::and_) return std::all_of(rule.conditions.begin(), rule.conditions.end(), holds);
    return std::any_of(rule.conditions.begin(), rule.conditions.end(), holds);
}

bool has_edge_condition(const AlertRule& rule) {
    return std::any_of(rule.conditions.begin(), rule.conditions.end(), [](const AlertCondition& c) {
        return c.metric == AlertMetric::edge1 || c.metric == AlertMetric::edge2;
    });
}

}  // namespace tolvek
