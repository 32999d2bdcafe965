#include "base/clock.hpp"

#include <atomic>
#include <chrono>

namespace tolvek {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_value{0};
}  // namespace

std::int64_t clock_reading_ms() noexcept {
    if (g_fixed.load(std::memory_order_acquire)) return g_value.load(std::memory_order_acquire);
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t now_ms() noexcept {
    const auto ms = clock_reading_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace clock_hook {
void set(std::int64_t ms) noexcept {
    g_value.store(ms, std::memory_order_release);
    g_fixed.store(true, std::memory_order_release);
}
void advance(std::int64_t ms) noexcept {
    g_value.fetch_add(ms, std::memory_order_acq_rel);
}
void clear() noexcept {
    g_fixed.store(false, std::memory_order_release);
}
bool active() noexcept {
    return g_fixed.load(std::memory_order_acquire);
}
}  // namespace clock_hook

}  // namespace tolvek
