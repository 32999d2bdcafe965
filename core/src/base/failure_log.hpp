// The log lines of a source that can fail again and again (a reference rate read every few
// seconds, a stream that reconnects): the first failure of a run at warning level as it comes,
// then at most one line per interval (the latest failure and the count so far), and one line when
// the source works again. A run of failures never floods the log, and its end is always told.
#pragma once

#include "base/log.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::uint64_t kFailureLogIntervalMs = 60'000;

// Used by one task at a time. Times are now_ms(), so a test clock drives the interval.
class FailureLog {
public:
    FailureLog(std::string_view target, std::string source, std::uint64_t interval_ms = kFailureLogIntervalMs,
               log::Level level = log::Level::warn);

    // One failure; `line` is its whole text. Logged at the log's level (warning unless it was
    // made with another) when it is the first of a run, or as "{line} ({n} failures in a row)" when the last line is an
    // interval old.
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
    log::Level level_;
    std::uint64_t failures_ = 0;
    std::uint64_t last_line_ms_ = 0;
};

// One FailureLog per key, for sources that several tasks ask at once (a venue's rules of one
// symbol, the boards of one venue pair): each key's failures in a row are told as FailureLog
// tells them. At most `max_keys` keys are followed: a new one first drops those without a current
// run of failures, and when every one is failing, all of them (their runs start over with a line).
class FailureLogs {
public:
    FailureLogs(std::string_view target, std::size_t max_keys, log::Level level = log::Level::warn);

    // `source` names the key's source in its recovery line; it is read when the key is new.
    void failed(const std::string& key, std::string_view source, std::string_view line);
    void succeeded(const std::string& key);
    std::size_t keys() const;
    void clear();

private:
    std::string target_;
    std::size_t max_keys_;
    log::Level level_;
    mutable std::mutex mutex_;
    std::map<std::string, FailureLog, std::less<>> logs_;
};

}  // namespace tolvek
