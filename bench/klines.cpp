// The work of one kline-divergence request besides the venues: the bitbank one-hour series for a
// limit of 1000 (42 daily candle answers and 42 FX answers of 24 candles each, decoded from text,
// converted to US dollars) and the pairing of two 1,000-candle series with the answer written.
#include "api/klines.hpp"
#include "bitbank/klines.hpp"
#include "engine/arms/close_series.hpp"
#include "usdjpy/fx_klines.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

constexpr std::int64_t kDay0 = 1'696'377'600'000;  // 2023-10-04 00:00 UTC
constexpr std::int64_t kHour = 3'600'000;
constexpr int kDays = 42;

std::string bitbank_day(std::int64_t day) {
    std::string rows;
    for (std::int64_t h = 0; h < 24; ++h)
        rows += fmt::format(R"({}["9500000","9510000","9490000","{}","1.25",{}])", h == 0 ? "" : ",", 9'500'000 + h,
                            kDay0 + day * 86'400'000 + h * kHour);
    return fmt::format(R"({{"success":1,"data":{{"candlestick":[{{"type":"1hour","ohlcv":[{}]}}],"timestamp":1}}}})",
                       rows);
}

// Every other day's FX candles stand half an hour off, so half the candles take the earlier one.
std::string fx_day(std::int64_t day) {
    std::string rows;
    const std::int64_t offset = day % 2 == 0 ? 0 : kHour / 2;
    for (std::int64_t h = 0; h < 24; ++h)
        rows += fmt::format(R"({}{{"openTime":"{}","open":"149.5","high":"150","low":"149","close":"149.{}"}})",
                            h == 0 ? "" : ",", kDay0 + day * 86'400'000 + h * kHour + offset, h);
    return fmt::format(R"({{"status":0,"data":[{}],"responsetime":"2023-10-04T00:00:00.000Z"}})", rows);
}

void BM_BitbankHourSeries(benchmark::State& state) {
    std::vector<std::string> candles;
    std::vector<std::string> rates;
    for (int d = 0; d < kDays; ++d) {
        candles.push_back(bitbank_day(d));
        rates.push_back(fx_day(d));
    }
    for (auto _ : state) {
        tolvek::CloseSeries jpy;
        tolvek::CloseSeries fx;
        for (int d = 0; d < kDays; ++d) {
            tolvek::append_bitbank_candles(nlohmann::json::parse(candles[d]), jpy);
            tolvek::append_gmo_fx_klines(nlohmann::json::parse(rates[d]), fx);
        }
        auto series = tolvek::bitbank_usd_closes(jpy, std::move(fx), 150.0, 1000);
        benchmark::DoNotOptimize(series);
    }
}
BENCHMARK(BM_BitbankHourSeries)->Unit(benchmark::kMicrosecond);

void BM_PairTwoSeries(benchmark::State& state) {
    tolvek::CloseSeries a;
    tolvek::CloseSeries b;
    for (int i = 0; i < 1000; ++i) {
        a.push_back({kDay0 + (999 - i) * 60'000, 64'000.0 + i});  // newest first, as some venues answer
        b.push_back({kDay0 + i * 60'000, 63'990.0 + i * 0.5});
    }
    for (auto _ : state) {
        std::string body = tolvek::divergence_json(tolvek::pair_divergence(a, b));
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_PairTwoSeries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
