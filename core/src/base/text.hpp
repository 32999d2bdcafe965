// Small byte-level text helpers shared by the readers, encoders and symbol rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek {

// Value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c) noexcept;

// Decodes one UTF-8 sequence at text[i] into `cp`; gives its length, or 0 when it is not
// well-formed (truncated, overlong, a surrogate or above U+10FFFF).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) noexcept;

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tolvek
