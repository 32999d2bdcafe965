// Small byte-level text helpers shared by the readers, encoders and symbol rules.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

namespace text_detail {
// Each byte's hex digit value (either case), or -1.
inline constexpr auto kHexDigitValues = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
        t[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
    }
    return t;
}();
}  // namespace text_detail

// Value of one hexadecimal digit (either case); -1 for any other character. A table look-up,
// inline: key and hash decoding call it for every digit.
inline int hex_digit_value(char c) noexcept {
    return text_detail::kHexDigitValues[static_cast<unsigned char>(c)];
}

// Decodes one UTF-8 sequence at text[i] into `cp`; gives its length, or 0 when it is not
// well-formed (truncated, overlong, a surrogate or above U+10FFFF).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) noexcept;

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

// At most `max_bytes` bytes of the text, cut back so that no UTF-8 character is split.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) noexcept;

// Unicode characters (code points) of well-formed UTF-8 text: the bytes that begin one.
std::size_t utf8_length(std::string_view text) noexcept;

// ASCII case folding: only A-Z and a-z change; every other byte (UTF-8 included) stays.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
void ascii_lower_in_place(std::string& text) noexcept;
void ascii_upper_in_place(std::string& text) noexcept;
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
// Equal when folded to lower case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

constexpr bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_letter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_ascii_alnum(char c) noexcept {
    return is_ascii_digit(c) || is_ascii_letter(c);
}

// The text without Unicode white space (the White_Space property: ASCII blanks and controls
// 0x09-0x0D, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. Bytes that are not well-formed UTF-8 are not white space.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// An optional value as log lines write it: "Some(123)", or "None".
std::string optional_value_text(const std::optional<std::int64_t>& value);

// A duration with its unit and only the digits it needs: "3600s", "59.5s" from one second up,
// "850ms", "1.25ms" from one millisecond, then "µs" and "ns". A negative duration reads as 0ns.
std::string duration_unit_text(std::chrono::nanoseconds duration);

}  // namespace tolvek
