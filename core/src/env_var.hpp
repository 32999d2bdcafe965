// Reading the process environment as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The variable's value when it is set and valid UTF-8 (an empty value included); none otherwise.
// Read anew at every call.
std::optional<std::string> env_text(const char* name);

}  // namespace tolvek
