#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvek::json {

void append_double(std::string& out, double value) {
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    if (!std::isfinite(value)) {
        out += std::isnan(value) ? "NaN" : "inf";
        return;
    }

    // The shortest digits that read back to the value, from the scientific form "d.ddde+XX"
    // (trailing zeros never written), and its exponent; on the stack, nothing allocated.
    char sci[40];
    const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* e = std::find(sci, sci_end, 'e');
    char digits[24];
    int length = 0;
    for (const char* c = sci; c != e; ++c)
        if (*c != '.') digits[length++] = *c;
    int exp10 = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), sci_end, exp10);

    // value = 0.digits * 10^kk
    const int kk = exp10 + 1;
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out.push_back('e');
        char exponent[8];
        const auto [exponent_end, ec2] = std::to_chars(exponent, exponent + sizeof exponent, kk - 1);
        out.append(exponent, static_cast<std::size_t>(exponent_end - exponent));
    }
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kEveryHighBit = 0x8080808080808080ULL;

// Whether any of the eight bytes in `word` is a control character, a quote or a backslash. Exact
// for the word as a whole: a borrow can only run on past a byte that already matched.
inline bool word_needs_escape(std::uint64_t word) {
    const auto below = [word](std::uint64_t limit) { return (word - kEveryByte * limit) & ~word & kEveryHighBit; };
    const auto zero = [](std::uint64_t v) { return (v - kEveryByte) & ~v & kEveryHighBit; };
    return (below(0x20) | zero(word ^ (kEveryByte * '"')) | zero(word ^ (kEveryByte * '\\'))) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const std::size_t size = text.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < size) {
        // Eight bytes at a time while none needs escaping: most texts are plain through and through.
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (!word_needs_escape(word)) {
                i += 8;
                continue;
            }
        }
        for (const std::size_t end = std::min(size, i + 8); i < end; ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(text.substr(run, i - run));
            run = i + 1;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
            }
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void Writer::newline_indent(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_.push_back(',');
    if (style_ == Style::pretty) newline_indent(counts_.size());
}

void Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    std::size_t n = counts_.back();
    counts_.pop_back();
    if (n > 0 && style_ == Style::pretty) newline_indent(counts_.size());
    out_.push_back(bracket);
}

void Writer::null_value() {
    before_value();
    out_ += "null";
}

void Writer::bool_value(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

void Writer::uint_value(std::uint64_t value) {
    before_value();
    append_integer(out_, value);
}

void Writer::int_value(std::int64_t value) {
    before_value();
    append_integer(out_, value);
}

void Writer::double_value(double value) {
    before_value();
    if (std::isfinite(value)) {
        append_double(out_, value);
    } else {
        out_ += "null";
    }
}

void Writer::string_value(std::string_view value) {
    before_value();
    append_quoted(out_, value);
}

void Writer::begin_object() {
    open('{');
}
void Writer::end_object() {
    close('}');
}
void Writer::begin_array() {
    open('[');
}
void Writer::end_array() {
    close(']');
}

void Writer::key(std::string_view name) {
    if (counts_.back()++ > 0) out_.push_back(',');
    if (style_ == Style::pretty) newline_indent(counts_.size());
    append_quoted(out_, name);
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

}  // namespace tolvek::json
