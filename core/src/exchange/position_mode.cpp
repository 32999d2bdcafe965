#include "exchange/position_mode.hpp"

#include "base/text.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

PositionModeOutcome read_dual_side_position(const nlohmann::json& holder, std::string_view missing_error) {
    if (!holder.is_object()) return std::unexpected(std::string(missing_error));
    const auto dual = holder.find("dualSidePosition");
    if (dual != holder.end() && dual->is_boolean())
        return dual->get<bool>() ? PositionMode::hedge : PositionMode::one_way;
    if (dual != holder.end() && dual->is_string())
        return ascii_iequals(dual->get_ref<const std::string&>(), "true") ? PositionMode::hedge : PositionMode::one_way;
    return std::unexpected(std::string(missing_error));
}

}  // namespace tolvek
