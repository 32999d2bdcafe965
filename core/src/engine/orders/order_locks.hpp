// The three order locks asked before every order and on every tab-loop pass: stale market data of
// either leg, a stale USD/JPY rate for yen tabs, and an open circuit breaker of either leg's venue.
// Each answer is nothing (no lock) or the text the caller shows as the reason.
#pragma once

#include "state/engine_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// Market data older than this (strictly) locks orders; exactly this old is still fresh.
inline constexpr std::uint64_t kRateLockMs = 300'000;
// The same for the USD/JPY reference rate.
inline constexpr std::uint64_t kUsdJpyLockMs = 120'000;

// Both legs' last market-data times (0: never received) against now; side A is named first.
std::optional<std::string> rate_lock_reason(std::uint64_t a_ms, std::uint64_t b_ms, std::uint64_t now);

// The USD/JPY rate and its time; a rate that is not above 0 (NaN included) or a time of 0 is not
// received. Ask only for tabs with a leg on "bitbank" or "binance_japan".
std::optional<std::string> usdjpy_lock_reason(double rate, std::uint64_t rate_ms, std::uint64_t now);

// Whether the account's exchange id trades against yen ("bitbank", "binance_japan").
bool is_jpy_exchange_id(std::string_view exchange_id) noexcept;

// The first open breaker of side A's, then side B's exchange id (an empty id is skipped). Engine
// lock held by the caller.
std::optional<std::string> circuit_breaker_reason(const EngineState& state, std::string_view exchange_a,
                                                  std::string_view exchange_b);

}  // namespace tolvek
