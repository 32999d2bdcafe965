/*
 * Computes funding rates from a premium-index series with a separate formula for each venue
 * family. For every pending sample a time window is derived and checked against the fetched range;
 * the finite points inside it are averaged, and an interest term is added. The functions keep no
 * state between calls, and a missing result stands for any input that cannot give a rate. The
 * series must be in ascending time order, because the points are found by binary search.
 */
#include "engine/theoretical_fr.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tolvek {
namespace {

constexpr double kClampBound = 0.0005;

// Keeps interest minus premium within ±0.0005. Callers add the premium back, so a premium close to
// the interest yields the interest itself: with interest 0.0001, premium 0.0002 gives 0.0002 -
// 0.0001 = 0.0001, while premium 0.002 gives 0.002 - 0.0005 = 0.0015.
double clamp_interest(double interest, double premium) {
    return std::min(kClampBound, std::max(-kClampBound, interest - premium));
}

// The points of the series with from <= time <= to, time > 0 and a finite value.
template <typename Fn>
std::size_t for_each_in(const PremiumIndexSeries& series, std::int64_t from, std::int64_t to, Fn fn) {
    // Raising the start to 1 is what drops points at time zero or below, even when the window
    // begins before that.
    from = std::max<std::int64_t>(from, 1);
    if (from > to) return 0;
    auto first = std::lower_bound(series.begin(), series.end(), from,
                                  [](const PremiumIndexPoint& p, std::int64_t t) { return p.time_ms < t; });
    std::size_t n = 0;
    for (auto it = first; it != series.end() && it->time_ms <= to; ++it) {
        // A skipped value takes no rank, so the next finite one gets the number it would have had
        // and the weights stay without gaps.
        if (!std::isfinite(it->value)) continue;
        ++n;
        fn(n, it->value);
    }
    return n;
}

// Later minutes weigh more: the k-th value counts k times.
std::optional<double> weighted_average(const PremiumIndexSeries& series, const FrWindow& w) {
    // For 0.0001, 0.0002, 0.0003 the sum is 0.0014 and the weights are 6, which gives about
    // 0.000233, against a plain mean of 0.0002.
    double sum = 0.0;
    double weights = 0.0;
    const std::size_t n = for_each_in(series, w.from_ms, w.to_ms, [&](std::size_t k, double v) {
        sum += static_cast<double>(k) * v;
        weights += static_cast<double>(k);
    });
    if (n < 2) return std::nullopt;
    return sum / weights;
}

// Every value counts the same here; only KuCoin's older algorithm uses it.
std::optional<double> mean(const PremiumIndexSeries& series, const FrWindow& w) {
    double sum = 0.0;
    const std::size_t n = for_each_in(series, w.from_ms, w.to_ms, [&](std::size_t, double v) { sum += v; });
    if (n < 2) return std::nullopt;
    return sum / static_cast<double>(n);
}

// Whether at least two points with 0 < time <= to have a finite value; looks back from `to` only
// as far as it takes to find them.
bool two_points_up_to(const PremiumIndexSeries& series, std::int64_t to) {
    // Finds the first point later than `to`, so the first step back lands on the last point at or
    // before it.
    auto it = std::upper_bound(series.begin(), series.end(), to,
                               [](std::int64_t t, const PremiumIndexPoint& p) { return t < p.time_ms; });
    int found = 0;
    while (it != series.begin() && found < 2) {
        --it;
        // Times ascend, so everything further back is also at or below zero and the search can
        // end.
        if (it->time_ms <= 0) break;
        if (std::isfinite(it->value)) ++found;
    }
    return found >= 2;
}

// The comparison is exact, so the caller must pass the symbol already in upper case.
bool listed(auto list, std::string_view upper) {
    return std::find(list.begin(), list.end(), upper) != list.end();
}

}  // namespace

TheoreticalFamily theoretical_family(std::string_view exchange) {
    const std::string lower = to_ascii_lower(exchange);
    const std::string_view e = lower;
    if (e.starts_with("kucoin")) return TheoreticalFamily::kucoin;
    if (e.starts_with("bybit")) return TheoreticalFamily::bybit;
    // An id such as "binance_spot" fails here and matches no later prefix either, so it ends as
    // none.
    if (e.starts_with("binance") && !e.contains("spot") && !e.contains("japan")) return TheoreticalFamily::binance;
    if (e.starts_with("bitget")) return TheoreticalFamily::bitget;
    return TheoreticalFamily::none;
}

bool kucoin_uses_new_algo(std::string_view symbol, std::int64_t t0_ms) {
    const std::string upper = to_ascii_upper(symbol);
    if (listed(kucoin_new_algo_phase1, upper)) return true;
    return t0_ms >= kKucoinNewAlgoPhase2StartMs && listed(kucoin_new_algo_phase2, upper);
}

std::optional<FrWindow> theoretical_window(TheoreticalFamily family, std::string_view symbol,
                                           const PendingFrSample& sample) {
    if (sample.t0_ms <= 0) return std::nullopt;
    std::int64_t length = 0;
    // Refusing a length of zero or less also protects theoretical_fr, which divides by the
    // interval hours after this check.
    if (__builtin_mul_overflow(sample.interval_hours, kMsPerHour, &length) || length <= 0) return std::nullopt;
    // With an 8-hour interval, settlement at 16:00 and a sample at 13:00, the window is 08:00 to
    // 13:00; anchored at the sample it is 05:00 to 13:00.
    const bool from_sample = family == TheoreticalFamily::kucoin && !kucoin_uses_new_algo(symbol, sample.t0_ms);
    const std::int64_t anchor = from_sample ? sample.t0_ms : sample.next_settlement_ms;
    // The subtraction saturates instead of overflowing. A sample earlier than the interval's start
    // gives a window that begins after it ends, which holds no points and so yields no rate.
    return FrWindow{saturating_sub(anchor, length), sample.t0_ms};
}

std::optional<double> theoretical_fr(TheoreticalFamily family, std::string_view symbol, const PendingFrSample& sample,
                                     const PremiumIndexSeries& series) {
    if (family == TheoreticalFamily::none) return std::nullopt;
    const auto window = theoretical_window(family, symbol, sample);
    if (!window) return std::nullopt;
    const double hours = static_cast<double>(sample.interval_hours);
    std::optional<double> rate;
    switch (family) {
        case TheoreticalFamily::bybit:
            // The interest is the same for every interval length, and the result is not scaled by
            // the hours.
            if (auto p = weighted_average(series, *window)) rate = *p + clamp_interest(0.0003, *p);
            break;
        case TheoreticalFamily::binance:
        case TheoreticalFamily::bitget: {
            const std::string upper = to_ascii_upper(symbol);
            // The exception applies to Binance only; Bitget keeps the interest for the same two
            // symbols.
            const bool no_interest = family == TheoreticalFamily::binance && (upper == "BNBUSDT" || upper == "ETHBTC");
            const double interest = no_interest ? 0.0 : 0.0001;
            // The divisor scales an 8-hour rate to the interval. With premium 0.0002 over 4 hours
            // the bracket is 0.0001, the divisor 2 and the rate 0.00005.
            if (auto p = weighted_average(series, *window)) rate = (*p + clamp_interest(interest, *p)) / (8.0 / hours);
            break;
        }
        case TheoreticalFamily::kucoin: {
            // The sample needs two points up to its time before either algorithm is tried.
            if (!two_points_up_to(series, sample.t0_ms)) return std::nullopt;
            // A daily interest of 0.0003 is split over the day's intervals: 8 hours gives 0.0003 /
            // 3 = 0.0001.
            const double interest = 0.0003 / (24.0 / hours);
            if (kucoin_uses_new_algo(symbol, sample.t0_ms)) {
                if (auto p = weighted_average(series, *window)) rate = *p + clamp_interest(interest, *p);
            } else if (auto p = mean(series, *window)) {
                // The older algorithm adds the interest in full, without the clamp.
                rate = *p + interest;
            }
            break;
        }
        case TheoreticalFamily::none:
            break;
    }
    if (!rate || !std::isfinite(*rate)) return std::nullopt;
    return rate;
}

std::vector<std::pair<std::int64_t, double>> theoretical_rates(TheoreticalFamily family, std::string_view symbol,
                                                               const std::vector<PendingFrSample>& pending,
                                                               const PremiumIndexSeries& series,
                                                               std::int64_t covered_start, std::int64_t covered_end) {
    std::vector<std::pair<std::int64_t, double>> values;
    for (const PendingFrSample& p : pending) {
        const auto window = theoretical_window(family, symbol, p);
        // Both ends must be covered: a window starting even 1 ms before covered_start is skipped.
        if (!window || window->from_ms < covered_start || window->to_ms > covered_end) continue;
        // Samples without a rate leave no entry, so the result can be shorter than `pending`;
        // match entries by their time, not by position.
        if (auto rate = theoretical_fr(family, symbol, p, series)) values.emplace_back(p.t0_ms, *rate);
    }
    return values;
}

}  // namespace tolvek
