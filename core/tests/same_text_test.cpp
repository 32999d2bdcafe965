// same_text against the == it stands in for: every length up to past the memcmp hand-over, every
// single changed byte (NUL, high bit, a near neighbour), texts that only differ in length, and
// views at every alignment inside a larger buffer.
#include "base/same_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using tolvek::same_text;

TEST(SameText, AgreesWithEqualityForEveryLengthChangedByteAndAlignment) {
    std::size_t equal = 0;
    std::size_t unequal = 0;
    const auto check = [&](std::string_view a, std::string_view b) {
        const bool expected = a == b;
        ASSERT_EQ(same_text(a, b), expected) << "'" << a << "' / '" << b << "' (" << a.size() << ")";
        ASSERT_EQ(same_text(b, a), expected);
        ++(expected ? equal : unequal);
    };
    for (std::size_t n = 0; n <= 40; ++n) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            // Bytes that vary along the text, NUL and high-bit bytes among them.
            std::string buffer_a(offset + n + 8, '#');
            std::string buffer_b(n + 8 + (7 - offset), '$');
            for (std::size_t i = 0; i < n; ++i) {
                const auto c = static_cast<char>((i * 37 + n) % 256);
                buffer_a[offset + i] = c;
                buffer_b[7 - offset + i] = c;
            }
            const std::string_view a(buffer_a.data() + offset, n);
            std::string_view b(buffer_b.data() + (7 - offset), n);
            check(a, b);
            for (std::size_t i = 0; i < n; ++i) {
                const char kept = buffer_b[7 - offset + i];
                for (char changed : {'\0', static_cast<char>(kept ^ 0x80), static_cast<char>(kept + 1)}) {
                    if (changed == kept) continue;
                    buffer_b[7 - offset + i] = changed;
                    check(a, b);
                }
                buffer_b[7 - offset + i] = kept;
            }
            // One byte shorter or longer, the bytes beyond the end as they are.
            if (n > 0) check(a, b.substr(0, n - 1));
            check(a, std::string_view(b.data(), n + 1));
        }
    }
    check("", "");
    check("long", "long");
    check("long", "short");
    check("BTCUSDT", "BTCUSDC");
    check("acc-binance_japan", "acc-binance_jap4n");
    EXPECT_GT(equal, 300u);
    EXPECT_GT(unequal, 19000u);
}

}  // namespace
