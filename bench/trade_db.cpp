// Spread history in the trade database: 100,000 samples written one call at a time, as the tab loop
// writes them (10 pairs, each sampled every 0.5 s, interleaved in time), then the last hour of one
// pair read back, as the spread-history endpoint reads it.
#include "trade_db/trade_db.hpp"
#include "base/clock.hpp"
#include "support/figures.hpp"
#include "testkit/env.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace {

// Rows of the spread history (a few in the test run's smoke, where inserting 100,000 rows one
// transaction each took a minute).
const int kRows = static_cast<int>(tolvek::bench::sized(100'000, 2'000));
constexpr int kPairs = 10;
constexpr std::int64_t kStepMs = 500;
constexpr std::int64_t kHourMs = 3'600'000;

struct Store {
    testkit::TempDir dir;
    tolvek::TradeDb db;
    std::int64_t start_ms;
    int rows = 0;

    Store() : db(open(dir)), start_ms(static_cast<std::int64_t>(tolvek::now_ms()) - (kRows / kPairs) * kStepMs) {}

    static tolvek::TradeDb open(const testkit::TempDir& dir) {
        auto db = tolvek::TradeDb::open(dir / "trades.db");
        if (!db) {
            fmt::print(stderr, "cannot open the trade database: {}\n", db.error());
            std::abort();
        }
        return *db;
    }

    // Writes sample number `rows`; the pairs take turns, each pair's samples 0.5 s apart.
    void insert_next() {
        const int pair = rows % kPairs;
        const std::int64_t ts = start_ms + (rows / kPairs) * kStepMs;
        const double edge = (rows % 97) * 0.01;
        auto r = db.insert_spread_sample("bybit", "USDT-FUTURES", "binance_perp", "USDT-FUTURES",
                                         fmt::format("T{}USDT", pair), fmt::format("T{}USDT", pair), ts, edge, -edge,
                                         1e6 + rows, 2e6 + rows, edge / 2);
        if (!r) {
            fmt::print(stderr, "insert failed: {}\n", r.error());
            std::abort();
        }
        ++rows;
    }
};

Store& store() {
    static Store s;
    return s;
}

void BM_InsertSpreadSample(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        if (s.rows >= kRows) {
            state.SkipWithError("store already full");
            break;
        }
        s.insert_next();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertSpreadSample)->Iterations(kRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadLastHour(benchmark::State& state) {
    auto& s = store();
    while (s.rows < kRows) s.insert_next();  // when run on its own
    const std::int64_t end_ms = s.start_ms + (kRows / kPairs) * kStepMs;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto samples = s.db.spread_history("bybit", "USDT-FUTURES", "binance_perp", "USDT-FUTURES", "T3USDT", "T3USDT",
                                           end_ms - kHourMs);
        if (!samples) {
            state.SkipWithError(samples.error().c_str());
            break;
        }
        rows = samples->size();
        benchmark::DoNotOptimize(samples->data());
    }
    state.counters["rows/query"] = static_cast<double>(rows);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLastHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
