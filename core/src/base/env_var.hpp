// Reading the process environment as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace tolvek {

// The variable's value when it is set and valid UTF-8 (an empty value included); none otherwise.
// Read anew at every call.
std::optional<std::string> env_text(const char* name);

}  // namespace tolvek
