#include "state/circuit_breaker.hpp"
#include "base/text.hpp"

#include "base/log.hpp"
#include "state/engine_state.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tolvek {
namespace {

constexpr std::string_view kLogTarget = "tolvek_core::engine";

constexpr std::array<std::string_view, 9> kRetryableFragments{
    "timeout", "connection", "500", "502", "503", "429", "service unavailable", "timed out", "connect error",
};

}  // namespace

bool is_retryable_order_error(std::string_view error) {
    // Every fragment is ASCII, so folding ASCII letters is enough to match any letter case.
    const std::string lower = to_ascii_lower(error);
    return std::any_of(kRetryableFragments.begin(), kRetryableFragments.end(),
                       [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

void record_order_failure(EngineState& state, std::string_view exchange_id, std::uint64_t now_ms) {
    CircuitBreaker& breaker = state.circuit_breakers[std::string(exchange_id)];

    // A time in the future counts as age 0 and stays.
    std::erase_if(breaker.failure_times, [&](std::uint64_t t) {
        const std::uint64_t age = now_ms > t ? now_ms - t : 0;
        return age >= kCircuitBreakerWindowMs;
    });
    breaker.failure_times.push_back(now_ms);

    if (breaker.failure_times.size() >= kCircuitBreakerThreshold && !breaker.is_open) {
        breaker.is_open = true;
        breaker.opened_at_ms = now_ms;
        log::error(kLogTarget, "Circuit breaker OPEN: {} ({}回失敗/{}秒)", exchange_id, breaker.failure_times.size(),
                   kCircuitBreakerWindowMs / 1000);
    }
}

void record_order_failure(Shared<EngineState>& state, std::string_view exchange_id, std::uint64_t now_ms) {
    auto guard = state.lock();
    record_order_failure(*guard, exchange_id, now_ms);
}

}  // namespace tolvek
