// JSON text writing for typed records: compact ("{"a":1}") or pretty (two spaces per level, every
// member and element on its own line, ": " after keys, "[]" and "{}" for empty containers, no line
// break at the end). Texts are written as UTF-8, escaping only the quote, the backslash and control
// characters; doubles in the shortest form that reads back to the same value, with ".0" after a
// whole number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::json {

enum class Style { compact, pretty };

// Shortest text that reads back to the same finite double: "5000.0", "0.3", "1e-7", "1.5e300".
std::string format_double(double value);
// The same text appended to `out`.
void append_double(std::string& out, double value);

// Appends the text as a JSON string, quotes included.
void append_quoted(std::string& out, std::string_view text);

class Writer {
public:
    explicit Writer(Style style = Style::compact) : style_(style) {}

    void null_value();
    void bool_value(bool value);
    void uint_value(std::uint64_t value);
    void int_value(std::int64_t value);
    // Not finite values are written as null, as JSON has no form for them.
    void double_value(double value);
    void string_value(std::string_view value);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    // Room for `bytes` of text, so that a writer of a known size grows its text once.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    const std::string& text() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(std::size_t level);

    Style style_;
    std::string out_;
    std::vector<std::size_t> counts_;  // members or elements written in each open container
    bool after_key_ = false;
};

}  // namespace tolvek::json
