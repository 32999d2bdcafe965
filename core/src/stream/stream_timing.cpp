#include "stream/stream_timing.hpp"

#include <mutex>

namespace tolvek {
namespace {

struct Current {
    std::mutex mutex;
    StreamTimings timings;
};

Current& current() {
    static Current c;
    return c;
}

}  // namespace

StreamTimings stream_timings() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    return c.timings;
}

ScopedStreamTimings::ScopedStreamTimings(StreamTimings timings) {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    previous_ = c.timings;
    c.timings = timings;
}

ScopedStreamTimings::~ScopedStreamTimings() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    c.timings = previous_;
}

}  // namespace tolvek
