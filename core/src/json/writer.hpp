// JSON text writing for typed records: compact ("{"a":1}") or pretty (two spaces per level, every
// member and element on its own line, ": " after keys, "[]" and "{}" for empty containers, no line
// break at the end). Texts are written as UTF-8, escaping only the quote, the backslash and control
// characters; doubles in the shortest form that reads back to the same value, with ".0" after a
// whole number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::json {

enum class Style { compact, pretty };

// Shortest text that reads back to the same finite double: "5000.0", "0.3", "1e-7", "1.5e300".
std::string format_double(double value);
// The same text appended to `out`.
void append_double(std::string& out, double value);

// Appends the text as a JSON string, quotes included.
void append_quoted(std::string& out, std::string_view text);

// Whether a character must be escaped inside a JSON string: the quote, the backslash and controls.
constexpr bool needs_escape(char c) noexcept {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// A member name fixed when the program is built and free of characters that need escaping, so that
// it is written as it stands. A literal with such a character does not compile.
class PlainKey {
public:
    consteval PlainKey(std::string_view name) : name_(name) {
        for (char c : name_)
            if (needs_escape(c)) throw "a plain key holds no quote, backslash or control character";
    }
    template <std::size_t N>
    consteval PlainKey(const char (&name)[N]) : PlainKey(std::string_view(name, N - 1)) {}
    constexpr std::string_view name() const noexcept { return name_; }

private:
    std::string_view name_;
};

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

    void begin_object() { open('{'); }
    void key(std::string_view name);
    // The same for a name that needs no escaping: copied without the scan.
    void plain_key(PlainKey name);
    // `quoted` is the name already in quotes ("\"name\"") and needing no escaping, as the record
    // writer keeps its keys: its size is known when the program is built, so it is copied in a few
    // moves.
    template <std::size_t N>
    void quoted_key(const std::array<char, N>& quoted) {
        char* p = put_key_separator(room(separator_room() + N + 2));
        std::memcpy(p, quoted.data(), N);
        put_key_end(p + N);
    }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Room for `bytes` of text, so that a writer of a known size grows its text once.
    void reserve(std::size_t bytes);

    // Reading the text cuts the string to it (the room after it is made again by the next value),
    // so a writer is read from one thread at a time, as it is written.
    const std::string& text() const noexcept {
        out_.resize(size_);
        return out_;
    }
    std::string take() noexcept {
        out_.resize(size_);
        size_ = 0;
        std::string text = std::move(out_);
        out_.clear();
        return text;
    }

private:
    // The text is out_[0, size_); what follows it up to out_.size() is room that the next values are
    // written into, so that a value costs one check for room and no bookkeeping of the string's own.
    char* room(std::size_t bytes) {
        if (out_.size() - size_ < bytes) grow(bytes);
        return out_.data() + size_;
    }
    void commit(const char* end) noexcept { size_ = static_cast<std::size_t>(end - out_.data()); }
    void grow(std::size_t bytes);
    // The text as out_ alone, for writing through the string itself.
    std::string& trimmed() noexcept {
        out_.resize(size_);
        return out_;
    }

    // Each value is written with what goes in front of it in one step: room for the separator and
    // at most `most` bytes, which `put` writes at the pointer it is given and returns the end of.
    template <class Put>
    void put_value(std::size_t most, Put&& put);
    // The same for a key: the separator, then `put`'s at most `most` bytes, then the colon.
    template <class Put>
    void put_key(std::size_t most, Put&& put);

    // The most a separator takes: a comma, and in the pretty form a line break and the indent.
    std::size_t separator_room() const noexcept { return style_ == Style::pretty ? 2 + 2 * depth_ : 1; }
    // In front of a value: nothing after a key or at the top level, else a comma after the first
    // member or element, and in the pretty form a line break and the indent.
    char* put_value_separator(char* p) noexcept {
        if (after_key_) {
            after_key_ = false;
            return p;
        }
        if (depth_ == 0) return p;
        return put_key_separator(p);
    }
    char* put_key_separator(char* p) noexcept {
        if (has_member_) *p++ = ',';
        has_member_ = true;
        if (style_ == Style::pretty) p = put_newline_indent(p, depth_);
        return p;
    }
    // The colon after a key (and the space of the pretty form).
    void put_key_end(char* p) noexcept {
        *p++ = ':';
        if (style_ == Style::pretty) *p++ = ' ';
        commit(p);
        after_key_ = true;
    }
    char* put_newline_indent(char* p, std::size_t level) const noexcept;
    void open(char bracket);
    void close(char bracket);

    Style style_;
    mutable std::string out_;  // cut to the text where the text is read
    std::size_t size_ = 0;
    // What an open container needs is whether it holds a member or element yet (for the comma and,
    // in the pretty form, the line break before its closing bracket). A container is closed only as
    // the innermost one, and its parent counted it when it was opened, so that one flag for the
    // innermost container and the depth stand for a count per open container.
    std::size_t depth_ = 0;    // containers open
    bool has_member_ = false;  // the innermost open container holds a member or element
    bool after_key_ = false;
};

}  // namespace tolvek::json
