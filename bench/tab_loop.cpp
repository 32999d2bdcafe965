// The tab loop's own cost: one whole pass (configuration sync, the decisions over every tab under
// the engine lock, the mark-price edges and the pass bookkeeping) over 50 and 200 tabs that trade
// nothing, and building plus writing the state snapshot of 50 tabs with 50 depth levels per leg,
// the work of every pass that a page listens to.
#include "loop/tab_loop.hpp"
#include "base/clock.hpp"
#include "loop/state_snapshot.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tolvek;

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

// Tabs with accounts, positions and balances, switches on and thresholds out of reach.
AppStateHandle trading_state(std::size_t tabs, std::size_t depth) {
    AppStateHandle app = make_app_state();
    std::vector<TabTradeConfig> configs;
    {
        auto s = app->engine.state->lock();
        s->tabs.clear();
        for (std::size_t i = 0; i < tabs; ++i) {
            const std::string a = "acc-a" + std::to_string(i);
            const std::string b = "acc-b" + std::to_string(i);
            s->credentials.put_account(AccountCredentials{a, "bybit", a, {}});
            s->credentials.put_account(AccountCredentials{b, "kucoin_perp", b, {}});
            TabState t;
            t.id = i + 1;
            t.account_id_a = a;
            t.account_id_b = b;
            t.symbol_a = "BTCUSDT";
            t.symbol_b = "XBTUSDTM";
            t.book_a = leg(60000.0, depth);
            t.book_b = leg(60010.0, depth);
            t.size1 = t.size2 = 100.0;
            t.threshold1 = t.threshold2 = 50.0;
            t.reverse_stop1_threshold = t.reverse_stop2_threshold = -50.0;
            t.min_order_qty_a = t.min_order_qty_b = 0.001;
            for (int h = 0; h < 20; ++h) set_status(t, "status " + std::to_string(h));
            s->positions[a] = {PositionEntry{"BTCUSDT", "long", "crossed", 0.01, 60000.0, 0.0, 0.0, 5.0, 1000.0, 0}};
            s->positions[b] = {PositionEntry{"XBTUSDTM", "short", "crossed", 0.01, 60000.0, 0.0, 0.0, 5.0, 1e6, 0}};
            s->balances[a] = {BalanceEntry{"USDT", 1000.0, 900.0, 0.0}};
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
    state.counters["tabs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TabLoopPass)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_SnapshotBuildAndWrite(benchmark::State& state) {
    AppStateHandle app = trading_state(50, 50);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = full_state_to_json(build_full_state(*app));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotBuildAndWrite)->Unit(benchmark::kMicrosecond);

// Building alone: the part that holds the engine lock.
void BM_SnapshotBuildOnly(benchmark::State& state) {
    AppStateHandle app = trading_state(50, 50);
    for (auto _ : state) benchmark::DoNotOptimize(build_full_state(*app).tabs.size());
}
BENCHMARK(BM_SnapshotBuildOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
