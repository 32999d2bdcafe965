// The asset report's text for 50 accounts in 5 groups of venues with USDT, JPY and TWD balances,
// built as the report builds it: with the engine lock held for the whole text, which is the time
// every other engine user waits for it. Reported in microseconds per report.
#include "reports/asset_report.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr int kAccounts = 50;
constexpr int kGroups = 5;

void BM_AssetReportText(benchmark::State& state) {
    tolvek::Shared<tolvek::EngineState> engine;
    std::vector<tolvek::AssetNotifyGroup> groups(kGroups);
    {
        auto s = engine.lock();
        s->usdjpy_rate = 150.3;
        s->usdtwd_rate = 32.1;
        const std::array<const char*, 5> venues{"bybit", "bitbank", "okx", "bitopro", "binance_perp"};
        for (int i = 0; i < kAccounts; ++i) {
            const std::string id = fmt::format("acc-{:02}", i);
            s->credentials.accounts[id] = {id, venues[i % venues.size()], fmt::format("口座{:02}", i), {}};
            s->balances[id] = {{"USDT", 1000.0 + i, 900.0, 0.0},
                               {"usdc", 12.5 * i, 0.0, 0.0},
                               {"JPY", 150000.0 * i, 0.0, 0.0},
                               {"TWD", 3000.0 * i, 0.0, 0.0},
                               {"BTC", 0.01 * i, 0.0, 0.0}};
            // Four of five accounts are grouped, so the rest line has accounts too.
            if (i % 5 != 4) groups[i % kGroups].accounts.push_back(id);
        }
        for (int g = 0; g < kGroups; ++g) {
            groups[g].id = fmt::format("g{}", g);
            groups[g].name = fmt::format("グループ{}", g);
        }
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<std::string> lines;
        {
            auto s = engine.lock();
            lines = tolvek::asset_report_lines(*s, groups);
        }
        bytes = 0;
        for (const auto& line : lines) bytes += line.size();
        benchmark::DoNotOptimize(lines);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AssetReportText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
