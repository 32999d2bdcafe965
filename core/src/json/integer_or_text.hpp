// A signed 64-bit integer that a venue sends either as a JSON integer or as a JSON string holding
// a decimal integer ("releaseTime": 1741564800000 or "1741564800000").
#pragma once

#include "json/record_fields.hpp"

#include <cstdint>
#include <string_view>

namespace tolvek::json {

struct IntegerOrText {
    std::int64_t value = 0;

    bool operator==(const IntegerOrText&) const = default;
};

// The expectation named in an invalid-type error.
inline constexpr std::string_view kIntegerOrTextExpected = "an integer or a string integer";

// Reads a JSON integer within 64 signed bits ("u64 does not fit into i64" above it), or a JSON
// string holding an optional sign and decimal digits that fit ("invalid i64 string" otherwise).
// A fraction, a boolean, null, a list or an object fails as an invalid type, expecting
// "an integer or a string integer".
template <>
struct ValueReader<IntegerOrText> {
    static void read(Reader& r, IntegerOrText& out);
};

}  // namespace tolvek::json
