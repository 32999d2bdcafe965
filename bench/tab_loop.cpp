// The tab loop's own cost: one whole pass (configuration sync, the decisions over every tab under
// the engine lock, the mark-price edges and the pass bookkeeping) over 50, 100 and 200 tabs with
// live books that trade nothing, every tab alike whatever the count (the venue pairs repeat every
// fifteen tabs), and no trade database, so the spread history that every fifth pass writes there
// is left out; and building plus writing the state snapshot of 50 tabs over the fifteen venues with
// 50 depth levels per leg, the work of every pass that a page listens to.
#include "loop/tab_loop.hpp"
#include "base/clock.hpp"
#include "loop/state_snapshot.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string>

namespace {

using namespace tolvek;
namespace tb = tolvek::bench;

// The venue ids, one account of each; tab i trades venue i against venue i + 1.
constexpr std::array<const char*, 15> kVenues{
    "grvt", "bitget",      "bitget_uta",    "bybit",      "binance_perp", "binance_spot", "bitopro", "bitbank",
    "hyperliquid", "okx",  "kucoin_perp",   "binance_japan", "binance_pm", "coinw",       "bingx",
};

LegBook leg(double mid, std::size_t depth) {
    LegBook b;
    b.best_bid_price = mid - 0.5;
    b.best_ask_price = mid + 0.5;
    b.best_bid_size = 1.0;
    b.best_ask_size = 1.0;
    b.updated_ms = now_ms();
    b.mark_price = mid;
    b.open_interest_usdt = 1e9;
    for (std::size_t i = 0; i < depth; ++i) {
        const double step = 0.1 * static_cast<double>(i);
        b.depth_bids.push_back({mid - 0.5 - step, 1.0 + step});
        b.depth_asks.push_back({mid + 0.5 + step, 1.0 + step});
    }
    return b;
}

// Tabs with accounts, positions and balances, books received just now, switches on and thresholds
// out of reach; the currency rates the yen and Taiwan dollar venues need are fresh too.
AppStateHandle trading_state(std::size_t tabs, std::size_t depth) {
    AppStateHandle app = make_app_state();
    std::vector<TabTradeConfig> configs;
    {
        auto s = app->engine.state->lock();
        s->tabs.clear();
        s->usdjpy_rate = 150.0;
        s->usdjpy_updated_ms = now_ms();
        s->usdtwd_rate = 32.0;
        s->usdtwd_updated_ms = now_ms();
        std::array<std::string, kVenues.size()> accounts;
        for (std::size_t v = 0; v < kVenues.size(); ++v) {
            accounts[v] = std::string("acc-") + kVenues[v];
            s->credentials.put_account(AccountCredentials{accounts[v], kVenues[v], accounts[v], {}});
            s->balances[accounts[v]] = {BalanceEntry{"USDT", 1000.0, 900.0, 0.0}};
        }
        for (std::size_t i = 0; i < tabs; ++i) {
            const std::string& a = accounts[i % kVenues.size()];
            const std::string& b = accounts[(i + 1) % kVenues.size()];
            const std::string symbol = "COIN" + std::to_string(i) + "USDT";
            TabState t;
            t.id = i + 1;
            t.account_id_a = a;
            t.account_id_b = b;
            t.symbol_a = symbol;
            t.symbol_b = symbol;
            t.exchange_type_a = kVenues[i % kVenues.size()];
            t.exchange_type_b = kVenues[(i + 1) % kVenues.size()];
            t.book_a = leg(60000.0, depth);
            t.book_b = leg(60010.0, depth);
            t.size1 = t.size2 = 100.0;
            // The tab's own switches on too: a configuration switch whose tab switch is off is turned
            // off by the first pass, and the entries would then go unchecked.
            t.auto_trade1_enabled = t.auto_trade2_enabled = true;
            t.reverse_stop1_enabled = t.reverse_stop2_enabled = true;
            t.threshold1 = t.threshold2 = 50.0;
            t.reverse_stop1_threshold = t.reverse_stop2_threshold = -50.0;
            t.min_order_qty_a = t.min_order_qty_b = 0.001;
            for (int h = 0; h < 20; ++h) set_status(t, "status " + std::to_string(h));
            s->positions[a].push_back(PositionEntry{symbol, "long", "crossed", 0.01, 60000.0, 0.0, 0.0, 5.0, 1000.0, 0});
            s->positions[b].push_back(PositionEntry{symbol, "short", "crossed", 0.01, 60000.0, 0.0, 0.0, 5.0, 1e6, 0});
            s->tabs.push_back(std::move(t));
            TabTradeConfig c;
            c.tab_id = i + 1;
            c.max_pos_value = 5000.0;
            c.delta_limit_multiplier = 2.0;
            c.auto_trade1_enabled = c.auto_trade2_enabled = true;
            c.reverse_stop1_enabled = c.reverse_stop2_enabled = true;
            configs.push_back(c);
        }
    }
    *app->trade_configs.lock() = std::move(configs);
    return app;
}

LoopCalls idle_calls() {
    LoopCalls c;
    c.place_pair_order = [](const Engine&, std::uint64_t, OrderDirection, double, bool, bool, double, bool) {};
    c.run_balancer = [](const Engine&, std::uint64_t) {};
    c.run_health_check = [](std::string, EngineStateHandle) {};
    c.add_isolated_margin = [](const Engine&, std::uint64_t, std::string, std::string, double, bool) {};
    c.send_blocked_notice = [](std::string, std::string) {};
    return c;
}

void BM_TabLoopPass(benchmark::State& state) {
    AppStateHandle app = trading_state(static_cast<std::size_t>(state.range(0)), 0);
    TabLoop loop(app, idle_calls());
    std::size_t actions = 0;
    for (auto _ : state) actions += loop.run_pass().size();
    if (actions != 0) state.SkipWithError("the benchmark's tabs were meant to trade nothing");
}
BENCHMARK(BM_TabLoopPass)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(tb::repetitions(9))
    ->ReportAggregatesOnly(true);

void BM_SnapshotBuildAndWrite(benchmark::State& state) {
    AppStateHandle app = trading_state(50, 50);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = full_state_to_json(build_full_state(*app));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    if (bytes == 0) state.SkipWithError("the snapshot text was empty");
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotBuildAndWrite)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(tb::repetitions(9))
    ->ReportAggregatesOnly(true);

// Building alone: the part that holds the engine lock.
void BM_SnapshotBuildOnly(benchmark::State& state) {
    AppStateHandle app = trading_state(50, 50);
    for (auto _ : state) benchmark::DoNotOptimize(build_full_state(*app).tabs.size());
}
BENCHMARK(BM_SnapshotBuildOnly)->Unit(benchmark::kMicrosecond)->Repetitions(tb::repetitions(9))->ReportAggregatesOnly(true);

std::vector<tb::Figure> figures() {
    std::vector<tb::Figure> out;
    for (const char* tabs : {"50", "100"})
        out.push_back({std::string("2. Tab-loop pass, ") + tabs + " tabs", {std::string("BM_TabLoopPass/") + tabs, "cpu"},
                       std::nullopt, tb::Bound::none, 0, "us", "CPU time, median per pass"});
    out.push_back({"2. Tab-loop pass, 200 tabs", {"BM_TabLoopPass/200", "cpu"}, std::nullopt, tb::Bound::at_most, 1000,
                   "us", "CPU time, median per pass"});
    // Linear at most: the pass over 200 tabs takes no more than four passes over 50.
    out.push_back({"2. Tab-loop pass, 200 tabs against 4 x 50 tabs",
                   {"BM_TabLoopPass/200", "cpu"},
                   tb::Measure{"BM_TabLoopPass/50", "cpu"},
                   tb::Bound::ratio_at_most,
                   1.0,
                   "us",
                   "reference: the 50-tab pass; ratio = t200 / (4 t50)",
                   [](double ours, double reference) { return ours / (4.0 * reference); }});
    out.push_back({"4. State snapshot build and JSON, 50 tabs x 15 venues x 50 levels",
                   {"BM_SnapshotBuildAndWrite", "cpu"},
                   std::nullopt,
                   tb::Bound::at_most,
                   2000,
                   "us",
                   "CPU time, median"});
    out.push_back({"4. State snapshot build alone (under the engine lock)", {"BM_SnapshotBuildOnly", "cpu"}, std::nullopt,
                   tb::Bound::none, 0, "us", ""});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    return tb::run_with_figures(argc, argv, figures());
}
