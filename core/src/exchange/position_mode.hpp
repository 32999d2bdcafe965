// Whether a derivatives account holds one net position per symbol (one-way mode), as the venue's
// account settings tell; the order logic assumes one-way mode.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

enum class PositionMode { one_way, hedge, undetermined };
using PositionModeOutcome = std::expected<PositionMode, std::string>;

// The member "dualSidePosition" of an object (Binance's answer, BingX's data) as a boolean, or a
// text where only "true" (any letter case) is hedge; anything else fails with the given text.
PositionModeOutcome read_dual_side_position(const nlohmann::json& holder, std::string_view missing_error);

}  // namespace tolvek
