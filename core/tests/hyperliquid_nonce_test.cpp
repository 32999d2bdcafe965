#include "hyperliquid/nonce.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kT = 1'700'000'000'000;

TEST(HyperliquidNonce, ClockValueOrOneMoreThanTheLast) {
    testkit::TestClock clock(kT);
    tolvek::reset_hyperliquid_nonce();
    struct Step {
        std::int64_t clock_ms;
        std::uint64_t nonce;
    };
    // Same millisecond, the clock moving on past the last nonce, and the clock going back.
    const std::vector<Step> steps = {{kT, kT},           {kT, kT + 1},      {kT, kT + 2},
                                     {kT + 10, kT + 10}, {kT + 3, kT + 11}, {kT + 12, kT + 12}};
    for (const auto& step : steps) {
        clock.set(step.clock_ms);
        EXPECT_EQ(tolvek::next_hyperliquid_nonce(), step.nonce) << "clock " << step.clock_ms;
    }
    tolvek::reset_hyperliquid_nonce();
    clock.set(kT);
    EXPECT_EQ(tolvek::next_hyperliquid_nonce(), static_cast<std::uint64_t>(kT));
}

TEST(HyperliquidNonce, ThreadsInOneMillisecondNeverShareANonce) {
    testkit::TestClock clock(kT);
    tolvek::reset_hyperliquid_nonce();
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::uint64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < kEach; ++i) taken[t].push_back(tolvek::next_hyperliquid_nonce());
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::uint64_t> all;
    for (const auto& list : taken) {
        // Each thread sees its own nonces rise.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    // Every value from T on is handed out exactly once.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::uint64_t>(kT) + i);
}

}  // namespace
