// The alert rules of the edge monitor, evaluated on one comparison row: what each metric measures,
// how a condition and a rule hold, and the pair's funding difference at its next settlement. Pure
// functions of the rule, the row and the wall clock (now_ms).
#pragma once

#include "config/edge_monitor.hpp"
#include "engine/fr_compare.hpp"

#include <cstdint>
#include <optional>

namespace tolvek {

// What settles at the pair's next settlement moment: A's rate minus B's rate in percent, a side
// that does not settle then counting as 0, and that moment. Settlements at most 60 s apart count
// as simultaneous (at the earlier one). None when neither side reports a settlement.
struct FrDiffAtSettlement {
    double diff_pct = 0.0;
    std::uint64_t settle_ms = 0;
};
std::optional<FrDiffAtSettlement> next_settlement_fr_diff(const FrCompareRow& row);

// Whether the condition holds for the row; a comparison with NaN never holds.
bool condition_matches(const FrCompareRow& row, const AlertCondition& condition);

// "and": every condition holds; "or": one does. A rule without conditions never matches. The
// rule's `enabled` is not looked at.
bool rule_matches(const AlertRule& rule, const FrCompareRow& row);

// Whether the rule looks at a price edge ("edge1" or "edge2"): its triggers are checked again
// against fresh prices before they are sent.
bool has_edge_condition(const AlertRule& rule);

}  // namespace tolvek
