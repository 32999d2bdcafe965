// Reading the order id out of a venue's answer to an order: one rule per venue, as the trade record
// stores the id and the trade finalizer later asks for the order's fills by it.
#pragma once

#include "exchange/exchange.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tolvek {

// The order id in the success answer of one leg, or none when the venue's rule finds nothing.
// Integer ids become their decimal text; string ids are taken as they are (an empty string too).
// A missing member, a member of another JSON type, or an empty array counts as absent. Never fails;
// BitoPro and CoinW log a warning with the whole answer when they find nothing.
std::optional<std::string> extract_order_id(ExchangeType exchange, const nlohmann::json& answer);

}  // namespace tolvek
