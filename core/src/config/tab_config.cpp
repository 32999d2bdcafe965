/*
 * Supplies the fallback page and reads optional trade defaults.
 */
#include "config/tab_config.hpp"

#include "config/trade_defaults.hpp"
#include "json/record.hpp"

namespace tolvek {

std::string default_page() {
    // Same text as the initialiser of `TabConfig::page`; change both together.
    return "pro";
}

std::expected<std::optional<TradeDefaults>, json::ReadError> deserialize_trade_defaults(std::string_view value_text) {
    return json::read<std::optional<TradeDefaults>>(value_text);
}

}  // namespace tolvek
