#include "hyperliquid/nonce.hpp"

#include "base/clock.hpp"

#include <algorithm>
#include <atomic>

namespace tolvek {
namespace {
std::atomic<std::uint64_t> g_last{0};
}  // namespace

std::uint64_t next_hyperliquid_nonce() noexcept {
    std::uint64_t last = g_last.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t next = std::max(now_ms(), last + 1);
        if (g_last.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
    }
}

void reset_hyperliquid_nonce() noexcept {
    g_last.store(0, std::memory_order_relaxed);
}

}  // namespace tolvek
