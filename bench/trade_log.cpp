// GET /api/trades?limit=100000 on a trades.db of 100,000 rows, through the route table: the whole
// answer (page read, count, sums, JSON), and beside it the page read alone, which is the time the
// trade database's lock is held for the largest read (recent_trades holds it for its whole run).
#include "app_state.hpp"
#include "http/routes.hpp"
#include "net/async.hpp"
#include "support/figures.hpp"
#include "testkit/env.hpp"
#include "trade_db/trade_db.hpp"

#include <benchmark/benchmark.h>

namespace {

// Trades in the log (a few in the test run's smoke).
const int kRows = static_cast<int>(tolvek::bench::sized(100'000, 2'000));

struct Fixture {
    testkit::TempWorkDir work;
    std::shared_ptr<tolvek::TradeDb> db;
    tolvek::AppStateHandle state;
    std::unique_ptr<tolvek::Router> router;

    Fixture() {
        auto opened = tolvek::TradeDb::open(work.path() / "trades.db");
        if (!opened) throw std::runtime_error(opened.error());
        db = std::make_shared<tolvek::TradeDb>(std::move(*opened));
        tolvek::TradeRecord t;
        t.tab_name = "bench";
        t.exchange_a = "bybit";
        t.exchange_b = "okx";
        t.symbol_a = "ETHUSDT";
        t.symbol_b = "ETH-USDT-SWAP";
        t.direction = "a_buy_b_sell";
        t.fee_currency_a = "USDT";
        t.error = "";
        for (int i = 0; i < kRows; ++i) {
            t.timestamp_ms = 1'700'000'000'000 + i;
            t.order_size = 0.01 * i;
            t.fill_price_a = 3000.0 + i * 0.25;
            t.pnl_usdt = 0.001 * i;
            if (!db->insert_trade(t)) throw std::runtime_error("insert failed");
        }
        tolvek::AppStateParts parts;
        parts.engine.trade_db = db;
        state = tolvek::make_app_state(std::move(parts));
        router = std::make_unique<tolvek::Router>(tolvek::build_router(state));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TradeLogAnswer100k(benchmark::State& state) {
    Fixture& f = fixture();
    tolvek::net::ServerRequest request;
    request.method = "GET";
    request.target = "/api/trades?limit=100000";
    request.path = "/api/trades";
    request.query = "limit=100000";
    request.peer_address = "127.0.0.1";
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = tolvek::net::run_local(f.router->dispatch(request));
        if (reply.status != 200) state.SkipWithError("request failed");
        bytes = reply.body.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TradeLogAnswer100k)->Unit(benchmark::kMillisecond)->Repetitions(tolvek::bench::repetitions(3))->ReportAggregatesOnly(true);

void BM_TradeLogPageReadUnderLock100k(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto page = f.db->recent_trades(kRows, 0);
        if (!page || page->size() != static_cast<std::size_t>(kRows)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_TradeLogPageReadUnderLock100k)->Unit(benchmark::kMillisecond)->Repetitions(tolvek::bench::repetitions(3))->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
