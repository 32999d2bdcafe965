#include "bingx/timings.hpp"

#include <mutex>

namespace tolvek {
namespace {

struct Current {
    std::mutex mutex;
    BingxTimings timings;
};

Current& current() {
    static Current c;
    return c;
}

}  // namespace

BingxTimings bingx_timings() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    return c.timings;
}

ScopedBingxTimings::ScopedBingxTimings(BingxTimings timings) {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    previous_ = c.timings;
    c.timings = timings;
}

ScopedBingxTimings::~ScopedBingxTimings() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    c.timings = previous_;
}

}  // namespace tolvek
