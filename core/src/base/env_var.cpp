#include "base/env_var.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <cstdlib>

namespace tolvek {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace tolvek
