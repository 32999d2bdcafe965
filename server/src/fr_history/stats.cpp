/*
 * Turns funding data already in memory into percentages that compare two venue legs.
 * build_matrix_rows looks up each symbol in the totals, daily sums and earliest times, has
 * daily_monotonicity rate how steadily the legs drift apart, and sorts with compare_matrix_rows.
 * For charts, cumulative_series produces the kind of point list that difference_series subtracts.
 * Both two-leg walks take their time axis from merged_keys and need input in ascending time order.
 * No state is kept between calls.
 */
#include "fr_history/stats.hpp"

#include <algorithm>
#include <cmath>

namespace tolvek {

namespace {

// The sorted union of two ascending sequences, each value once.
template <class T, class KeyA, class KeyB>
std::vector<T> merged_keys(std::size_t na, KeyA key_a, std::size_t nb, KeyB key_b) {
    std::vector<T> keys;
    keys.reserve(na + nb);
    for (std::size_t i = 0; i < na; ++i) keys.push_back(key_a(i));
    for (std::size_t i = 0; i < nb; ++i) keys.push_back(key_b(i));
    // std::unique drops only neighbouring equals, so the sort has to come first: {1, 3} and {2, 3}
    // become {1, 2, 3}.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace

std::optional<double> daily_monotonicity(const std::vector<FrDailySummary>& a, const std::vector<FrDailySummary>& b) {
    if (a.empty() || b.empty()) return std::nullopt;
    const auto days = merged_keys<std::uint64_t>(
        a.size(), [&](std::size_t i) { return a[i].day_ms; }, b.size(), [&](std::size_t i) { return b[i].day_ms; });
    // Days of either leg count towards the minimum: 6 days of A and 4 other days of B are enough.
    if (days.size() < kFrMonotonicityMinPoints) return std::nullopt;
    std::vector<double> points;
    points.reserve(days.size());
    double run_a = 0.0;
    double run_b = 0.0;
    std::size_t ia = 0;
    std::size_t ib = 0;
    for (const std::uint64_t day : days) {
        // A leg without an entry for this day carries its sum on. The indexes never move back, so
        // an entry out of day order would be added late.
        for (; ia < a.size() && a[ia].day_ms <= day; ++ia) run_a += 100.0 * a[ia].sum_rate;
        for (; ib < b.size() && b[ib].day_ms <= day; ++ib) run_b += 100.0 * b[ib].sum_rate;
        points.push_back(run_a - run_b);
    }
    // The first day only sets the starting level; its own difference is in neither figure. Points
    // 1, 3, 2 give a variation of 2 + 1 = 3 and a net change of 1, so the result is 1/3.
    double variation = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) variation += std::abs(points[i] - points[i - 1]);
    // The negated comparison also catches a variation that is not a number, and the small
    // threshold keeps rounding residue from being divided by.
    if (!(variation > 1e-12)) return std::nullopt;
    return std::min(1.0, std::abs(points.back() - points.front()) / variation);
}

bool compare_matrix_rows(const FrMatrixRowDto& x, const FrMatrixRowDto& y) {
    // Absolute values start at 0, so -1 places a row without a difference after one whose legs are
    // equal.
    const double kx = x.cum_diff_pct ? std::abs(*x.cum_diff_pct) : -1.0;
    const double ky = y.cum_diff_pct ? std::abs(*y.cum_diff_pct) : -1.0;
    if (kx > ky) return true;
    if (ky > kx) return false;
    return x.symbol < y.symbol;  // equal keys, or keys that do not compare (not a number)
}

std::vector<FrMatrixRowDto> build_matrix_rows(const std::vector<std::string>& symbols, const FrSummaryTotals& totals_a,
                                              const FrSummaryTotals& totals_b, const FrDailySummaries& daily_a,
                                              const FrDailySummaries& daily_b, const FrEarliestBySymbol& earliest_a,
                                              const FrEarliestBySymbol& earliest_b) {
    // days_of returns a reference, so its fallback must outlive the call; an empty vector local to
    // the lambda would dangle.
    static const std::vector<FrDailySummary> kNoDays;
    auto total_of = [](const FrSummaryTotals& totals, const std::string& s) {
        auto it = totals.find(s);
        return it == totals.end() ? FrSummaryTotal{} : it->second;
    };
    auto days_of = [](const FrDailySummaries& daily, const std::string& s) -> const std::vector<FrDailySummary>& {
        auto it = daily.find(s);
        return it == daily.end() ? kNoDays : it->second;
    };
    auto earliest_of = [](const FrEarliestBySymbol& earliest, const std::string& s) {
        auto it = earliest.find(s);
        return it == earliest.end() ? std::nullopt : it->second;
    };
    std::vector<FrMatrixRowDto> rows;
    rows.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
        const FrSummaryTotal a = total_of(totals_a, symbol);
        const FrSummaryTotal b = total_of(totals_b, symbol);
        FrMatrixRowDto row;
        row.symbol = symbol;
        // A leg without samples stays empty, since 0 would read as funding that cancelled out. The
        // difference needs both legs.
        if (a.count != 0) row.cum_a_pct = a.sum_rate * 100.0;
        if (b.count != 0) row.cum_b_pct = b.sum_rate * 100.0;
        if (row.cum_a_pct && row.cum_b_pct) row.cum_diff_pct = *row.cum_a_pct - *row.cum_b_pct;
        row.monotonicity = daily_monotonicity(days_of(daily_a, symbol), days_of(daily_b, symbol));
        row.sample_count_a = a.count;
        row.sample_count_b = b.count;
        row.earliest_ms_a = earliest_of(earliest_a, symbol);
        row.earliest_ms_b = earliest_of(earliest_b, symbol);
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), compare_matrix_rows);
    return rows;
}

std::vector<CumPointDto> cumulative_series(const std::vector<FrRatePoint>& rates) {
    std::vector<CumPointDto> out;
    out.reserve(rates.size());
    double sum = 0.0;
    for (const FrRatePoint& p : rates) {
        // Rates 0.0001 and 0.0002 give the points 0.01 and 0.03.
        sum += p.rate * 100.0;
        out.push_back({p.settlement_ms, sum});
    }
    return out;
}

std::vector<DiffPointDto> difference_series(const std::vector<CumPointDto>& a, const std::vector<CumPointDto>& b) {
    const auto times = merged_keys<std::int64_t>(
        a.size(), [&](std::size_t i) { return a[i].ts; }, b.size(), [&](std::size_t i) { return b[i].ts; });
    std::vector<DiffPointDto> out;
    out.reserve(times.size());
    double last_a = 0.0;
    double last_b = 0.0;
    std::size_t ia = 0;
    std::size_t ib = 0;
    for (const std::int64_t t : times) {
        // Assigned, not added, because cum_pct is already a running total. A with 0.5 at time 1
        // and 0.7 at time 3, and B with 0.1 at time 2, give 0.5, 0.4 and 0.6.
        for (; ia < a.size() && a[ia].ts <= t; ++ia) last_a = a[ia].cum_pct;
        for (; ib < b.size() && b[ib].ts <= t; ++ib) last_b = b[ib].cum_pct;
        out.push_back({t, last_a - last_b});
    }
    return out;
}

}  // namespace tolvek
