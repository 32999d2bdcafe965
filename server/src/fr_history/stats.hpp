// Statistics of the funding-rate history, computed in memory from the database's results: per
// pair of venues one row per common symbol (cumulative funding of each leg over the period, their
// difference and how steadily the daily difference moved), and per symbol the cumulative series
// of each leg and their difference on a common time axis. Values are in percent (100 × rates).
#pragma once

#include "fr_history/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

struct FrMatrixRowDto {
    std::string symbol;
    std::optional<double> cum_a_pct;
    std::optional<double> cum_b_pct;
    std::optional<double> cum_diff_pct;
    std::optional<double> monotonicity;
    std::uint64_t sample_count_a = 0;
    std::uint64_t sample_count_b = 0;
    std::optional<std::int64_t> earliest_ms_a;
    std::optional<std::int64_t> earliest_ms_b;

    bool operator==(const FrMatrixRowDto&) const = default;
};

struct CumPointDto {
    std::int64_t ts = 0;
    double cum_pct = 0.0;

    bool operator==(const CumPointDto&) const = default;
};

struct DiffPointDto {
    std::int64_t ts = 0;
    double diff_pct = 0.0;

    bool operator==(const DiffPointDto&) const = default;
};

// Days of points below which the monotonicity is not given.
inline constexpr std::size_t kFrMonotonicityMinPoints = 10;

// One row per symbol, in the order of compare_matrix_rows (stable).
std::vector<FrMatrixRowDto> build_matrix_rows(const std::vector<std::string>& symbols, const FrSummaryTotals& totals_a,
                                              const FrSummaryTotals& totals_b, const FrDailySummaries& daily_a,
                                              const FrDailySummaries& daily_b, const FrEarliestBySymbol& earliest_a,
                                              const FrEarliestBySymbol& earliest_b);

// The larger |cum_diff_pct| first (a row without one counts -1), then the smaller symbol bytewise.
bool compare_matrix_rows(const FrMatrixRowDto& x, const FrMatrixRowDto& y);

// |net change| / total variation of the daily cumulative difference of the two legs, at most 1;
// none with fewer than ten days or without variation.
std::optional<double> daily_monotonicity(const std::vector<FrDailySummary>& a, const std::vector<FrDailySummary>& b);

// The running sum of rate × 100 at every settlement.
std::vector<CumPointDto> cumulative_series(const std::vector<FrRatePoint>& rates);

// A − B at every time of either series, each leg at its latest point not after that time (0 before
// its first).
std::vector<DiffPointDto> difference_series(const std::vector<CumPointDto>& a, const std::vector<CumPointDto>& b);

}  // namespace tolvek
