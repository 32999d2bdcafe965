// Console logging by target ("tolvek_core::binance"), filtered by the TOLVEK_LOG directives,
// plus an in-memory capture that tests install to read what was logged.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level) noexcept;

// True when a line of this target and level would reach a sink (console or capture).
bool enabled(std::string_view target, Level level) noexcept;
// Writes one line. Log texts carry outside text (venue answers, request paths), so control
// characters in the text are escaped first (escape_controls): nobody can end a line early and
// forge the next one, nor send the console escape sequences.
void write(std::string_view target, Level level, std::string_view text);

// The text with C0 controls, DEL and the C1 controls (U+0080 to U+009F) written as escapes: "\n",
// "\r", "\t", else "\u{1b}" with the code point in lower-case hex. Everything else, backslashes
// included, stays as it is.
std::string escape_controls(std::string_view text);

// A line decided while a lock is held and written after it is released (frame handlers never log
// under the engine lock).
struct Deferred {
    Level level = Level::info;
    std::string text;
};

template <typename... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::trace, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::debug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::warn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(target, Level::error, f, std::forward<Args>(args)...);
}

// Sets the console filter from directives: a bare level ("info") is the default, "target=level"
// applies to that target and every target below it ("tolvek_core=debug" covers
// "tolvek_core::binance"); the longest matching target wins. Pieces whose level does not parse
// are ignored and given back. An empty text turns the console off.
std::vector<std::string> configure(std::string_view directives);

// Reads TOLVEK_LOG once (when set and valid UTF-8); without the variable nothing is written to
// the console. Ignored directives are reported once on the error output.
void init_from_env();

// Flushes and drops the console logger (the process-wide singleton); safe to call twice.
void shutdown();

struct Record {
    std::string target;
    Level level;
    std::string text;
};

// While alive, every line of every level and target is also kept here (one capture at a time).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Lines whose text contains the fragment.
    std::size_t count(std::string_view fragment) const;
    bool contains(std::string_view fragment) const { return count(fragment) > 0; }
    bool contains(Level level, std::string_view fragment) const;
    void clear();
};

}  // namespace tolvek::log
