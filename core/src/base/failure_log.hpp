// The log lines of a source that can fail again and again (a reference rate read every few
// seconds, a stream that reconnects): the first failure of a run at warning level as it comes,
// then at most one line per interval (the latest failure and the count so far), and one line when
// the source works again. A run of failures never floods the log, and its end is always told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::uint64_t kFailureLogIntervalMs = 60'000;

// Used by one task at a time. Times are now_ms(), so a test clock drives the interval.
class FailureLog {
public:
    FailureLog(std::string_view target, std::string source, std::uint64_t interval_ms = kFailureLogIntervalMs);

    // One failure; `line` is its whole text. Logged at warning level when it is the first of a
    // run, or as "{line} ({n} failures in a row)" when the last line is an interval old.
    void failed(std::string_view line);
    // The source worked: after a run of failures, "{source} recovered after {n} failure(s)" at
    // info level; nothing otherwise.
    void succeeded();
    // Failures in the current run.
    std::uint64_t failures() const noexcept { return failures_; }

private:
    std::string target_;
    std::string source_;
    std::uint64_t interval_ms_;
    std::uint64_t failures_ = 0;
    std::uint64_t last_line_ms_ = 0;
};

}  // namespace tolvek
