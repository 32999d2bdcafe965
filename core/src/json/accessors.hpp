// Readers of numbers that venues send as JSON text ("price": "61234.5").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvek {

// The named field of a JSON object parsed as a decimal number when it holds a JSON string;
// 0.0 in every other case (missing field, not an object, a JSON number, unreadable text). Venue
// text that is not a finite number ("inf", "nan", overflow) is unreadable too.
double json_str_f64(const nlohmann::json& value, std::string_view field);

// The named field parsed as an unsigned decimal integer (optional leading "+") when it holds a
// JSON string; none in every other case, including a sign "-", blanks, a fraction or overflow.
std::optional<std::uint64_t> json_str_u64(const nlohmann::json& value, std::string_view field);

}  // namespace tolvek
