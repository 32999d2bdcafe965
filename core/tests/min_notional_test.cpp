// The smallest order of a leg in USDT, as the minimum-order refresh and the state snapshot show it.
#include "engine/orders/min_notional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using tolvek::effective_min_notional_usdt;

// An empty want means that no minimum can be given, which differs from a minimum of 0.
struct Row {
    std::string name;
    double qty, multiplier;
    bool in_contracts;
    double price, min_notional;
    const char* venue;
    double usdjpy;
    std::optional<double> want;
};

// The quantity value is qty × price, times the multiplier only when the quantity is in contracts:
// 2 contracts × 0.01 × 100 gives 2 USDT. A yen floor is divided by the rate first, so 750 / 150 =
// 5 beats 0.0001 × 100 = 0.01. A NaN on one side must not reach the result; the other side
// decides.
TEST(EffectiveMinNotional, TakesTheLargerOfTheQuantityValueAndTheNotionalFloor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"quantity value wins", 0.1, 1, false, 100, 5, "bybit", 150, 10.0},
        {"notional floor wins", 0.01, 1, false, 100, 5, "bybit", 150, 5.0},
        {"yen floor converted", 0.0001, 1, false, 100, 750, "binance_japan", 150, 5.0},
        {"bitbank floor converted", 0.0, 1, false, 100, 600, "bitbank", 150, 4.0},
        {"yen floor kept without a rate", 0.0, 1, false, 100, 600, "bitbank", 0, 600.0},
        {"only the two yen venues convert", 0.0, 1, false, 100, 600, "bitopro", 150, 600.0},
        {"contracts multiplied back into coins", 2, 0.01, true, 100, 0, "kucoin_perp", 150, 2.0},
        {"a multiplier of 0 counts 1", 2, 0, true, 100, 0, "kucoin_perp", 150, 200.0},
        {"the multiplier ignored outside contracts", 2, 0.01, false, 100, 0, "kucoin_perp", 150, 200.0},
        {"no price, no floor", 0.1, 1, false, 0, 0, "bybit", 150, std::nullopt},
        {"negative notional counts 0", 0.0, 1, false, 100, -5, "bybit", 150, std::nullopt},
        {"NaN price loses to the floor", 0.1, 1, false, nan, 5, "bybit", 150, 5.0},
        {"NaN notional loses to the value", 0.1, 1, false, 100, nan, "bybit", 150, 10.0},
    };
    for (const auto& r : rows) {
        const auto got = effective_min_notional_usdt(r.qty, r.multiplier, r.in_contracts, r.price, r.min_notional,
                                                     r.venue, r.usdjpy);
        // This must stop the test on a mismatch, since the comparison below dereferences both
        // optionals.
        ASSERT_EQ(got.has_value(), r.want.has_value()) << r.name;
        if (got) {
            // Compares with a small rounding tolerance, as the expected values come out of
            // floating-point products and quotients.
            EXPECT_DOUBLE_EQ(*got, *r.want) << r.name;
        }
    }
}

// The match is case-sensitive, and an empty product type counts as not spot. The multiplier test
// below relies on that: its row with an empty type still counts contracts.
TEST(EffectiveMinNotional, OnlyExactlySpotIsSpot) {
    EXPECT_FALSE(tolvek::product_is_not_spot("SPOT"));
    EXPECT_TRUE(tolvek::product_is_not_spot("USDT-FUTURES"));
    EXPECT_TRUE(tolvek::product_is_not_spot("spot"));
    EXPECT_TRUE(tolvek::product_is_not_spot(""));
}

// For a KuCoin perpetual the first positive value wins: the step, then the fallback, then 1. So a
// step of -1 with a fallback of 0.25 gives 0.25. Everywhere else the result is 1, even when a step
// and a fallback are given.
TEST(ContractMultiplier, OnlyKucoinPerpetualsCountContracts) {
    using tolvek::ExchangeType;
    struct Case {
        const char* name;
        std::optional<ExchangeType> venue;
        const char* product_type;
        double step, fallback, want;
    };
    const Case cases[] = {
        {"the step is the contract size", ExchangeType::KucoinPerp, "USDT-FUTURES", 0.001, 0.5, 0.001},
        {"no step: the previous multiplier", ExchangeType::KucoinPerp, "USDT-FUTURES", 0.0, 0.5, 0.5},
        {"neither: 1", ExchangeType::KucoinPerp, "USDT-FUTURES", 0.0, 0.0, 1.0},
        {"a negative step does not count", ExchangeType::KucoinPerp, "", -1.0, 0.25, 0.25},
        {"KuCoin spot", ExchangeType::KucoinPerp, "SPOT", 0.001, 0.5, 1.0},
        {"another venue", ExchangeType::Bybit, "USDT-FUTURES", 0.001, 0.5, 1.0},
        {"no venue", std::nullopt, "USDT-FUTURES", 0.001, 0.5, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvek::contract_multiplier(c.venue, c.product_type, c.step, c.fallback), c.want) << c.name;
}

}  // namespace
