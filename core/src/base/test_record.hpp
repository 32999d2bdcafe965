// Tests only: a record of what the code did, noted by the code itself while a test
// holds the record on, so that a test checks the decisions the code took (a planned tick, a check
// and its outcome) instead of when their effects arrived on a loaded machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tolvek {

// What a test record holds while one is alive; bounded, so that a record left on by a long test
// cannot grow without end. Off, a note costs one relaxed load.
template <typename T>
struct TestRecord {
    static constexpr std::size_t kMaxEntries = 1u << 16;
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<T> entries;

    void begin() {
        std::lock_guard lock(mutex);
        entries.clear();
        on.store(true);
    }
    void end() {
        std::lock_guard lock(mutex);
        on.store(false);
        entries.clear();
    }
    std::vector<T> copy() {
        std::lock_guard lock(mutex);
        return entries;
    }
    bool active() const { return on.load(std::memory_order_relaxed); }
    void note(const T& entry) {
        if (!active()) return;
        std::lock_guard lock(mutex);
        if (on.load(std::memory_order_relaxed) && entries.size() < kMaxEntries) entries.push_back(entry);
    }
};

}  // namespace tolvek
