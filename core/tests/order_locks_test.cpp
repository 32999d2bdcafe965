/*
 * Pins when order placement is locked and the exact Japanese reason shown for it. The rate checks
 * take timestamps and the current time as arguments, so the tables use a fixed clock and need no
 * waiting. The circuit breaker check reads an EngineState that its test alters step by step, so
 * the order of those steps matters. An empty result means no lock.
 */
#include "engine/orders/order_locks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tolvek::EngineState;

// Fixed current time in milliseconds; the ages in the tables are subtracted from it.
constexpr std::uint64_t kNow = 1'700'000'000'000;

struct RateCase {
    std::uint64_t a;
    std::uint64_t b;
    const char* reason;  // null: no lock
};

// The limit is exclusive: an age of 300000 ms passes and 300001 ms locks. Seconds are cut, not
// rounded, so 301999 ms reads 301. With a time 5000 ms ahead, a plain unsigned subtraction would
// wrap to a huge age, yet no lock is expected.
TEST(RateLockReason, NamesSideAFirstAndCountsWholeSecondsPastTheLimit) {
    const RateCase cases[] = {
        {0, 0, "発注ロック: A側レート未受信"},
        {kNow, 0, "発注ロック: B側レート未受信"},
        {0, kNow - 400'000, "発注ロック: A側レート未受信"},
        {kNow - 300'000, kNow, nullptr},
        {kNow - 300'001, kNow, "発注ロック: A側レート 300秒途絶"},
        {kNow, kNow - 300'000, nullptr},
        {kNow, kNow - 301'999, "発注ロック: B側レート 301秒途絶"},
        {kNow - 500'000, kNow - 900'000, "発注ロック: A側レート 500秒途絶"},
        {kNow + 5'000, kNow, nullptr},  // a time ahead of the clock is fresh
    };
    for (const RateCase& c : cases) {
        auto reason = tolvek::rate_lock_reason(c.a, c.b, kNow);
        if (c.reason == nullptr) {
            // The streamed part is evaluated only when the check fails, that is when reason holds
            // a value, so the dereference is valid.
            EXPECT_FALSE(reason) << c.a << " " << c.b << ": " << *reason;
        } else {
            ASSERT_TRUE(reason) << c.a << " " << c.b;
            EXPECT_EQ(*reason, c.reason);
        }
    }
}

struct UsdJpyCase {
    double rate;
    std::uint64_t at;
    const char* reason;
};

// A rate must be above zero and have a nonzero time to count as received. NaN needs its own row
// because a test such as rate <= 0 is false for it. The limit is 120000 ms, again exclusive.
TEST(UsdJpyLockReason, UnreceivedStaleAndFresh) {
    const UsdJpyCase cases[] = {
        {0.0, kNow, "発注ロック: USD/JPYレート未受信"},
        {150.0, 0, "発注ロック: USD/JPYレート未受信"},
        {-1.0, kNow, "発注ロック: USD/JPYレート未受信"},
        {std::numeric_limits<double>::quiet_NaN(), kNow, "発注ロック: USD/JPYレート未受信"},
        {150.0, kNow - 120'000, nullptr},
        {150.0, kNow - 120'001, "発注ロック: USD/JPYレート 120秒途絶"},
        {150.0, kNow - 125'999, "発注ロック: USD/JPYレート 125秒途絶"},
    };
    for (const UsdJpyCase& c : cases) {
        auto reason = tolvek::usdjpy_lock_reason(c.rate, c.at, kNow);
        if (c.reason == nullptr) {
            EXPECT_FALSE(reason) << c.rate << " " << c.at;
        } else {
            ASSERT_TRUE(reason) << c.rate << " " << c.at;
            EXPECT_EQ(*reason, c.reason);
        }
    }
    EXPECT_TRUE(tolvek::is_jpy_exchange_id("bitbank"));
    EXPECT_TRUE(tolvek::is_jpy_exchange_id("binance_japan"));
    EXPECT_FALSE(tolvek::is_jpy_exchange_id("Bitbank"));
    EXPECT_FALSE(tolvek::is_jpy_exchange_id(""));
}

TEST(CircuitBreakerReason, OpenBreakerOfSideAThenSideB) {
    EngineState state;
    EXPECT_FALSE(tolvek::circuit_breaker_reason(state, "bybit", "bingx"));

    // Recorded failures alone do not lock; is_open decides.
    state.circuit_breakers["bingx"].is_open = false;
    state.circuit_breakers["bingx"].failure_times = {1, 2};
    EXPECT_FALSE(tolvek::circuit_breaker_reason(state, "bybit", "bingx")) << "a closed entry locks nothing";

    state.circuit_breakers["bingx"].is_open = true;
    EXPECT_EQ(tolvek::circuit_breaker_reason(state, "bybit", "bingx"), "サーキットブレーカー発動中: bingx");
    EXPECT_EQ(tolvek::circuit_breaker_reason(state, "", "bingx"), "サーキットブレーカー発動中: bingx");
    EXPECT_FALSE(tolvek::circuit_breaker_reason(state, "bybit", "")) << "an empty id is skipped";
    EXPECT_FALSE(tolvek::circuit_breaker_reason(state, "BingX", "")) << "ids match exactly";

    // Both breakers are now open, and side A is the one named.
    state.circuit_breakers["bybit"].is_open = true;
    EXPECT_EQ(tolvek::circuit_breaker_reason(state, "bybit", "bingx"), "サーキットブレーカー発動中: bybit");
}

}  // namespace
