// Tests only: records of what the stream kit did, taken on the kit's own clock readings instead of
// arrival times, which a loaded machine bunches up and delays. One records the times at which
// connections' paces counted their control frames (each subscribe, unsubscribe, ping or reply a
// pace let out), so that a test checks the pacing; the other records each silence check (the
// silence the kit read, the limit in force and the outcome), so that a test checks the silence rule
// without timing the connection's end.
#pragma once

#include "stream/timing.hpp"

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

// One silence check of a connection: how long it had been silent when the kit looked, the limit
// that applied, whether the check gave the connection up, and when the kit looked (so that
// `at - silent_for` is the last sign of life the check counted, to the millisecond below).
struct SilenceCheck {
    Millis silent_for{0};
    Millis limit{0};
    bool gave_up = false;
    std::chrono::steady_clock::time_point at{};
};

// While alive, every silence check of every connection of the process is noted, in order (one at a
// time).
class ScopedSilenceRecord {
public:
    ScopedSilenceRecord();
    ~ScopedSilenceRecord();
    ScopedSilenceRecord(const ScopedSilenceRecord&) = delete;
    ScopedSilenceRecord& operator=(const ScopedSilenceRecord&) = delete;

    std::vector<SilenceCheck> checks() const;
};

namespace detail {
// Called by Pacer::record.
void note_paced(std::chrono::steady_clock::time_point at);
// Called by a connection's silence check, with what it decided.
void note_silence_check(const SilenceCheck& check);
}  // namespace detail

}  // namespace tolvek::stream
