#include "state/circuit_breaker.hpp"
#include "base/log.hpp"
#include "state/engine_state.hpp"

#include <gtest/gtest.h>

namespace {

using tolvek::EngineState;
using tolvek::log::Level;

constexpr std::uint64_t T0 = 1'700'000'000'000;

TEST(CircuitBreaker, ThirdFailureWithinTheWindowOpensWithTheLogLine) {
    tolvek::log::Capture capture;
    EngineState state;
    tolvek::record_order_failure(state, "bybit", T0);
    tolvek::record_order_failure(state, "bybit", T0 + 20'000);
    ASSERT_EQ(state.circuit_breakers.count("bybit"), 1u);
    EXPECT_FALSE(state.circuit_breakers["bybit"].is_open);
    EXPECT_FALSE(capture.contains("Circuit breaker OPEN"));

    tolvek::record_order_failure(state, "bybit", T0 + 59'999);
    const auto& breaker = state.circuit_breakers["bybit"];
    EXPECT_TRUE(breaker.is_open);
    EXPECT_EQ(breaker.opened_at_ms, T0 + 59'999);
    EXPECT_EQ(breaker.failure_count(), 3u);
    EXPECT_TRUE(capture.contains(Level::error, "Circuit breaker OPEN: bybit (3回失敗/60秒)"));
    EXPECT_EQ(capture.records().back().target, "tolvek_core::engine");
    EXPECT_TRUE(state.circuit_breakers.count("okx") == 0);
}

TEST(CircuitBreaker, FailureAtTheEdgeOfTheWindowNoLongerCounts) {
    tolvek::log::Capture capture;
    EngineState state;
    tolvek::record_order_failure(state, "bybit", T0);
    tolvek::record_order_failure(state, "bybit", T0 + 30'000);
    // Exactly 60,000 ms after the first: the first drops out, two remain.
    tolvek::record_order_failure(state, "bybit", T0 + 60'000);
    const auto& breaker = state.circuit_breakers["bybit"];
    EXPECT_FALSE(breaker.is_open);
    EXPECT_EQ(breaker.failure_times, (std::vector<std::uint64_t>{T0 + 30'000, T0 + 60'000}));
    EXPECT_FALSE(capture.contains("Circuit breaker OPEN"));
}

TEST(CircuitBreaker, VenuesCountSeparatelyAndFutureTimesStay) {
    EngineState state;
    tolvek::record_order_failure(state, "okx", T0 + 100'000);  // a clock that went backwards later
    tolvek::record_order_failure(state, "bybit", T0);
    tolvek::record_order_failure(state, "okx", T0);
    tolvek::record_order_failure(state, "okx", T0 + 1);
    EXPECT_TRUE(state.circuit_breakers["okx"].is_open);
    EXPECT_FALSE(state.circuit_breakers["bybit"].is_open);
    EXPECT_EQ(state.circuit_breakers["bybit"].failure_count(), 1u);
}

TEST(CircuitBreaker, FailuresWhileOpenOnlyCollectTimes) {
    tolvek::log::Capture capture;
    EngineState state;
    for (std::uint64_t i = 0; i < 3; ++i) tolvek::record_order_failure(state, "binance_perp", T0 + i);
    capture.clear();
    tolvek::record_order_failure(state, "binance_perp", T0 + 10);
    const auto& breaker = state.circuit_breakers["binance_perp"];
    EXPECT_TRUE(breaker.is_open);
    EXPECT_EQ(breaker.opened_at_ms, T0 + 2);
    EXPECT_EQ(breaker.failure_count(), 4u);
    EXPECT_FALSE(capture.contains("Circuit breaker OPEN"));
}

TEST(CircuitBreaker, SharedStateOverloadTakesTheLock) {
    tolvek::Shared<EngineState> shared;
    for (std::uint64_t i = 0; i < 3; ++i) tolvek::record_order_failure(shared, "kucoin_perp", T0 + i);
    EXPECT_TRUE(shared.lock()->circuit_breakers.at("kucoin_perp").is_open);
}

struct RetryCase {
    const char* text;
    bool retryable;
};

TEST(CircuitBreaker, OnlyOutageErrorsAreRetryable) {
    const RetryCase cases[] = {
        {"Bybit API error: retCode=10006 retMsg=Too many visits (HTTP 429)", true},
        {"error sending request: operation TIMED OUT", true},
        {"Connection reset by peer", true},
        {"HTTP 503 Service Unavailable", true},
        {"upstream returned 502", true},
        {"Internal error 500", true},
        {"connect error: refused", true},
        {"request Timeout", true},
        {"Binance API error: code=-2019 msg=Margin is insufficient.", false},
        {"insufficient balance", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvek::is_retryable_order_error(c.text), c.retryable) << c.text;
}

}  // namespace
