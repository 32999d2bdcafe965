// Equality of short texts without a library call, for loops that compare ids and symbols of
// every tab on every pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvek {

// a == b, without a call to memcmp for texts of up to 32 bytes (account ids, symbols, side and
// product words): words loaded from both ends, overlapping in the middle; longer texts go to memcmp.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    const auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    const auto half_word = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    if (n > 32) return std::memcmp(x, y, n) == 0;
    if (n > 16) {
        return ((word(x) ^ word(y)) | (word(x + 8) ^ word(y + 8)) | (word(x + n - 16) ^ word(y + n - 16)) |
                (word(x + n - 8) ^ word(y + n - 8))) == 0;
    }
    if (n >= 8) return ((word(x) ^ word(y)) | (word(x + n - 8) ^ word(y + n - 8))) == 0;
    if (n >= 4) return ((half_word(x) ^ half_word(y)) | (half_word(x + n - 4) ^ half_word(y + n - 4))) == 0;
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

}  // namespace tolvek
