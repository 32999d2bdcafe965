#include "json/integer_or_text.hpp"

#include "json/reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tolvek::json {
namespace {

// An optional "+" or "-" and at least one decimal digit, nothing else, within 64 signed bits.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void ValueReader<IntegerOrText>::read(Reader& r, IntegerOrText& out) {
    if (r.peek_value() == '"') {
        const std::string text = r.read_string();
        const auto value = signed_decimal(text);
        if (!value) r.fail_value("invalid i64 string");
        out.value = *value;
        return;
    }
    const Number n = r.read_integer(kIntegerOrTextExpected);
    if (n.kind == Number::Kind::signed_int) {
        out.value = n.i;
        return;
    }
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        r.fail_value("u64 does not fit into i64");
    out.value = static_cast<std::int64_t>(n.u);
}

}  // namespace tolvek::json
