// The history statistics: matrix rows with their monotonicity and order, and the cumulative and
// difference series of the detail.
#include "fr_history/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tolvek::FrDailySummary;
using tolvek::FrMatrixRowDto;

constexpr std::uint64_t kDay = tolvek::kFrDayMs;

// Days 1..n of a leg whose daily sum (as a fraction) comes from f(i).
template <class F>
std::vector<FrDailySummary> days(std::size_t first, std::size_t n, F f) {
    std::vector<FrDailySummary> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({(first + i) * kDay, f(i), 3});
    return out;
}

TEST(FrHistoryStats, MonotonicityOfTheDailyDifference) {
    const auto flat = [](std::size_t) { return 0.0; };
    struct Case {
        const char* name;
        std::vector<FrDailySummary> a;
        std::vector<FrDailySummary> b;
        std::optional<double> expected;
    };
    const std::vector<Case> cases{
        {"rising every day", days(1, 12, [](std::size_t) { return 0.001; }), days(1, 12, flat), 1.0},
        {"up then back to the first point",
         days(1, 11, [](std::size_t i) { return i == 0   ? 0.002
                                                : i <= 5 ? 0.001
                                                         : -0.001; }), days(1, 11, flat), 0.0},
        {"nine days", days(1, 9, [](std::size_t) { return 0.001; }), days(1, 9, flat), std::nullopt},
        {"ten days", days(1, 10, [](std::size_t) { return 0.001; }), days(1, 10, flat), 1.0},
        {"nine and one more day on B only", days(1, 9, [](std::size_t) { return 0.001; }), days(10, 1, flat), 1.0},
        {"same sums on both legs", days(1, 12, [](std::size_t) { return 0.001; }),
         days(1, 12, [](std::size_t) { return 0.001; }), std::nullopt},
        {"one leg without days", days(1, 12, [](std::size_t) { return 0.001; }), {}, std::nullopt},
        // Up 3 net over a path of 5: the first point already holds day 1.
        {"net over variation",
         days(1, 10, [](std::size_t i) { return i == 0   ? 0.5
                                                : i == 1 ? 0.02
                                                : i == 2 ? -0.01
                                                : i == 3 ? 0.02
                                                         : 0.0; }),
         days(1, 10, flat), 0.6},
    };
    for (const Case& c : cases) {
        const auto m = tolvek::daily_monotonicity(c.a, c.b);
        ASSERT_EQ(m.has_value(), c.expected.has_value()) << c.name;
        if (m) {
            EXPECT_NEAR(*m, *c.expected, 1e-9) << c.name;
        }
    }
}

TEST(FrHistoryStats, LegsOnDifferentDaysWalkOneCursorEach) {
    // A on days 1..10 at 1 % a day, B on days 6..15 at 0.5 % a day: 15 points; A holds at 10 % after
    // day 10, B grows to 5 %: the difference rises to 7.5 % on day 10 and falls to 5 % on day 15.
    const auto a = days(1, 10, [](std::size_t) { return 0.01; });
    const auto b = days(6, 10, [](std::size_t) { return 0.005; });
    // Points 1..5, 5.5..7.5, 7..5: net 5 − 1 = 4 over a variation of 4 + 2.5 + 2.5.
    EXPECT_NEAR(*tolvek::daily_monotonicity(a, b), 4.0 / 9.0, 1e-9);
}

TEST(FrHistoryStats, MatrixRowsCarryBothLegsAndSortByTheLargestDifference) {
    const tolvek::FrSummaryTotals totals_a{
        {"ETHUSDT", {0.005, 3}}, {"BTCUSDT", {-0.005, 3}}, {"SOLUSDT", {0.001, 2}}, {"ZERO", {0.0, 0}}};
    const tolvek::FrSummaryTotals totals_b{{"ETHUSDT", {0.0, 1}}, {"BTCUSDT", {0.0, 2}}, {"ZERO", {0.0, 1}}};
    const tolvek::FrDailySummaries daily_a{{"ETHUSDT", days(1, 10, [](std::size_t) { return 0.0005; })}};
    const tolvek::FrDailySummaries daily_b{{"ETHUSDT", days(1, 10, [](std::size_t) { return 0.0; })}};
    const tolvek::FrEarliestBySymbol earliest_a{{"ETHUSDT", 11}, {"BTCUSDT", std::nullopt}};
    const tolvek::FrEarliestBySymbol earliest_b{{"BTCUSDT", 22}};
    const auto rows = tolvek::build_matrix_rows({"AONLY", "BTCUSDT", "ETHUSDT", "SOLUSDT", "ZERO"}, totals_a, totals_b,
                                                daily_a, daily_b, earliest_a, earliest_b);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.symbol);
    // |0.5| ties with |-0.5| and goes by symbol; rows without a difference last, by symbol.
    EXPECT_EQ(order, (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "AONLY", "SOLUSDT", "ZERO"}));
    EXPECT_NEAR(*rows[0].cum_diff_pct, -0.5, 1e-12);
    EXPECT_EQ(rows[0].earliest_ms_a, std::nullopt);
    EXPECT_EQ(rows[0].earliest_ms_b, 22);
    EXPECT_EQ(rows[0].monotonicity, std::nullopt);
    EXPECT_NEAR(*rows[1].cum_a_pct, 0.5, 1e-12);
    EXPECT_EQ(*rows[1].cum_b_pct, 0.0);
    EXPECT_NEAR(*rows[1].monotonicity, 1.0, 1e-12);
    EXPECT_EQ(rows[1].sample_count_a, 3u);
    EXPECT_EQ(rows[1].sample_count_b, 1u);
    EXPECT_EQ(rows[1].earliest_ms_a, 11);
    EXPECT_NEAR(*rows[3].cum_a_pct, 0.1, 1e-12);
    EXPECT_EQ(rows[3].cum_b_pct, std::nullopt);
    EXPECT_EQ(rows[3].cum_diff_pct, std::nullopt);
    EXPECT_EQ(rows[3].sample_count_b, 0u);
    // A count of 0 leaves the leg's cumulative null even with a stored sum.
    EXPECT_EQ(rows[4].cum_a_pct, std::nullopt);
    FrMatrixRowDto empty;
    empty.symbol = "AONLY";
    EXPECT_EQ(rows[2], empty);
}

TEST(FrHistoryStats, CumulativeAndDifferenceSeries) {
    const auto cum = tolvek::cumulative_series({{1, 0.0001}, {2, -0.0002}, {3, 0.0001}});
    ASSERT_EQ(cum.size(), 3u);
    EXPECT_NEAR(cum[0].cum_pct, 0.01, 1e-12);
    EXPECT_NEAR(cum[1].cum_pct, -0.01, 1e-12);
    EXPECT_NEAR(cum[2].cum_pct, 0.0, 1e-12);
    EXPECT_EQ(cum[2].ts, 3);

    constexpr std::int64_t h = 3'600'000;
    const std::vector<tolvek::CumPointDto> a{{0, 1.0}, {8 * h, 3.0}};
    const std::vector<tolvek::CumPointDto> b{{0, 0.5}, {4 * h, 0.75}, {8 * h, 1.0}};
    EXPECT_EQ(tolvek::difference_series(a, b),
              (std::vector<tolvek::DiffPointDto>{{0, 0.5}, {4 * h, 0.25}, {8 * h, 2.0}}));
    EXPECT_EQ(tolvek::difference_series({}, b),
              (std::vector<tolvek::DiffPointDto>{{0, -0.5}, {4 * h, -0.75}, {8 * h, -1.0}}));
    EXPECT_TRUE(tolvek::difference_series({}, {}).empty());
    // B starting later: before its first point it counts 0.
    EXPECT_EQ(tolvek::difference_series(a, {{4 * h, 2.0}}),
              (std::vector<tolvek::DiffPointDto>{{0, 1.0}, {4 * h, -1.0}, {8 * h, 1.0}}));
}

}  // namespace
