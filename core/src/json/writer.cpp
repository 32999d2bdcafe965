#include "json/writer.hpp"

#include "base/powers_of_ten.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvek::json {

namespace {

// Room for any double's text: a sign and at most 23 characters ("0.0000" and 17 digits, or 17
// digits with a point and "e-308").
constexpr std::size_t kDoubleRoom = 32;

// The number of decimal digits of x.
int decimal_length(std::uint64_t x) {
    // bit_width x log10(2), then one up where x reaches the next power of ten.
    const int estimate = (std::bit_width(x | 1) * 1233) >> 12;
    return estimate + (x >= kIntegerPowersOfTen[static_cast<std::size_t>(estimate)] ? 1 : 0);
}

// "00" to "99".
constexpr auto kTwoDigits = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// The last `count` digits of x, zeros in front where x has fewer, ending just before `end`; gives
// what is left of x in front of them.
std::uint64_t put_digits(char* end, std::uint64_t x, int count) {
    for (; count >= 2; count -= 2) {
        end -= 2;
        std::memcpy(end, kTwoDigits.data() + 2 * (x % 100), 2);
        x /= 100;
    }
    if (count == 1) {
        end[-1] = static_cast<char>('0' + x % 10);
        x /= 10;
    }
    return x;
}

// `digits` as a fixed-point number with `fraction` digits after the point and `whole` in front of
// it (1 when the value is below 1: "0.").
char* put_fixed(char* p, std::uint64_t digits, int whole, int fraction) {
    char* end = p + whole + 1 + fraction;
    const std::uint64_t front = put_digits(end, digits, fraction);
    p[whole] = '.';
    put_digits(p + whole, front, whole);
    return end;
}

// The layout of the shortest round-trip digits that std::to_chars gives in scientific form
// ("d.ddde+XX", trailing zeros never written), for a positive finite value.
char* put_from_scientific(char* p, double value) {
    char sci[40];
    const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* e = std::find(sci, sci_end, 'e');
    char digits[24];
    int length = 0;
    for (const char* c = sci; c != e; ++c)
        if (*c != '.') digits[length++] = *c;
    int exp10 = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), sci_end, exp10);

    const auto put = [&p](const char* from, int count) {
        std::memcpy(p, from, static_cast<std::size_t>(count));
        p += count;
    };
    const auto zeros = [&p](int count) {
        std::memset(p, '0', static_cast<std::size_t>(count));
        p += count;
    };
    // value = 0.digits * 10^kk
    const int kk = exp10 + 1;
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        put(digits, length);
        zeros(k);
        put(".0", 2);
    } else if (kk > 0 && kk <= 16) {
        put(digits, kk);
        *p++ = '.';
        put(digits + kk, length - kk);
    } else if (kk > -5 && kk <= 0) {
        put("0.", 2);
        zeros(-kk);
        put(digits, length);
    } else {
        *p++ = digits[0];
        if (length > 1) {
            *p++ = '.';
            put(digits + 1, length - 1);
        }
        *p++ = 'e';
        p = std::to_chars(p, p + 8, kk - 1).ptr;
    }
    return p;
}

using Wide = unsigned __int128;

// 10^0 to 10^21.
constexpr auto kWidePowersOfTen = powers_of_ten<Wide, 22>();

// The doubles nearest 10^-1 to 10^-5. Each lies above its power, so no double lies between the two
// and comparing with it tells exactly which side of the power a double is.
constexpr std::array<double, 5> kSmallPowersOfTen{1e-1, 1e-2, 1e-3, 1e-4, 1e-5};

// Values from 10^-5 to 2^53 that are not whole, whose shortest digits were not found among the
// first 15 (put_positive): their shortest form has 16 or 17 significant digits, all in fixed
// notation. v = significand / 2^shift exactly; v's rounding interval is v +- 2^-(shift + 1), ends
// included when the significand is even (a power of two, whose interval is narrower below, is left
// to the scientific path). For n = 16, then 17, the decimal of n digits nearest v (ties to the even
// one) is worked out exactly in 128 bits; the first that lies within the interval is the shortest
// form: that is the decimal of its length nearest v among those within the interval, and an
// interval symmetric about v that holds any decimal of a length holds the nearest one. nullptr:
// not one of these values.
char* put_long_fixed(char* p, double v, std::uint64_t whole) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
    const std::uint64_t significand = (bits & (kHidden - 1)) | kHidden;
    if (significand == kHidden) return nullptr;
    const int shift = 1075 - static_cast<int>(bits >> 52);  // 1 to 69 from 10^-5 to 2^52
    int exponent10;                                         // floor(log10 v)
    if (whole > 0) {
        exponent10 = decimal_length(whole) - 1;
    } else {
        exponent10 = -1;
        while (v < kSmallPowersOfTen[static_cast<std::size_t>(-exponent10 - 1)]) --exponent10;
    }
    for (int length = 16; length <= 17; ++length) {
        const int fraction = length - 1 - exponent10;  // at most 21
        if (fraction <= 0) continue;
        // Scaled by 10^fraction * 2^shift: v is `scaled`, the candidate c is c * 2^shift; all below
        // 2^127.
        const Wide power = kWidePowersOfTen[static_cast<std::size_t>(fraction)];
        const Wide scaled = Wide{significand} * power;
        Wide candidate = scaled >> shift;
        const Wide rest = scaled - (candidate << shift);
        const Wide half = Wide{1} << (shift - 1);
        if (rest > half || (rest == half && (candidate & 1) != 0)) ++candidate;
        // Twice the distance against twice the half interval, 10^fraction.
        const Wide at = candidate << (shift + 1);
        const Wide twice = scaled << 1;
        const Wide distance = at > twice ? at - twice : twice - at;
        if (distance < power || (distance == power && (significand & 1) == 0)) {
            const auto digits = static_cast<std::uint64_t>(candidate);
            // Neither can happen when no shorter form exists; checked all the same.
            if (digits % 10 == 0 || digits >= kIntegerPowersOfTen[static_cast<std::size_t>(length)]) return nullptr;
            return put_fixed(p, digits, exponent10 >= 0 ? exponent10 + 1 : 1, fraction);
        }
    }
    return nullptr;
}

// A positive finite value. Whole numbers below 2^53 and the values from 10^-5 to 2^53 (prices,
// sizes, rates) are written straight from the double; the rest, and any that the direct paths do
// not settle, take the scientific digits of put_from_scientific.
//
// Why the direct path gives the same text: below 2^53 a whole number's shortest digits are the
// number itself (no other multiple of ten lies within half a unit of it), and the layout writes
// it with ".0". Any other value below 2^52 has no whole number within its rounding interval (the
// values that read back as it), so every decimal in the interval has fraction digits, and between
// two powers of ten fewer fraction digits mean fewer significant ones (a power of ten in the
// interval has the fewest of both). With D chosen so that v * 10^D < 2^51, the interval scaled by
// 10^D is narrower than 1/2, so it holds at most one integer m: the only decimal of up to D
// fraction digits that reads back as v, hence the shortest one, with its trailing zeros dropped.
// The product v * 10^D is off by at most 1/8 and m lies within 1/4 of it, so rounding the product
// finds m whenever it exists, and m / 10^D == v (both exact, the quotient correctly rounded) tells
// whether it does. D covers every form of up to 15 significant digits; put_long_fixed takes those
// of 16 and 17. From 10^-5 up to below 10^16 the layout is the plain fixed one.
char* put_positive(char* p, double v) {
    if (v < 0x1p53) {
        const auto whole = static_cast<std::uint64_t>(v);
        if (static_cast<double>(whole) == v) {
            const int n = decimal_length(whole);
            put_digits(p + n, whole, n);
            p += n;
            std::memcpy(p, ".0", 2);
            return p + 2;
        }
        if (v >= 1e-5) {
            if (v < 0x1p51) {
                // v in [2^e2, 2^(e2 + 1)); D = floor((50 - e2) log10 2) keeps v * 10^D below 2^51.
                const int e2 = static_cast<int>(std::bit_cast<std::uint64_t>(v) >> 52) - 1023;
                const int scale = ((50 - e2) * 78913) >> 18;
                const double power = kExactDoublePowersOfTen[static_cast<std::size_t>(scale)];
                auto m = static_cast<std::uint64_t>(v * power + 0.5);
                if (static_cast<double>(m) / power == v) {
                    // m / 10^scale is no whole number, so fewer than `scale` (and 16) zeros end m.
                    int fraction = scale;
                    if (m % 100000000 == 0) {
                        m /= 100000000;
                        fraction -= 8;
                    }
                    if (m % 10000 == 0) {
                        m /= 10000;
                        fraction -= 4;
                    }
                    if (m % 100 == 0) {
                        m /= 100;
                        fraction -= 2;
                    }
                    if (m % 10 == 0) {
                        m /= 10;
                        fraction -= 1;
                    }
                    return put_fixed(p, m, whole == 0 ? 1 : decimal_length(whole), fraction);
                }
            }
            if (char* end = put_long_fixed(p, v, whole)) return end;
        }
    }
    return put_from_scientific(p, v);
}

// The text of append_double at p; at most kDoubleRoom characters.
char* put_double(char* p, double value) {
    if (std::signbit(value)) *p++ = '-';
    value = std::fabs(value);
    if (value == 0.0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    if (!std::isfinite(value)) {
        std::memcpy(p, std::isnan(value) ? "NaN" : "inf", 3);
        return p + 3;
    }
    return put_positive(p, value);
}

}  // namespace

void append_double(std::string& out, double value) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + kDoubleRoom, [old, value](char* p, std::size_t) {
        return static_cast<std::size_t>(put_double(p + old, value) - p);
    });
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kEveryHighBit = 0x8080808080808080ULL;

// High bits marking the bytes of `word` that are a control character, a quote or a backslash:
// nonzero exactly when one of the eight is (a borrow can only run on past a byte that already
// matched, so a stray mark only ever stands above a true one).
inline std::uint64_t escape_marks(std::uint64_t word) {
    const auto below = [word](std::uint64_t limit) { return (word - kEveryByte * limit) & ~word & kEveryHighBit; };
    const auto zero = [](std::uint64_t v) { return (v - kEveryByte) & ~v & kEveryHighBit; };
    return below(0x20) | zero(word ^ (kEveryByte * '"')) | zero(word ^ (kEveryByte * '\\'));
}

inline bool word_needs_escape(std::uint64_t word) {
    return escape_marks(word) != 0;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// 0xFF in each lane of the sixteen bytes at p that needs escaping, 0 in the others.
inline Bytes16 escape_lanes(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return reinterpret_cast<Bytes16>((v < 0x20) | (v == '"') | (v == '\\'));
}

// Whether no byte of the text needs escaping: sixteen (or eight) bytes at a time, the last ones
// read again where the length is no multiple of that, so that only short texts go byte by byte.
bool is_plain(std::string_view text) {
    const char* p = text.data();
    const std::size_t size = text.size();
    if (size >= 16) {
        Bytes16 lanes = escape_lanes(p + size - 16);
        for (std::size_t i = 0; i + 16 <= size; i += 16) lanes |= escape_lanes(p + i);
        std::uint64_t halves[2];
        std::memcpy(halves, &lanes, sizeof halves);
        return (halves[0] | halves[1]) == 0;
    }
    if (size >= 8) {
        std::uint64_t first, last;
        std::memcpy(&first, p, sizeof first);
        std::memcpy(&last, p + size - 8, sizeof last);
        return (escape_marks(first) | escape_marks(last)) == 0;
    }
    for (std::size_t i = 0; i < size; ++i)
        if (needs_escape(p[i])) return false;
    return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    if (is_plain(text)) {
        // Nothing to escape: the quotes and the text in one step.
        // (The size resize_and_overwrite hands its operation is not used: libstdc++ 12 gives the
        // grown capacity there, not the size asked for.)
        const std::size_t old = out.size();
        const std::size_t size = old + text.size() + 2;
        out.resize_and_overwrite(size, [old, text, size](char* p, std::size_t) {
            p[old] = '"';
            std::memcpy(p + old + 1, text.data(), text.size());
            p[size - 1] = '"';
            return size;
        });
        return;
    }
    const std::size_t size = text.size();
    std::size_t i = 0;
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    while (i < size) {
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

namespace {

// Keys and most values are short: up to 16 bytes are copied in two moves that may overlap,
// instead of a call to memcpy.
char* put_text(char* p, std::string_view text) {
    const char* from = text.data();
    const std::size_t size = text.size();
    if (size >= 4 && size <= 16) {
        if (size >= 8) {
            std::uint64_t first, last;
            std::memcpy(&first, from, 8);
            std::memcpy(&last, from + size - 8, 8);
            std::memcpy(p, &first, 8);
            std::memcpy(p + size - 8, &last, 8);
        } else {
            std::uint32_t first, last;
            std::memcpy(&first, from, 4);
            std::memcpy(&last, from + size - 4, 4);
            std::memcpy(p, &first, 4);
            std::memcpy(p + size - 4, &last, 4);
        }
    } else if (size < 4) {
        if (size > 0) p[0] = from[0];
        if (size > 1) p[1] = from[1];
        if (size > 2) p[2] = from[2];
    } else {
        std::memcpy(p, from, size);
    }
    return p + size;
}

char* put_plain_quoted(char* p, std::string_view text) {
    *p++ = '"';
    p = put_text(p, text);
    *p++ = '"';
    return p;
}

template <class Integer>
char* put_integer(char* p, Integer value) {
    return std::to_chars(p, p + 24, value).ptr;
}

}  // namespace

void Writer::grow(std::size_t bytes) {
    const std::size_t need = size_ + bytes;
    if (out_.capacity() < need) {
        const std::size_t capacity = std::max(need, 2 * out_.capacity());
        trimmed().reserve(capacity);
    }
    // All of the capacity as room; each of its bytes is written before the text takes it in.
    const std::size_t capacity = out_.capacity();
    out_.resize_and_overwrite(capacity, [capacity](char*, std::size_t) noexcept { return capacity; });
}

void Writer::reserve(std::size_t bytes) {
    // A value asks for more room than it takes (a double for kDoubleRoom bytes), so the last ones of
    // a text of `bytes` would grow it again without this much to spare.
    constexpr std::size_t kSpare = 2 * kDoubleRoom;
    if (out_.capacity() < bytes + kSpare) trimmed().reserve(bytes + kSpare);
}

template <class Put>
void Writer::put_value(std::size_t most, Put&& put) {
    char* p = room(separator_room() + most);
    commit(put(put_value_separator(p)));
}

template <class Put>
void Writer::put_key(std::size_t most, Put&& put) {
    put_key_end(put(put_key_separator(room(separator_room() + most + 2))));
}

char* Writer::put_newline_indent(char* p, std::size_t level) const noexcept {
    *p++ = '\n';
    std::memset(p, ' ', 2 * level);
    return p + 2 * level;
}

void Writer::open(char bracket) {
    put_value(1, [bracket](char* p) {
        *p = bracket;
        return p + 1;
    });
    ++depth_;
    has_member_ = false;
}

void Writer::close(char bracket) {
    --depth_;
    char* p = room(2 + 2 * depth_);
    if (has_member_ && style_ == Style::pretty) p = put_newline_indent(p, depth_);
    *p++ = bracket;
    commit(p);
    has_member_ = true;
}

void Writer::null_value() {
    put_value(4, [](char* p) { return put_text(p, "null"); });
}

void Writer::bool_value(bool value) {
    put_value(5, [value](char* p) { return put_text(p, value ? "true" : "false"); });
}

void Writer::uint_value(std::uint64_t value) {
    put_value(24, [value](char* p) { return put_integer(p, value); });
}

void Writer::int_value(std::int64_t value) {
    put_value(24, [value](char* p) { return put_integer(p, value); });
}

void Writer::double_value(double value) {
    put_value(kDoubleRoom,
              [value](char* p) { return std::isfinite(value) ? put_double(p, value) : put_text(p, "null"); });
}

void Writer::string_value(std::string_view value) {
    if (is_plain(value)) {
        put_value(value.size() + 2, [value](char* p) { return put_plain_quoted(p, value); });
    } else {
        put_value(0, [](char* p) { return p; });
        append_quoted(trimmed(), value);
        size_ = out_.size();
    }
}

void Writer::key(std::string_view name) {
    if (is_plain(name)) {
        put_key(name.size() + 2, [name](char* p) { return put_plain_quoted(p, name); });
    } else {
        // The separator, the escaped name, then the colon.
        commit(put_key_separator(room(separator_room())));
        std::string& out = trimmed();
        append_quoted(out, name);
        out += style_ == Style::pretty ? ": " : ":";
        size_ = out.size();
        after_key_ = true;
    }
}

void Writer::plain_key(PlainKey name) {
    put_key(name.name().size() + 2, [name](char* p) { return put_plain_quoted(p, name.name()); });
}

}  // namespace tolvek::json
