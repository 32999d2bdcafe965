#include "json/reader.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "json/writer.hpp"

namespace tolvek::json {

namespace {

bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}

// A text the way error messages quote it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted_for_message(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0) {  // cannot happen for validated texts; keep the byte
            out.push_back(s[i]);
            ++i;
            continue;
        }
        switch (cp) {
            case '\0':
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            return fmt::format("integer `{}`", n.u);
        case Number::Kind::signed_int:
            return fmt::format("integer `{}`", n.i);
        case Number::Kind::floating:
            break;
    }
    return fmt::format("floating point `{}`", format_double(n.f));
}

std::string one_of(const std::string_view* names, std::size_t count) {
    if (count == 0) return "nothing";
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

}  // namespace

std::string ReadError::text() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ReadError::text_with_path() const {
    if (path.empty()) return text();
    return fmt::format("{}: {}", path, text());
}

// ---------------------------------------------------------------- faults

void Reader::throw_failure(ErrorKind kind, std::string message, std::size_t offset) {
    throw detail::Failure{kind, std::move(message), offset, true, path_text()};
}

void Reader::fail(Code code) {
    throw_failure(kind_of(code), text_of(code), pos_);
}

void Reader::fail_peek(Code code) {
    // The peeked byte counts as consumed for the position; the cursor itself stays, since a fault
    // found while closing a container after an earlier fault is dropped and the read goes on
    // placing the earlier one.
    throw_failure(kind_of(code), text_of(code), std::min(text_.size(), pos_ + 1));
}

ErrorKind Reader::kind_of(Code code) noexcept {
    return code <= Code::eof_value ? ErrorKind::eof : ErrorKind::syntax;
}

const char* Reader::text_of(Code code) noexcept {
    static constexpr const char* texts[] = {
        "EOF while parsing a list",
        "EOF while parsing an object",
        "EOF while parsing a string",
        "EOF while parsing a value",
        "expected `:`",
        "expected `,` or `]`",
        "expected `,` or `}`",
        "expected ident",
        "expected value",
        "invalid escape",
        "invalid number",
        "number out of range",
        "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string",
        "lone leading surrogate in hex escape",
        "unexpected end of hex escape",
        "trailing comma",
        "trailing characters",
        "recursion limit exceeded",
    };
    return texts[static_cast<int>(code)];
}

void Reader::fail_data(std::string message) {
    throw detail::Failure{ErrorKind::data, std::move(message), 0, false, path_text()};
}

void Reader::fail_value(std::string message) {
    throw_failure(ErrorKind::data, std::move(message), pos_);
}

void Reader::place(detail::Failure& f) const noexcept {
    if (!f.placed) {
        f.offset = pos_;
        f.placed = true;
    }
}

void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case 'n':
            eat();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '-':
            eat();
            found = describe_number(parse_number(false));
            break;
        case '"':
            eat();
            found = "string " + quoted_for_message(parse_string_body());
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (is_digit(peek())) {
                found = describe_number(parse_number(true));
                break;
            }
            fail_peek(Code::expected_value);
    }
    throw_failure(ErrorKind::data, fmt::format("invalid type: {}, expected {}", found, expected), pos_);
}

ReadError Reader::to_error(const detail::Failure& f) const {
    std::size_t off = std::min(f.placed ? f.offset : pos_, text_.size());
    std::string_view before = text_.substr(0, off);
    std::size_t nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    ReadError e;
    e.kind = f.kind;
    e.message = f.message;
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    e.column = off - line_start;
    e.path = f.path;
    return e;
}

std::string Reader::path_text() const {
    std::string out;
    for (const auto& s : path_) {
        if (s.is_index) {
            out += fmt::format("[{}]", s.index);
        } else {
            if (!out.empty()) out.push_back('.');
            out += s.key;
        }
    }
    return out;
}

// ---------------------------------------------------------------- structure

int Reader::skip_ws() noexcept {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

void Reader::enter() {
    if (--depth_left_ == 0) fail_peek(Code::recursion_limit);
}

void Reader::end() {
    if (skip_ws() >= 0) fail_peek(Code::trailing_characters);
}

void Reader::end_object() {
    int c = skip_ws();
    if (c == '}') {
        eat();
        return;
    }
    if (c == ',') fail_peek(Code::trailing_comma);
    if (c < 0) fail_peek(Code::eof_object);
    fail_peek(Code::trailing_characters);
}

void Reader::end_array() {
    int c = skip_ws();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        fail_peek(skip_ws() == ']' ? Code::trailing_comma : Code::trailing_characters);
    }
    if (c < 0) fail_peek(Code::eof_list);
    fail_peek(Code::trailing_characters);
}

bool Reader::next_key(bool& first, std::string& key) {
    int c = skip_ws();
    if (c == '}') return false;
    if (c < 0) fail_peek(Code::eof_object);
    if (c == ',' && !first) {
        eat();
        c = skip_ws();
    } else if (first) {
        first = false;
    } else {
        fail_peek(Code::expected_object_comma_or_end);
    }
    if (c == '"') {
        eat();
        key = parse_string_body();
        return true;
    }
    if (c == '}') fail_peek(Code::trailing_comma);
    if (c < 0) fail_peek(Code::eof_value);
    fail_peek(Code::key_must_be_a_string);
}

void Reader::object_colon() {
    int c = skip_ws();
    if (c == ':') {
        eat();
        return;
    }
    fail_peek(c < 0 ? Code::eof_object : Code::expected_colon);
}

bool Reader::next_element(bool& first) {
    int c = skip_ws();
    if (c == ']') return false;
    if (c < 0) fail_peek(Code::eof_list);
    if (c == ',' && !first) {
        eat();
        c = skip_ws();
    } else if (first) {
        first = false;
    } else {
        fail_peek(Code::expected_list_comma_or_end);
    }
    if (c == ']') fail_peek(Code::trailing_comma);
    if (c < 0) fail_peek(Code::eof_value);
    return true;
}

// ---------------------------------------------------------------- scalars

void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = next_char();
        if (c < 0) fail(Code::eof_value);
        if (c != static_cast<unsigned char>(expected)) fail(Code::expected_ident);
    }
}

Number Reader::parse_number(bool positive) {
    // The sign, if any, is already consumed.
    const std::size_t start = pos_;
    int c = next_char();
    if (c < 0) fail(Code::eof_value);
    if (c == '0') {
        if (is_digit(peek())) fail_peek(Code::invalid_number);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        fail(Code::invalid_number);
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        eat();
        if (!is_digit(peek())) fail_peek(peek() < 0 ? Code::eof_value : Code::invalid_number);
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        eat();
        if (peek() == '+' || peek() == '-') eat();
        int d = next_char();
        if (d < 0) fail(Code::eof_value);
        if (!is_digit(d)) fail(Code::invalid_number);
        while (is_digit(peek())) eat();
    }
    std::string_view token = text_.substr(start, pos_ - start);
    Number n;
    if (!is_float) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc{} && p == token.data() + token.size()) {
            if (positive) {
                n.kind = Number::Kind::unsigned_int;
                n.u = v;
                return n;
            }
            // -0 and magnitudes beyond the signed range become doubles.
            if (v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                n.kind = Number::Kind::signed_int;
                n.i = static_cast<std::int64_t>(0 - v);
                return n;
            }
        }
    }
    double f = 0.0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), f);
    if (ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal magnitude of the first significant digit.
        std::string_view digits = token.substr(0, int_end - start);
        long magnitude = 0;
        std::size_t nz = digits.find_first_not_of('0');
        if (nz != std::string_view::npos) {
            magnitude = static_cast<long>(digits.size() - nz);
        } else {
            std::size_t dot = token.find('.');
            if (dot != std::string_view::npos) {
                std::size_t k = dot + 1;
                while (k < token.size() && token[k] == '0') ++k;
                magnitude = -static_cast<long>(k - dot - 1);
            }
        }
        std::size_t e = token.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view exp = token.substr(e + 1);
            bool neg = !exp.empty() && exp[0] == '-';
            if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
            long x = 0;
            for (char ch : exp) x = std::min<long>(x * 10 + (ch - '0'), 100000);
            magnitude += neg ? -x : x;
        }
        if (magnitude > 0) fail(Code::number_out_of_range);
        f = 0.0;
    } else if (ec != std::errc{} || std::isinf(f)) {
        fail(Code::number_out_of_range);
    }
    n.kind = Number::Kind::floating;
    n.f = positive ? f : -f;
    return n;
}

std::string Reader::parse_string_body() {
    std::string out;
    std::size_t start = pos_;
    for (;;) {
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x20 || c == '"' || c == '\\') break;
            ++pos_;
        }
        if (pos_ == text_.size()) fail(Code::eof_string);
        char c = text_[pos_];
        out.append(text_.substr(start, pos_ - start));
        if (c == '"') {
            ++pos_;
            for (std::size_t i = 0; i < out.size();) {
                char32_t cp = 0;
                std::size_t len = utf8_sequence(out, i, cp);
                if (len == 0) fail(Code::invalid_unicode_code_point);
                i += len;
            }
            return out;
        }
        if (c == '\\') {
            ++pos_;
            parse_escape(out);
            start = pos_;
            continue;
        }
        ++pos_;
        fail(Code::control_character);
    }
}

void Reader::parse_escape(std::string& out) {
    int c = next_char();
    switch (c) {
        case -1:
            fail(Code::eof_string);
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '/':
            out.push_back('/');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u':
            parse_unicode_escape(out);
            break;
        default:
            fail(Code::invalid_escape);
    }
}

unsigned Reader::decode_hex_escape() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail(Code::eof_string);
    }
    unsigned v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_digit_value(text_[pos_ + k]);
        if (h < 0) ok = false;
        v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) fail(Code::invalid_escape);
    return v;
}

void Reader::parse_unicode_escape(std::string& out) {
    unsigned n = decode_hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) fail(Code::lone_leading_surrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(out, n);
        return;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        int c = peek();
        if (c < 0) fail(Code::eof_string);
        eat();
        if (c != expected) fail(Code::unexpected_end_of_hex_escape);
    }
    unsigned n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail(Code::lone_leading_surrogate);
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

void Reader::skip_string_body() {
    for (;;) {
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x20 || c == '"' || c == '\\') break;
            ++pos_;
        }
        if (pos_ == text_.size()) fail(Code::eof_string);
        char c = text_[pos_++];
        if (c == '"') return;
        if (c != '\\') fail(Code::control_character);
        int e = next_char();
        switch (e) {
            case -1:
                fail(Code::eof_string);
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                decode_hex_escape();
                break;
            default:
                fail(Code::invalid_escape);
        }
    }
}

bool Reader::read_bool() {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    fail_invalid_type("a boolean");
}

std::string Reader::read_string() {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    if (c != '"') fail_invalid_type("a string");
    eat();
    return parse_string_body();
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view type_name) {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    Number n;
    if (c == '-') {
        eat();
        n = parse_number(false);
    } else if (is_digit(c)) {
        n = parse_number(true);
    } else {
        fail_invalid_type(type_name);
    }
    if (n.kind == Number::Kind::unsigned_int && n.u <= max) return n.u;
    if (n.kind == Number::Kind::floating)
        throw_failure(ErrorKind::data, fmt::format("invalid type: {}, expected {}", describe_number(n), type_name),
                      pos_);
    throw_failure(ErrorKind::data, fmt::format("invalid value: {}, expected {}", describe_number(n), type_name), pos_);
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view type_name) {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    Number n;
    if (c == '-') {
        eat();
        n = parse_number(false);
    } else if (is_digit(c)) {
        n = parse_number(true);
    } else {
        fail_invalid_type(type_name);
    }
    if (n.kind == Number::Kind::unsigned_int && n.u <= static_cast<std::uint64_t>(max))
        return static_cast<std::int64_t>(n.u);
    if (n.kind == Number::Kind::signed_int && n.i >= min && n.i <= max) return n.i;
    if (n.kind == Number::Kind::floating)
        throw_failure(ErrorKind::data, fmt::format("invalid type: {}, expected {}", describe_number(n), type_name),
                      pos_);
    throw_failure(ErrorKind::data, fmt::format("invalid value: {}, expected {}", describe_number(n), type_name), pos_);
}

double Reader::read_double() {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    Number n;
    if (c == '-') {
        eat();
        n = parse_number(false);
    } else if (is_digit(c)) {
        n = parse_number(true);
    } else {
        fail_invalid_type("f64");
    }
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            return static_cast<double>(n.u);
        case Number::Kind::signed_int:
            return static_cast<double>(n.i);
        case Number::Kind::floating:
            break;
    }
    return n.f;
}

Number Reader::read_integer(std::string_view expected) {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    Number n;
    if (c == '-') {
        eat();
        n = parse_number(false);
    } else if (is_digit(c)) {
        n = parse_number(true);
    } else {
        fail_invalid_type(expected);
    }
    if (n.kind == Number::Kind::floating)
        throw_failure(ErrorKind::data, fmt::format("invalid type: {}, expected {}", describe_number(n), expected),
                      pos_);
    return n;
}

bool Reader::take_null() {
    if (skip_ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
}

void Reader::skip_value() {
    // Iterative, so that deeply nested unknown members cannot exhaust the stack.
    std::vector<char> open;
    auto expect_key = [&] {
        int c = skip_ws();
        if (c == '"') {
            eat();
            skip_string_body();
        } else {
            fail_peek(c < 0 ? Code::eof_object : Code::key_must_be_a_string);
        }
        c = skip_ws();
        if (c == ':') {
            eat();
        } else {
            fail_peek(c < 0 ? Code::eof_object : Code::expected_colon);
        }
    };
    auto skip_number = [&] {
        int c = next_char();
        if (c == '0') {
            if (is_digit(peek())) fail_peek(Code::invalid_number);
        } else if (c >= '1' && c <= '9') {
            while (is_digit(peek())) eat();
        } else {
            fail(Code::invalid_number);
        }
        if (peek() == '.') {
            eat();
            if (!is_digit(peek())) fail_peek(Code::invalid_number);
            while (is_digit(peek())) eat();
        }
        if (peek() == 'e' || peek() == 'E') {
            eat();
            if (peek() == '+' || peek() == '-') eat();
            if (!is_digit(next_char())) fail(Code::invalid_number);
            while (is_digit(peek())) eat();
        }
    };
    for (;;) {
        int c = skip_ws();
        bool complete = true;
        switch (c) {
            case -1:
                fail_peek(Code::eof_value);
            case 'n':
                eat(), parse_ident("ull");
                break;
            case 't':
                eat(), parse_ident("rue");
                break;
            case 'f':
                eat(), parse_ident("alse");
                break;
            case '-':
                eat(), skip_number();
                break;
            case '"':
                eat(), skip_string_body();
                break;
            case '[':
            case '{': {
                eat();
                open.push_back(static_cast<char>(c));
                int n = skip_ws();
                if (n == (c == '[' ? ']' : '}')) {
                    eat();
                    open.pop_back();
                } else if (n < 0) {
                    fail_peek(c == '[' ? Code::eof_list : Code::eof_object);
                } else {
                    if (c == '{') expect_key();
                    complete = false;
                }
                break;
            }
            default:
                if (!is_digit(c)) fail_peek(Code::expected_value);
                skip_number();
        }
        if (!complete) continue;
        // A value ended: close what it ends, or step to the next member or element.
        bool more = false;
        while (!open.empty() && !more) {
            char top = open.back();
            int n = skip_ws();
            if (n == ',') {
                eat();
                if (top == '{') expect_key();
                more = true;
            } else if (n == (top == '[' ? ']' : '}')) {
                eat();
                open.pop_back();
            } else if (n < 0) {
                fail_peek(top == '[' ? Code::eof_list : Code::eof_object);
            } else {
                fail_peek(top == '[' ? Code::expected_list_comma_or_end : Code::expected_object_comma_or_end);
            }
        }
        if (!more) return;
    }
}

// ---------------------------------------------------------------- enumerations

std::size_t Reader::read_variant_name(const std::string_view* names, std::size_t count) {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    if (c != '"') fail_invalid_type("variant identifier");
    eat();
    std::string name = parse_string_body();
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == name) return i;
    throw_failure(ErrorKind::data, fmt::format("unknown variant `{}`, expected {}", name, one_of(names, count)), pos_);
}

std::size_t Reader::read_variant(const std::string_view* names, std::size_t count) {
    int c = skip_ws();
    if (c == '"') return read_variant_name(names, count);
    if (c < 0) fail_peek(Code::eof_value);
    if (c != '{') fail_peek(Code::expected_value);
    // {"name": null}
    enter();
    eat();
    std::size_t index = read_variant_name(names, count);
    object_colon();
    push_key(names[index]);
    c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    if (c != 'n') fail_invalid_type("unit");
    eat();
    parse_ident("ull");
    pop_path();
    leave();
    c = skip_ws();
    if (c == '}') {
        eat();
        return index;
    }
    fail(c < 0 ? Code::eof_object : Code::expected_value);
}

}  // namespace tolvek::json
