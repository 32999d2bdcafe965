#include "base/failure_log.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"

#include <utility>

namespace tolvek {

FailureLog::FailureLog(std::string_view target, std::string source, std::uint64_t interval_ms)
    : target_(target), source_(std::move(source)), interval_ms_(interval_ms) {}

void FailureLog::failed(std::string_view line) {
    const std::uint64_t now = now_ms();
    ++failures_;
    if (failures_ == 1) {
        log::warn(target_, "{}", line);
    } else if (now - last_line_ms_ >= interval_ms_) {
        log::warn(target_, "{} ({} failures in a row)", line, failures_);
    } else {
        return;
    }
    last_line_ms_ = now;
}

void FailureLog::succeeded() {
    if (failures_ == 0) return;
    log::info(target_, "{} recovered after {} {}", source_, failures_, failures_ == 1 ? "failure" : "failures");
    failures_ = 0;
}

}  // namespace tolvek
