// The pair order pipeline's latency on loopback: the time from the place_pair_order call to each
// leg's request arriving at its stand-in venue (a Binance USD-M leg and a BingX leg, both market
// orders), with the median and p99 of each leg and of the skew between them; and the cost of one
// DeltaLim check for a tab whose two accounts hold 50 positions each, beside the start time of a
// bare one-shot thread, which the kept order workers spare each execution.
#include "base/clock.hpp"
#include "binance_common/rest.hpp"
#include "bingx/rest.hpp"
#include "engine/delta_lim.hpp"
#include "engine/pair_orders.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using tolvek::EngineState;
using tolvek::TabState;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void fill_tab(EngineState& s, TabState& t) {
    s.credentials.accounts["acc_a"] = {"acc_a", "binance_perp", "A", {{"api_key", "ka"}, {"secret_key", "sa"}}};
    s.credentials.accounts["acc_b"] = {"acc_b", "bingx", "B", {{"api_key", "kb"}, {"secret_key", "sb"}}};
    s.balances["acc_a"] = {{"USDT", 1e9, 1e9, 0}};
    s.balances["acc_b"] = {{"USDT", 1e9, 1e9, 0}};
    t.account_id_a = "acc_a";
    t.account_id_b = "acc_b";
    t.symbol_a = "BTCUSDT";
    t.symbol_b = "BTC-USDT";
    t.size1 = t.size2 = 6500;
    t.qty_step_a = t.qty_step_b = 0.001;
    t.book_a.best_ask_price = 65000;
    t.book_a.best_bid_price = 64990;
    t.book_b.best_ask_price = 65110;
    t.book_b.best_bid_price = 65100;
    t.book_a.best_ask_size = t.book_a.best_bid_size = t.book_b.best_ask_size = t.book_b.best_bid_size = 10;
}

void BM_PairOrderLegArrival(benchmark::State& state) {
    testkit::TempWorkDir work;  // no configuration file: market orders
    testkit::FakeVenue venue_a;
    testkit::FakeVenue venue_b;
    tolvek::net::endpoints::ScopedOverride usdm{tolvek::kBinanceUsdmRestEndpoint, venue_a.http_url()};
    tolvek::net::endpoints::ScopedOverride bingx{tolvek::kBingxRestEndpoint, venue_b.http_url()};
    venue_a.on("POST", "/fapi/v1/order", Reply::json(R"({"orderId":12345})"));
    venue_b.on("POST", "/openApi/swap/v2/trade/order", Reply::json(R"({"code":0,"data":{"order":{"orderID":"1"}}})"));
    tolvek::Engine engine;  // no trade database: the record step is skipped
    {
        auto g = engine.state->lock();
        fill_tab(*g, g->tabs.at(0));
    }
    std::vector<double> leg_a;
    std::vector<double> leg_b;
    std::vector<double> skew;
    for (auto _ : state) {
        {
            auto g = engine.state->lock();
            TabState& t = g->tabs.at(0);
            t.book_a.updated_ms = t.book_b.updated_ms = tolvek::now_ms();
        }
        venue_a.clear_requests();
        venue_b.clear_requests();
        const auto start = std::chrono::steady_clock::now();
        tolvek::place_pair_order(engine, 1, tolvek::OrderDirection::a_long_b_short, 0, false, false, 0, false);
        if (!venue_a.wait_for_requests(1) || !venue_b.wait_for_requests(1)) {
            state.SkipWithError("a leg did not arrive");
            break;
        }
        const auto a = venue_a.requests().at(0).arrived;
        const auto b = venue_b.requests().at(0).arrived;
        leg_a.push_back(std::chrono::duration<double, std::micro>(a - start).count());
        leg_b.push_back(std::chrono::duration<double, std::micro>(b - start).count());
        skew.push_back(std::abs(std::chrono::duration<double, std::micro>(a - b).count()));
        state.PauseTiming();
        while (engine.state->lock()->tabs.at(0).is_placing) std::this_thread::sleep_for(100us);
        state.ResumeTiming();
    }
    state.counters["connections_a"] = static_cast<double>(venue_a.connections());
    state.counters["connections_b"] = static_cast<double>(venue_b.connections());
    state.counters["leg_a_median_us"] = percentile(leg_a, 0.5);
    state.counters["leg_a_p99_us"] = percentile(leg_a, 0.99);
    state.counters["leg_b_median_us"] = percentile(leg_b, 0.5);
    state.counters["leg_b_p99_us"] = percentile(leg_b, 0.99);
    state.counters["skew_median_us"] = percentile(skew, 0.5);
    state.counters["skew_p99_us"] = percentile(skew, 0.99);
    tolvek::net::shutdown_http_transfers();
}
BENCHMARK(BM_PairOrderLegArrival)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The share of the leg times above that the new execution thread itself costs: from creating a
// one-shot thread (as the pipeline does, after a pause like the gap between orders) to its body
// running.
void BM_OneShotThreadStart(benchmark::State& state) {
    std::vector<double> starts;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(1ms);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point ran;
        std::thread thread = tolvek::net::spawn_oneshot_thread(
            [&ran](boost::asio::io_context&) { ran = std::chrono::steady_clock::now(); });
        thread.join();
        starts.push_back(std::chrono::duration<double, std::micro>(ran - start).count());
    }
    state.counters["start_median_us"] = percentile(starts, 0.5);
    state.counters["start_p99_us"] = percentile(starts, 0.99);
}
BENCHMARK(BM_OneShotThreadStart)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DeltaLimCheck(benchmark::State& state) {
    EngineState s;
    TabState& t = s.tabs.at(0);
    fill_tab(s, t);
    for (int i = 0; i < 50; ++i) {
        const std::string symbol = i == 49 ? std::string("BTCUSDT") : fmt::format("COIN{}USDT", i);
        s.positions["acc_a"].push_back({symbol, "long", "crossed", 1.0, 1, 0, 0, 5, 0, 0});
        const std::string symbol_b = i == 49 ? std::string("BTC-USDT") : fmt::format("COIN{}-USDT", i);
        s.positions["acc_b"].push_back({symbol_b, "short", "crossed", 0.5, 1, 0, 0, 5, 0, 0});
    }
    for (auto _ : state) {
        auto reason = tolvek::tab_delta_limit_reason(s, t, 3.0);
        benchmark::DoNotOptimize(reason);
    }
}
BENCHMARK(BM_DeltaLimCheck)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
