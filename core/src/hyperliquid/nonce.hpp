// The nonce of every signed exchange action. The venue refuses a nonce it has seen, and the
// leverage jobs of several tabs, a margin top-up and an order on one account can all sign within
// one millisecond, so the clock alone is not enough: one process-wide source hands out
// max(now_ms(), previous + 1).
#pragma once

#include <cstdint>

namespace tolvek {

// The next nonce: the current time in milliseconds, or one more than the last nonce handed out
// when the clock has not moved past it. Thread-safe; never gives the same value twice.
std::uint64_t next_hyperliquid_nonce() noexcept;

// Forgets the last nonce, so that the next one is the clock's value again. For tests that fix the
// clock and compare the nonce with it.
void reset_hyperliquid_nonce() noexcept;

}  // namespace tolvek
