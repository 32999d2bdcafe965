// Strict JSON reading for typed records: a recursive-descent reader that knows the byte offset of
// everything it consumes, so every error names a line and column, and that keeps the path of the
// member being read (for request-body refusals).
//
// The reader follows the rules every record of the system is read by: errors read like
// "invalid type: integer `5`, expected a string at line 1 column 12"; the position is that of the
// last character consumed when the error was found (line 1, column 0 for an empty text).
//
// Use json::read<T>() from json/record.hpp for whole texts; the members here are the building
// blocks those templates use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::json {

// Text that is not JSON (syntax), text that ends too early (eof), or JSON whose values do not fit
// the record (data). The web layer answers the first two as unparsable and the last as invalid.
enum class ErrorKind { syntax, eof, data };

struct ReadError {
    ErrorKind kind = ErrorKind::syntax;
    std::string message;  // without the position
    std::size_t line = 0;
    std::size_t column = 0;
    // Members leading to the failing value, as "trade_defaults.threshold" or "alert_rules[0]";
    // empty when the fault lies in the outermost value itself.
    std::string path;

    // "{message} at line {line} column {column}".
    std::string text() const;
    // "{path}: {text}", or the text alone when the path is empty.
    std::string text_with_path() const;
    bool is_data() const { return kind == ErrorKind::data; }
};

namespace detail {
// Thrown inside a read and turned into a ReadError by Reader::run. A data fault is found by the
// value reader before the reader knows how much more it will consume, so its offset is set
// ("placed") at the innermost value boundary it passes, as the reader's contract requires.
struct Failure {
    ErrorKind kind;
    std::string message;
    std::size_t offset;
    bool placed;
    std::string path;
};
}  // namespace detail

// A number as JSON gives it: a non-negative integer that fits 64 bits, a negative integer that fits
// a signed 64-bit integer, or anything else as a double.
struct Number {
    enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

class Reader {
public:
    explicit Reader(std::string_view text) noexcept : text_(text) {}

    // Runs one read; gives the first error, with its position and path, or nothing on success.
    template <class F>
    std::optional<ReadError> run(F&& body) {
        try {
            body();
            return std::nullopt;
        } catch (detail::Failure& f) {
            return to_error(f);
        }
    }

    // ---- scalar values (each skips leading whitespace first)
    bool read_bool();
    std::string read_string();
    // Integers: `type_name` is the expectation in errors ("u32", "i64").
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view type_name);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view type_name);
    double read_double();
    // An integer of either sign as JSON gives it, for readers that apply their own range rules;
    // a fraction fails as "invalid type: floating point `1.5`, expected {expected}", any other
    // kind of value as an invalid type.
    Number read_integer(std::string_view expected);
    // True (and the null consumed) when the next value is null; false leaves the value unread.
    bool take_null();
    // The first byte of the next value (whitespace skipped, nothing consumed); -1 at the end.
    int peek_value() noexcept { return skip_ws(); }
    // Consumes a value of any kind, checking only that it is JSON.
    void skip_value();
    // After the outermost value: only whitespace may follow.
    void end();

    // ---- containers. `expected` names the wanted kind in a type error ("struct TabConfig").
    template <class F>
    void read_object(std::string_view expected, F&& visit_members);
    template <class F>
    void read_array(std::string_view expected, F&& visit_elements);
    // A record: an object, or an array holding the fields in order.
    template <class FO, class FA>
    void read_record(std::string_view expected, FO&& visit_members, FA&& visit_elements);
    // An enumeration named by a string, or by an object with one member whose value is null.
    // Gives the index of the name in `names`.
    std::size_t read_variant(const std::string_view* names, std::size_t count);

    // Inside read_object: false at the closing brace, else the next key (unescaped).
    bool next_key(bool& first, std::string& key);
    // Consumes the colon between a key and its value.
    void object_colon();
    // Inside read_array: false at the closing bracket, else an element follows.
    bool next_element(bool& first);

    // ---- path of the value being read
    void push_key(std::string_view key) { path_.push_back(Segment{false, std::string(key), 0}); }
    void push_index(std::size_t index) { path_.push_back(Segment{true, {}, index}); }
    void pop_path() { path_.pop_back(); }

    // ---- faults
    // A fault of the values: positioned at the next value boundary.
    [[noreturn]] void fail_data(std::string message);
    // "invalid type: {what is at the cursor}, expected {expected}", consuming that value when it
    // is a scalar.
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    // A fault of the value just consumed, positioned right after it (the cursor).
    [[noreturn]] void fail_value(std::string message);

    // Byte offset of the cursor.
    std::size_t offset() const noexcept { return pos_; }

private:
    struct Segment {
        bool is_index;
        std::string key;
        std::size_t index;
    };
    enum class Code {
        eof_list,
        eof_object,
        eof_string,
        eof_value,
        expected_colon,
        expected_list_comma_or_end,
        expected_object_comma_or_end,
        expected_ident,
        expected_value,
        invalid_escape,
        invalid_number,
        number_out_of_range,
        invalid_unicode_code_point,
        control_character,
        key_must_be_a_string,
        lone_leading_surrogate,
        unexpected_end_of_hex_escape,
        trailing_comma,
        trailing_characters,
        recursion_limit,
    };

    int peek() const noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    int next_char() noexcept {
        int c = peek();
        if (c >= 0) ++pos_;
        return c;
    }
    void eat() noexcept { ++pos_; }
    int skip_ws() noexcept;

    // Syntax faults at the cursor (the last byte consumed) or at the byte after it (the one peeked).
    [[noreturn]] void fail(Code code);
    [[noreturn]] void fail_peek(Code code);
    static ErrorKind kind_of(Code code) noexcept;
    static const char* text_of(Code code) noexcept;
    [[noreturn]] void throw_failure(ErrorKind kind, std::string message, std::size_t offset);
    void place(detail::Failure& f) const noexcept;
    ReadError to_error(const detail::Failure& f) const;
    std::string path_text() const;

    void enter();
    void leave() noexcept { ++depth_left_; }
    void end_object();
    void end_array();
    template <class F>
    void nested(char open, F&& body);

    void parse_ident(std::string_view rest);
    Number parse_number(bool positive);
    std::string parse_string_body();
    void parse_escape(std::string& out);
    void parse_unicode_escape(std::string& out);
    unsigned decode_hex_escape();
    void skip_string_body();
    std::size_t read_variant_name(const std::string_view* names, std::size_t count);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = 128;
    std::vector<Segment> path_;
};

template <class F>
void Reader::nested(char open, F&& body) {
    enter();
    eat();
    try {
        body();
    } catch (detail::Failure&) {
        leave();
        // The container's end is still looked for, as far as it goes, so that a fault found by
        // the container's reader is placed after the closing bracket.
        try {
            open == '{' ? end_object() : end_array();
        } catch (detail::Failure&) {
        }
        throw;
    }
    leave();
    open == '{' ? end_object() : end_array();
}

template <class F>
void Reader::read_object(std::string_view expected, F&& visit_members) {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    try {
        if (c == '{')
            nested('{', visit_members);
        else
            fail_invalid_type(expected);
    } catch (detail::Failure& f) {
        place(f);
        throw;
    }
}

template <class F>
void Reader::read_array(std::string_view expected, F&& visit_elements) {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    try {
        if (c == '[')
            nested('[', visit_elements);
        else
            fail_invalid_type(expected);
    } catch (detail::Failure& f) {
        place(f);
        throw;
    }
}

template <class FO, class FA>
void Reader::read_record(std::string_view expected, FO&& visit_members, FA&& visit_elements) {
    int c = skip_ws();
    if (c < 0) fail_peek(Code::eof_value);
    try {
        if (c == '{')
            nested('{', visit_members);
        else if (c == '[')
            nested('[', visit_elements);
        else
            fail_invalid_type(expected);
    } catch (detail::Failure& f) {
        place(f);
        throw;
    }
}

}  // namespace tolvek::json
