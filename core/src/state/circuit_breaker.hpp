// Per-venue circuit breakers: three retryable order failures within 60 s open a venue's breaker,
// which then blocks new orders there until the tab loop's health check closes it.
#pragma once

#include "base/shared.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvek {

struct EngineState;

inline constexpr std::uint64_t kCircuitBreakerWindowMs = 60'000;
inline constexpr std::size_t kCircuitBreakerThreshold = 3;

// One venue's breaker, kept in EngineState::circuit_breakers under the exchange id.
struct CircuitBreaker {
    std::vector<std::uint64_t> failure_times;  // retryable failures still inside the window
    std::uint64_t opened_at_ms = 0;            // last opening; kept when it closes
    std::uint64_t last_check_ms = 0;           // last health-check start (the tab loop writes it)
    bool is_open = false;

    // What the state snapshot shows as the failure count.
    std::size_t failure_count() const noexcept { return failure_times.size(); }

    bool operator==(const CircuitBreaker&) const = default;
};

// Failures that point to an outage (time-outs, connection and server errors, rate limits).
bool is_retryable_order_error(std::string_view error);

// Counts one failure of the exchange at `now_ms`, on a state whose lock the caller holds: drops
// times 60 s old or older, appends now, and opens the breaker at the third (logged at error level).
void record_order_failure(EngineState& state, std::string_view exchange_id, std::uint64_t now_ms);
// The same, taking the engine lock for the duration.
void record_order_failure(Shared<EngineState>& state, std::string_view exchange_id, std::uint64_t now_ms);

}  // namespace tolvek
