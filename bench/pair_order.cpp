// The pair order pipeline's latency on loopback: the time from the place_pair_order call to each
// leg's order request arriving at its stand-in venue, for two pairs of market orders (a Binance
// USD-M leg with a BingX leg, both HMAC-signed, and a Binance USD-M leg with a Hyperliquid leg,
// whose order first reads the mid prices and the asset list and is then signed with secp256k1),
// with a configuration file of 50 tabs in the working folder as an installation has; the median
// and p99 of each leg and of the skew between them; beside it the cost of signing each leg's
// request alone, the order types' look-up beside a whole read of that file, the cost of one
// DeltaLim check for a tab whose two accounts hold 50 positions each, and the start time of a bare
// one-shot thread, which the kept order workers spare each execution.
#include "base/clock.hpp"
#include "binance_common/rest.hpp"
#include "bingx/rest.hpp"
#include "config/app_config.hpp"
#include "config/order_types_file.hpp"
#include "engine/orders/delta_lim.hpp"
#include "engine/orders/pair_orders.hpp"
#include "hyperliquid/order.hpp"
#include "hyperliquid/rest.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "support/figures.hpp"
#include "support/test_key.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string_view>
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

using tolvek::bench::kTestKey;
using tolvek::bench::kTestKeyAddress;

// Leg B of the benchmark: its venue, account, symbol, the stand-in's answers and the path of its
// order request (the last request an order sends there).
struct BingxLeg {
    static constexpr std::string_view kEndpoint = tolvek::kBingxRestEndpoint;
    static constexpr const char* kOrderPath = "/openApi/swap/v2/trade/order";
    static constexpr std::size_t kRequests = 1;
    static tolvek::AccountCredentials account() {
        return {"acc_b", "bingx", "B", {{"api_key", "kb"}, {"secret_key", "sb"}}};
    }
    static constexpr const char* kSymbol = "BTC-USDT";
    static void answer(testkit::FakeVenue& venue) {
        venue.on("POST", kOrderPath, Reply::json(R"({"code":0,"data":{"order":{"orderID":"1"}}})"));
    }
};

struct HyperliquidLeg {
    static constexpr std::string_view kEndpoint = tolvek::kHyperliquidApiEndpoint;
    static constexpr const char* kOrderPath = "/exchange";
    static constexpr std::size_t kRequests = 3;  // allMids, meta, then the order
    static tolvek::AccountCredentials account() {
        return {"acc_b",
                "hyperliquid",
                "B",
                {{"private_key", kTestKey}, {"wallet_address", kTestKeyAddress}}};
    }
    static constexpr const char* kSymbol = "BTC";
    static void answer(testkit::FakeVenue& venue) {
        venue.on("POST", "/info", [](const testkit::RecordedRequest& r) {
            if (r.body.find("allMids") != std::string::npos) return Reply::json(R"({"BTC":"65105","ETH":"3200"})");
            return Reply::json(R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4}]})");
        });
        venue.on("POST", kOrderPath,
                 Reply::json(R"({"status":"ok","response":{"type":"order","data":{"statuses":)"
                             R"([{"filled":{"totalSz":"0.1","avgPx":"65105","oid":77}}]}}})"));
    }
};

template <class LegB = BingxLeg>
void fill_tab(EngineState& s, TabState& t) {
    s.credentials.accounts["acc_a"] = {"acc_a", "binance_perp", "A", {{"api_key", "ka"}, {"secret_key", "sa"}}};
    s.credentials.accounts["acc_b"] = LegB::account();
    s.balances["acc_a"] = {{"USDT", 1e9, 1e9, 0}};
    s.balances["acc_b"] = {{"USDT", 1e9, 1e9, 0}};
    t.account_id_a = "acc_a";
    t.account_id_b = "acc_b";
    t.symbol_a = "BTCUSDT";
    t.symbol_b = LegB::kSymbol;
    t.size1 = t.size2 = 6500;
    t.qty_step_a = t.qty_step_b = 0.001;
    t.book_a.best_ask_price = 65000;
    t.book_a.best_bid_price = 64990;
    t.book_b.best_ask_price = 65110;
    t.book_b.best_bid_price = 65100;
    t.book_a.best_ask_size = t.book_a.best_bid_size = t.book_b.best_ask_size = t.book_b.best_bid_size = 10;
}

// 50 tabs and an order type for every venue, as a running installation keeps them; both legs
// of the benchmark stay market orders.
void write_config() {
    tolvek::AppConfig config;
    for (int i = 0; i < 50; ++i) {
        tolvek::TabConfig tab;
        tab.name = fmt::format("Tab {}", i + 1);
        tab.token = fmt::format("COIN{}", i);
        tab.account_id_a = "acc_a";
        tab.account_id_b = "acc_b";
        tab.symbol_a = fmt::format("COIN{}USDT", i);
        tab.symbol_b = fmt::format("COIN{}-USDT", i);
        tab.product_type_a = tab.product_type_b = "USDT-FUTURES";
        tab.size1 = tab.size2 = "5000";
        tab.threshold1 = tab.threshold2 = "0.3";
        tab.max_position_value = "50000";
        tab.exchange_type_a = "binance_perp";
        tab.exchange_type_b = "bingx";
        config.tabs.push_back(std::move(tab));
    }
    for (const char* venue : {"binance_perp", "bingx", "bybit", "okx", "bitget", "kucoin_perp", "hyperliquid", "grvt"})
        config.order_settings[fmt::format("{}:USDT-FUTURES", venue)] = "market";
    config.order_settings["bybit:USDT-FUTURES"] = "limit_ioc";
    if (auto saved = tolvek::save_config(config); !saved) std::abort();
    // Orders go out long after the file was written: the order types are kept only from a file
    // that was last changed over a second before.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

template <class LegB>
void BM_PairOrderLegArrival(benchmark::State& state) {
    testkit::TempWorkDir work;
    write_config();
    testkit::FakeVenue venue_a;
    testkit::FakeVenue venue_b;
    tolvek::net::endpoints::ScopedOverride usdm{tolvek::kBinanceUsdmRestEndpoint, venue_a.http_url()};
    tolvek::net::endpoints::ScopedOverride leg_b_base{LegB::kEndpoint, venue_b.http_url()};
    venue_a.on("POST", "/fapi/v1/order", Reply::json(R"({"orderId":12345})"));
    LegB::answer(venue_b);
    tolvek::Engine engine;  // no trade database: the record step is skipped
    {
        auto g = engine.state->lock();
        fill_tab<LegB>(*g, g->tabs.at(0));
    }
    std::vector<double> leg_a;
    std::vector<double> leg_b;
    std::vector<double> skew;
    // The leg's first and second request, where it sends more than the order.
    std::vector<double> leg_b_first;
    std::vector<double> leg_b_second;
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
        if (!venue_a.wait_for_requests(1) || !venue_b.wait_for_requests(LegB::kRequests)) {
            state.SkipWithError("a leg did not arrive");
            break;
        }
        const auto requests_b = venue_b.requests();
        if (requests_b.size() != LegB::kRequests || requests_b.back().path != LegB::kOrderPath) {
            state.SkipWithError("leg B sent other requests than expected");
            break;
        }
        const auto us_since = [&start](std::chrono::steady_clock::time_point t) {
            return std::chrono::duration<double, std::micro>(t - start).count();
        };
        const auto a = venue_a.requests().at(0).arrived;
        const auto b = requests_b.back().arrived;
        leg_a.push_back(us_since(a));
        leg_b.push_back(us_since(b));
        leg_b_first.push_back(us_since(requests_b.front().arrived));
        if (requests_b.size() > 2) leg_b_second.push_back(us_since(requests_b[1].arrived));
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
    state.counters["leg_b_first_median_us"] = percentile(leg_b_first, 0.5);
    if (!leg_b_second.empty()) state.counters["leg_b_second_median_us"] = percentile(leg_b_second, 0.5);
    state.counters["skew_median_us"] = percentile(skew, 0.5);
    state.counters["skew_p99_us"] = percentile(skew, 0.99);
    tolvek::net::shutdown_http_transfers();
}
BENCHMARK(BM_PairOrderLegArrival<BingxLeg>)
    ->Iterations(static_cast<benchmark::IterationCount>(tolvek::bench::sized(300, 20)))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PairOrderLegArrival<HyperliquidLeg>)
    ->Iterations(static_cast<benchmark::IterationCount>(tolvek::bench::sized(300, 20)))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The floor of one leg: a worker thread started ahead and woken by the decision, as an order
// worker is, signs the same Binance POST and writes it itself on a connection it keeps, with no
// transfer thread between (and no second leg).
void BM_BareWorkerLegArrival(benchmark::State& state) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    testkit::FakeVenue venue;
    venue.on("POST", "/fapi/v1/order", Reply::json(R"({"orderId":12345})"));
    asio::io_context context(1);
    asio::ip::tcp::socket socket(context);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), venue.port()));
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t asked = 0;
    std::uint64_t answered = 0;
    bool failed = false;
    bool done = false;
    std::thread worker([&] {
        boost::beast::flat_buffer buffer;
        std::unique_lock lock(mutex);
        for (std::uint64_t served = 0;;) {
            wake.wait(lock, [&] { return done || asked > served; });
            if (done) return;
            ++served;
            lock.unlock();
            auto signed_post = tolvek::build_binance_signed_post(
                venue.http_url(), "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.1",
                std::to_string(tolvek::now_ms()), "ka", "sa");
            bool ok = signed_post.has_value();
            if (ok) {
                http::request<http::string_body> req{http::verb::post, "/fapi/v1/order", 11};
                req.set(http::field::host, "127.0.0.1:" + std::to_string(venue.port()));
                for (const auto& [name, value] : signed_post->headers) req.set(name, value);
                req.body() = signed_post->body.value_or(std::string());
                req.prepare_payload();
                boost::system::error_code ec;
                http::write(socket, req, ec);
                http::response<http::string_body> res;
                if (!ec) http::read(socket, buffer, res, ec);
                ok = !ec && res.result_int() == 200;
            }
            lock.lock();
            failed = failed || !ok;
            ++answered;
            wake.notify_all();
        }
    });
    std::vector<double> arrivals;
    for (auto _ : state) {
        venue.clear_requests();
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex);
            ++asked;
        }
        wake.notify_all();
        if (!venue.wait_for_requests(1)) {
            state.SkipWithError("the order did not arrive");
            break;
        }
        arrivals.push_back(
            std::chrono::duration<double, std::micro>(venue.requests().at(0).arrived - start).count());
        state.PauseTiming();
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return answered == asked; });
        }
        // The same pause between orders as the pipeline's benchmark has.
        std::this_thread::sleep_for(100us);
        state.ResumeTiming();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
        if (failed) state.SkipWithError("an order failed");
    }
    wake.notify_all();
    worker.join();
    state.counters["leg_median_us"] = percentile(arrivals, 0.5);
    state.counters["leg_p99_us"] = percentile(arrivals, 0.99);
}
BENCHMARK(BM_BareWorkerLegArrival)
    ->Iterations(static_cast<benchmark::IterationCount>(tolvek::bench::sized(300, 20)))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The floor of the skew: two signed order requests, built first, written back to back by one
// thread on two kept connections to the two stand-ins; the difference of their arrivals.
void BM_BareBackToBackSkew(benchmark::State& state) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    testkit::FakeVenue venue_a;
    testkit::FakeVenue venue_b;
    venue_a.on("POST", "/fapi/v1/order", Reply::json(R"({"orderId":12345})"));
    venue_b.on("POST", "/openApi/swap/v2/trade/order", Reply::json(R"({"code":0,"data":{"order":{"orderID":"1"}}})"));
    asio::io_context context(1);
    const auto connect = [&](const testkit::FakeVenue& venue) {
        asio::ip::tcp::socket socket(context);
        socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), venue.port()));
        socket.set_option(asio::ip::tcp::no_delay(true));
        return socket;
    };
    auto socket_a = connect(venue_a);
    auto socket_b = connect(venue_b);
    const auto order = [](const testkit::FakeVenue& venue, const char* target) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(venue.port()));
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        req.body() = "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.1&timestamp=1700000000000&signature=00";
        req.prepare_payload();
        return req;
    };
    const auto req_a = order(venue_a, "/fapi/v1/order");
    const auto req_b = order(venue_b, "/openApi/swap/v2/trade/order");
    boost::beast::flat_buffer buffer_a;
    boost::beast::flat_buffer buffer_b;
    std::vector<double> skew;
    for (auto _ : state) {
        venue_a.clear_requests();
        venue_b.clear_requests();
        http::write(socket_a, req_a);
        http::write(socket_b, req_b);
        if (!venue_a.wait_for_requests(1) || !venue_b.wait_for_requests(1)) {
            state.SkipWithError("an order did not arrive");
            break;
        }
        skew.push_back(std::abs(std::chrono::duration<double, std::micro>(venue_a.requests().at(0).arrived -
                                                                           venue_b.requests().at(0).arrived)
                                    .count()));
        state.PauseTiming();
        http::response<http::string_body> res_a;
        http::response<http::string_body> res_b;
        http::read(socket_a, buffer_a, res_a);
        http::read(socket_b, buffer_b, res_b);
        std::this_thread::sleep_for(100us);
        state.ResumeTiming();
    }
    state.counters["skew_median_us"] = percentile(skew, 0.5);
    state.counters["skew_p99_us"] = percentile(skew, 0.99);
}
BENCHMARK(BM_BareBackToBackSkew)
    ->Iterations(static_cast<benchmark::IterationCount>(tolvek::bench::sized(300, 20)))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Each leg's request built and signed alone, without sending: the part of a leg's time that is
// signing.
void BM_SignBinanceOrder(benchmark::State& state) {
    for (auto _ : state) {
        auto request = tolvek::build_binance_signed_post(
            "http://127.0.0.1:1", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.1",
            std::to_string(tolvek::now_ms()), "ka", "sa");
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_SignBinanceOrder)->Unit(benchmark::kMicrosecond);

void BM_SignBingxOrder(benchmark::State& state) {
    const tolvek::QueryParams params = {{"symbol", "BTC-USDT"}, {"side", "SELL"},       {"positionSide", "BOTH"},
                                        {"type", "MARKET"},     {"quantity", "0.1"}, {"reduceOnly", "false"}};
    for (auto _ : state) {
        auto request = tolvek::build_bingx_signed_request(tolvek::net::HttpMethod::Post, "http://127.0.0.1:1",
                                                          "/openApi/swap/v2/trade/order", params, "kb", "sb");
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_SignBingxOrder)->Unit(benchmark::kMicrosecond);

// The Hyperliquid leg's order built and signed from its set-up (the price and size texts, the
// action, its hash, the signature and the signature's self-check), as the leg does once the mid
// prices and the asset list are in.
void BM_SignHyperliquidOrder(benchmark::State& state) {
    tolvek::HyperliquidOrderInput input;
    input.coin = "BTC";
    input.order_type = "market";
    input.is_buy = false;
    input.quantity = 0.0998;
    input.private_key = kTestKey;
    input.wallet_address = kTestKeyAddress;
    tolvek::HyperliquidOrderSetup setup;
    setup.asset = tolvek::HyperliquidAssetSetup{0, 5, "BTC"};
    setup.mid = 65105;
    std::uint64_t nonce = 1'700'000'000'000;
    for (auto _ : state) {
        auto request = tolvek::prepare_hyperliquid_order(input, setup, nonce++);
        if (!request) {
            state.SkipWithError(request.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_SignHyperliquidOrder)->Unit(benchmark::kMicrosecond);

// The read of the configuration file above, which an order does once for both legs.
void BM_LoadConfig(benchmark::State& state) {
    testkit::TempWorkDir work;
    write_config();
    for (auto _ : state) {
        auto config = tolvek::load_config();
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

// What an order does instead: the order types, kept while the file stays as it was.
void BM_LoadOrderSettings(benchmark::State& state) {
    testkit::TempWorkDir work;
    write_config();
    for (auto _ : state) {
        auto settings = tolvek::load_order_settings();
        benchmark::DoNotOptimize(settings);
    }
}
BENCHMARK(BM_LoadOrderSettings)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_OneShotThreadStart)
    ->Iterations(static_cast<benchmark::IterationCount>(tolvek::bench::sized(300, 5)))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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

namespace tb = tolvek::bench;

// The rows of one pair, named after `prefix`: each leg's median against 200 us plus the slower leg's
// signing (`signing`, measured in the same run), each leg's p99 against 1 ms, the skew's median
// against 50 us, and one kept connection per stand-in over the run.
void add_pair_figures(std::vector<tb::Figure>& figures, const std::string& prefix, const std::string& benchmark,
                      const std::string& leg_b, const std::vector<tb::Measure>& signing,
                      const std::string& leg_b_note, const std::string& skew_note) {
    const auto arrival = [&](const char* counter) { return tb::Measure{benchmark, counter}; };
    const tb::Measure bare_leg{"BM_BareWorkerLegArrival", "leg_median_us"};
    const std::string plus_signing = "target 200 us plus the slower leg's signing";
    const auto name = [&](const std::string& text) { return "3. " + prefix + text; };
    std::vector<tb::Figure> rows = {
        {name("Decision to leg A (Binance USD-M) on the wire, median"), arrival("leg_a_median_us"), bare_leg,
         tb::Bound::at_most, 200, "us",
         leg_b + " leg beside it; " + plus_signing +
             "; reference: a bare worker woken by the decision signs and writes the same POST on its own kept "
             "connection",
         {}, signing},
        {name("Decision to leg A on the wire, p99, against the bare worker"), arrival("leg_a_p99_us"),
         tb::Measure{"BM_BareWorkerLegArrival", "leg_p99_us"}, tb::Bound::none, 0, "us", "context"},
        {name("Decision to leg B (" + leg_b + ") on the wire, median"), arrival("leg_b_median_us"), std::nullopt,
         tb::Bound::at_most, 200, "us", leg_b_note.empty() ? plus_signing : plus_signing + "; " + leg_b_note, {},
         signing},
        {name("Decision to leg A on the wire, p99"), arrival("leg_a_p99_us"), std::nullopt, tb::Bound::at_most, 1000,
         "us", ""},
        {name("Decision to leg B on the wire, p99"), arrival("leg_b_p99_us"), std::nullopt, tb::Bound::at_most, 1000,
         "us", ""},
        {name("Skew between the legs' arrivals, median"), arrival("skew_median_us"),
         tb::Measure{"BM_BareBackToBackSkew", "skew_median_us"}, tb::Bound::at_most, 50, "us", skew_note},
        {name("Skew between the legs' arrivals, p99"), arrival("skew_p99_us"), std::nullopt, tb::Bound::none, 0, "us",
         "context"},
        {name("Connections the Binance stand-in accepted over the run"), arrival("connections_a"), std::nullopt,
         tb::Bound::at_most, 1, "", "each venue's connection is kept and reused"},
        {name("Connections the " + leg_b + " stand-in accepted over the run"), arrival("connections_b"),
         std::nullopt, tb::Bound::at_most, 1, "", ""},
    };
    figures.insert(figures.end(), rows.begin(), rows.end());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<tb::Figure> figures;
    const tb::Measure sign_binance{"BM_SignBinanceOrder", ""};
    const tb::Measure sign_bingx{"BM_SignBingxOrder", ""};
    const tb::Measure sign_hyperliquid{"BM_SignHyperliquidOrder", ""};
    const std::string two_writes = "reference: two requests written back to back by one thread on two kept connections";
    add_pair_figures(figures, "", "BM_PairOrderLegArrival<BingxLeg>", "BingX", {sign_binance, sign_bingx}, "",
                     two_writes);
    const std::string with_hyperliquid = "With a Hyperliquid leg: ";
    const std::string hl_benchmark = "BM_PairOrderLegArrival<HyperliquidLeg>";
    add_pair_figures(figures, with_hyperliquid, hl_benchmark, "Hyperliquid", {sign_binance, sign_hyperliquid},
                     "the order follows two answered reads (allMids, meta)",
                     two_writes + "; the Hyperliquid order leaves after its two reads");
    const std::vector<tb::Figure> context = {
        {"3. " + with_hyperliquid + "its first read (allMids) on the wire, median",
         {hl_benchmark, "leg_b_first_median_us"}, std::nullopt, tb::Bound::none, 0, "us", "context"},
        {"3. " + with_hyperliquid + "its second read (meta) on the wire, median",
         {hl_benchmark, "leg_b_second_median_us"}, std::nullopt, tb::Bound::none, 0, "us",
         "context: sent when the allMids answer is in"},
        {"3. Signing of leg A's request alone", sign_binance, std::nullopt, tb::Bound::none, 0, "us", "context"},
        {"3. Signing of leg B's request alone", sign_bingx, std::nullopt, tb::Bound::none, 0, "us", "context"},
        {"3. Signing of the Hyperliquid leg's order alone", sign_hyperliquid, std::nullopt, tb::Bound::none, 0, "us",
         "context: price and size texts, action, hash, signature and its self-check"},
        {"3. Order types of the configuration file (50 tabs), once per order", {"BM_LoadOrderSettings", ""},
         tb::Measure{"BM_LoadConfig", ""}, tb::Bound::none, 0, "us",
         "context: kept while the file stays as it was; reference: a whole read of the file"},
        {"3. Start of a new one-shot thread, median", {"BM_OneShotThreadStart", "start_median_us"}, std::nullopt,
         tb::Bound::none, 0, "us", "context: what the kept order workers spare each order"},
    };
    figures.insert(figures.end(), context.begin(), context.end());
    return tb::run_with_figures(argc, argv, std::move(figures));
}
