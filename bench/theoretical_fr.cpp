// The theoretical funding rates of one realtime-history request without the venue: 1,440 pending
// samples (one a minute over a day, eight-hour intervals) over a day and eight hours of one-minute
// premium-index points, as the request computes them before its write-back. Reported per request.
#include "engine/theoretical_fr.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDayStart = 1'700'006'400'000;  // a settlement time

void BM_TheoreticalRatesOfADay(benchmark::State& state, tolvek::TheoreticalFamily family, const char* symbol) {
    std::vector<tolvek::PendingFrSample> pending;
    for (std::int64_t i = 0; i < 1440; ++i) {
        const std::int64_t t0 = kDayStart + i * kMinute;
        const std::int64_t next = kDayStart + (i / 480 + 1) * 8 * kHour;
        pending.push_back({t0, next, 8});
    }
    const std::int64_t start = kDayStart - 8 * kHour;
    const std::int64_t end = kDayStart + 1440 * kMinute;
    tolvek::PremiumIndexSeries series;
    for (std::int64_t t = start; t <= end; t += kMinute)
        series.push_back({t, 0.0001 * static_cast<double>((t / kMinute) % 7)});
    for (auto _ : state) {
        auto values = tolvek::theoretical_rates(family, symbol, pending, series, start, end);
        benchmark::DoNotOptimize(values);
    }
}

BENCHMARK_CAPTURE(BM_TheoreticalRatesOfADay, bybit, tolvek::TheoreticalFamily::bybit, "BTCUSDT")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TheoreticalRatesOfADay, kucoin_old, tolvek::TheoreticalFamily::kucoin, "XBTUSDTM")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
