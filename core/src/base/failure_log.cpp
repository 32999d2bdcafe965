#include "base/failure_log.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"

#include <utility>

namespace tolvek {

FailureLog::FailureLog(std::string_view target, std::string source, std::uint64_t interval_ms, log::Level level)
    : target_(target), source_(std::move(source)), interval_ms_(interval_ms), level_(level) {}

void FailureLog::failed(std::string_view line) {
    const std::uint64_t now = now_ms();
    ++failures_;
    if (failures_ == 1) {
        log::emit(target_, level_, "{}", line);
    } else if (now - last_line_ms_ >= interval_ms_) {
        log::emit(target_, level_, "{} ({} failures in a row)", line, failures_);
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

FailureLogs::FailureLogs(std::string_view target, std::size_t max_keys, log::Level level)
    : target_(target), max_keys_(max_keys), level_(level) {}

void FailureLogs::failed(const std::string& key, std::string_view source, std::string_view line) {
    std::lock_guard lock(mutex_);
    auto it = logs_.find(key);
    if (it == logs_.end()) {
        if (logs_.size() >= max_keys_)
            std::erase_if(logs_, [](const auto& item) { return item.second.failures() == 0; });
        if (logs_.size() >= max_keys_) logs_.clear();
        it = logs_.emplace(key, FailureLog(target_, std::string(source), kFailureLogIntervalMs, level_)).first;
    }
    it->second.failed(line);
}

void FailureLogs::succeeded(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = logs_.find(key);
    if (it != logs_.end()) it->second.succeeded();
}

std::size_t FailureLogs::keys() const {
    std::lock_guard lock(mutex_);
    return logs_.size();
}

void FailureLogs::clear() {
    std::lock_guard lock(mutex_);
    logs_.clear();
}

}  // namespace tolvek
