// The one answer of every table of venue arms for a venue whose arm is not in this build yet.
#pragma once

#include "exchange/exchange.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tolvek {

// "{display name} {what} is not built yet" ("OKX order placement is not built yet").
inline std::string not_built_text(ExchangeType exchange, std::string_view what) {
    return fmt::format("{} {} is not built yet", exchange.display_name(), what);
}

}  // namespace tolvek
