// Trigger selection of one edge-monitor cycle with the boards in memory: 28 venue pairs of 400
// comparison rows each, ten enabled rules of which none fires on most rows (the common case: every
// rule is evaluated), with a notification memory of one entry per row carried between cycles.
#include "edge_monitor/monitor.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

namespace {

constexpr int kRows = 400;
constexpr int kRules = 10;

std::vector<tolvek::FrCompareRow> pair_rows(std::size_t pair) {
    std::vector<tolvek::FrCompareRow> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        tolvek::FrCompareRow r;
        r.underlying = fmt::format("C{}", i);
        r.symbol_a = r.symbol_b = r.underlying + "USDT";
        r.fr_a = 0.0001 * (i % 7);
        r.fr_b = -0.0001 * (i % 5);
        r.interval_hours_a = 8;
        r.interval_hours_b = i % 3 == 0 ? 4 : 8;
        r.next_settlement_a = 1'700'003'600'000;
        r.next_settlement_b = 1'700'003'600'000 + (i % 2) * 120'000;
        r.bid_a = 100.0 + static_cast<double>(pair);
        r.ask_a = r.bid_a + 0.1;
        r.bid_b = 100.0 + static_cast<double>(i % 11) * 0.05;
        r.ask_b = r.bid_b + 0.1;
        r.edge1 = (1 - r.ask_a / r.bid_b) * 100;
        r.edge2 = (r.bid_a / r.ask_b - 1) * 100;
        rows.push_back(std::move(r));
    }
    return rows;
}

void BM_EdgeTriggerSelection(benchmark::State& state) {
    const auto pairs = tolvek::monitor_pairs();
    std::vector<std::vector<tolvek::FrCompareRow>> boards;
    for (std::size_t p = 0; p < pairs.size(); ++p) boards.push_back(pair_rows(p));
    tolvek::EdgeMonitorSnapshot snapshot;
    snapshot.muted_tokens = {"doge", "shib"};
    for (int k = 0; k < kRules; ++k) {
        tolvek::AlertRule rule;
        rule.id = fmt::format("rule-{}", k);
        rule.name = rule.id;
        rule.logic = k % 2 == 0 ? tolvek::AlertLogic::and_ : tolvek::AlertLogic::or_;
        rule.conditions = {{tolvek::AlertMetric::edge1, tolvek::AlertOp::gt, 5.0 + k},
                           {tolvek::AlertMetric::fr_diff_pct, tolvek::AlertOp::gt, 0.5 + k},
                           {tolvek::AlertMetric::interval_hours_min, tolvek::AlertOp::lte, 1}};
        snapshot.alert_rules.push_back(std::move(rule));
    }
    // A memory from earlier cycles: one notified trigger per row, which rows without a firing
    // rule re-arm.
    tolvek::NotifyStates states;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < pairs.size(); ++p)
        for (const auto& row : boards[p])
            states[{row.underlying, std::string(pairs[p].first.as_str()), std::string(pairs[p].second.as_str()),
                    "rule-0"}] = {now, false};
    std::size_t found = 0;
    for (auto _ : state) {
        std::vector<tolvek::TriggeredEntry> candidates;
        for (std::size_t p = 0; p < pairs.size(); ++p)
            tolvek::select_edge_triggers(boards[p], pairs[p].first, pairs[p].second, snapshot, states, now, candidates);
        found += candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["candidates_per_cycle"] =
        benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EdgeTriggerSelection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
