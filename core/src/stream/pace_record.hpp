// Tests only: a record of the times at which connections' paces counted their control frames
// (each subscribe, unsubscribe, ping or reply a pace let out), so that a test checks the pacing on
// the sender's own clock readings instead of arrival times, which a loaded machine bunches up.
#pragma once

#include <chrono>
#include <vector>

namespace tolvek::stream {

// While alive, every frame any pace of the process counts is noted, in order (one at a time).
class ScopedPaceRecord {
public:
    ScopedPaceRecord();
    ~ScopedPaceRecord();
    ScopedPaceRecord(const ScopedPaceRecord&) = delete;
    ScopedPaceRecord& operator=(const ScopedPaceRecord&) = delete;

    std::vector<std::chrono::steady_clock::time_point> times() const;
};

namespace detail {
// Called by Pacer::record.
void note_paced(std::chrono::steady_clock::time_point at);
}  // namespace detail

}  // namespace tolvek::stream
