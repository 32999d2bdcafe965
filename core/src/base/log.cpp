/*
 * Sends log lines to standard output, to an in-memory capture and to the leak capture, after
 * replacing control characters so that a message stays on one line. configure() turns a directive
 * text into the list that enabled() and write() consult for the console; the two captures ignore
 * that list. Atomic flags tell whether console and capture are in use, so an idle output costs no
 * lock. shutdown() drops the console and its directives, and a later configure() can build them
 * again.
 */
#include "base/log.hpp"
#include "base/env_var.hpp"
#include "base/leak_capture.hpp"
#include "base/text.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tolvek::log {
namespace {

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

// `mutex` guards the directives and the console pointer, `capture_mutex` the captured records. No
// function here holds both at once, so there is no locking order to keep.
struct State {
    std::shared_mutex mutex;
    std::vector<Directive> directives;  // empty: console off
    std::shared_ptr<spdlog::logger> console;
    std::mutex capture_mutex;
    std::vector<Record> captured;
};

State& state() {
    static State s;
    return s;
}

// These flags are read without a lock as a quick first answer; write() looks again under the
// matching lock before it uses what they stand for.
std::atomic<bool> g_console_on{false};
std::atomic<bool> g_capture_on{false};

std::optional<Level> parse_level(std::string_view text) {
    const std::string lower = to_ascii_lower(text);
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "tolvek_core" covers "tolvek_core" and "tolvek_core::x", never "tolvek_core_x".
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The longest covering target wins, and of equal ones the last. With "info,a=warn,a::b=debug" the
// target "a::b::c" gets debug, "a::c" gets warn and "x" gets info. Without any match or default
// the answer is off.
Level console_level_for(const std::vector<Directive>& directives, std::string_view target) {
    Level fallback = Level::off;
    std::optional<Level> specific;
    std::size_t best = 0;
    for (const auto& d : directives) {
        if (d.target.empty()) {
            fallback = d.level;
        } else if (covers(d.target, target) && d.target.size() >= best) {
            best = d.target.size();
            specific = d.level;
        }
    }
    return specific.value_or(fallback);
}

std::string timestamp_utc() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Seconds and milliseconds come from this single reading, so they cannot disagree around the
    // turn of a second.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warn:
            return "WARN";
        case Level::error:
            return "ERROR";
        case Level::off:
            return "OFF";
    }
    return "?";
}

// Lets callers skip building a message nobody wants. Either capture makes it true for every level
// but off, whatever the directives say.
bool enabled(std::string_view target, Level level) noexcept {
    if (level == Level::off) return false;
    if (g_capture_on.load(std::memory_order_relaxed) || leak_capture::on()) return true;
    if (!g_console_on.load(std::memory_order_relaxed)) return false;
    auto& s = state();
    std::shared_lock lock(s.mutex);
    return level >= console_level_for(s.directives, target);
}

namespace {

// In UTF-8 the control characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F. The
// second byte must be checked, since 0xC2 also starts printable characters such as U+00A9.
bool is_c1_lead(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool needs_escape(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    return c < 0x20 || c == 0x7F || is_c1_lead(text, i);
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!needs_escape(text, i)) {
            out.push_back(text[i]);
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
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
                if (c == 0xC2) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                    ++i;
                } else {
                    out += fmt::format("\\u{{{:x}}}", c);
                }
        }
    }
    return out;
}

void write(std::string_view target, Level level, std::string_view raw) {
    // Most lines hold no control character: they go on without a copy.
    std::string escaped;
    std::string_view text = raw;
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (needs_escape(raw, i)) {
            escaped = escape_controls(raw);
            text = escaped;
            break;
        }
    // Comes before any level check, so the leak capture gets lines the console filter drops. It
    // escapes its fields again, which changes nothing in text already free of control characters.
    leak_capture::log_line(target, level_name(level), text);
    auto& s = state();
    if (g_capture_on.load(std::memory_order_relaxed)) {
        std::lock_guard lock(s.capture_mutex);
        // Checked again under the lock, because a Capture may have ended since the first look and
        // its records must stay cleared.
        if (g_capture_on.load(std::memory_order_relaxed))
            s.captured.push_back(Record{std::string(target), level, std::string(text)});
    }
    if (!g_console_on.load(std::memory_order_relaxed)) return;
    std::shared_ptr<spdlog::logger> console;
    {
        std::shared_lock lock(s.mutex);
        // The filter is applied here as well, so a caller that did not ask enabled() first gets
        // the same result.
        if (level < console_level_for(s.directives, target)) return;
        // Holding a reference of its own lets the line be written outside the lock, and keeps the
        // logger alive if shutdown() drops it meanwhile.
        console = s.console;
    }
    if (!console) return;
    // The spdlog level is the same for all lines; the real one is part of the text, and the
    // pattern "%v" prints just that text.
    console->log(spdlog::level::info, "{} {:>5} {}: {}", timestamp_utc(), level_name(level), target, text);
}

// Replaces the earlier directives and returns the pieces it could not read. "info, net=debug,,db"
// gives a default of info, net at debug and db at trace; the empty piece is skipped.
std::vector<std::string> configure(std::string_view directives) {
    std::vector<Directive> parsed;
    std::vector<std::string> ignored;
    std::size_t pos = 0;
    // The last piece has no comma, so its end is taken as the text's size; pos then becomes size +
    // 1 and ends the loop.
    while (pos <= directives.size()) {
        auto comma = directives.find(',', pos);
        if (comma == std::string_view::npos) comma = directives.size();
        auto piece = trim(directives.substr(pos, comma - pos));
        pos = comma + 1;
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(piece))
                parsed.push_back({"", *level});
            else
                parsed.push_back({std::string(piece), Level::trace});  // a bare target enables it fully
        } else {
            // An empty name, as in "=debug", sets the default level just as a bare "debug" does.
            auto target = trim(piece.substr(0, eq));
            if (auto level = parse_level(trim(piece.substr(eq + 1))))
                parsed.push_back({std::string(target), *level});
            else
                ignored.emplace_back(piece);
        }
    }
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.directives = std::move(parsed);
    // Also reached when every piece was unreadable. The logger is kept for a later call and only
    // the flag goes off.
    if (s.directives.empty()) {
        g_console_on.store(false);
        return ignored;
    }
    if (!s.console) {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        s.console = std::make_shared<spdlog::logger>("tolvek", sink);
        s.console->set_pattern("%v");
        // Level filtering is done by the directives, so spdlog's own threshold is opened fully.
        // Flushing from trace up means each line leaves the buffer at once.
        s.console->set_level(spdlog::level::trace);
        s.console->flush_on(spdlog::level::trace);
    }
    // Set last, when directives and logger are both in place.
    g_console_on.store(true);
    return ignored;
}

void init_from_env() {
    const auto value = env_text("TOLVEK_LOG");
    if (!value) return;
    // The rejected pieces go to stderr because the log itself may be off, and they are escaped
    // since they come from the environment.
    for (const auto& piece : configure(*value))
        std::fprintf(stderr, "TOLVEK_LOG: ignoring invalid directive \"%s\"\n", escape_controls(piece).c_str());
}

// A write() that has already taken its reference to the logger may still finish its line after
// this returns.
void shutdown() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    g_console_on.store(false);
    if (s.console) s.console->flush();
    s.console.reset();
    s.directives.clear();
}

// All Capture objects share one record list and one flag: starting a second clears the first one's
// records, and ending either stops capturing for both.
Capture::Capture() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.captured.clear();
    g_capture_on.store(true);
}

Capture::~Capture() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    g_capture_on.store(false);
    s.captured.clear();
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<Record> Capture::records() const {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    return s.captured;
}

// Counts records, not occurrences within one. The stored text is escaped, so a line break has to
// be searched for as a backslash and "n".
std::size_t Capture::count(std::string_view fragment) const {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    std::size_t n = 0;
    for (const auto& r : s.captured)
        if (r.text.find(fragment) != std::string::npos) ++n;
    return n;
}

// The level must match exactly; a more severe record does not count.
bool Capture::contains(Level level, std::string_view fragment) const {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    for (const auto& r : s.captured)
        if (r.level == level && r.text.find(fragment) != std::string::npos) return true;
    return false;
}

void Capture::clear() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.captured.clear();
}

}  // namespace tolvek::log
