// Loopback round trips through the platform layer: one HTTP request/answer over a kept-alive
// connection, and one WebSocket text echo. Reported per iteration (Google Benchmark's mean and the
// median of repetitions).
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;

void BM_HttpRoundTrip(benchmark::State& state) {
    testkit::FakeVenue venue;
    venue.on("GET", "/ping", testkit::Reply::json(R"({"ok":true})"));
    net::HttpClient client;
    const auto request = net::HttpRequest::get(venue.url("/ping"));
    for (auto _ : state) {
        auto res = client.send_blocking(request);
        if (!res || res->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(res);
    }
    net::shutdown_http_transfers();
}
BENCHMARK(BM_HttpRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HttpRoundTripCoroutine(benchmark::State& state) {
    testkit::FakeVenue venue;
    venue.on("GET", "/ping", testkit::Reply::json(R"({"ok":true})"));
    net::HttpClient client;
    const std::string url = venue.url("/ping");
    net::run_local([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto res = co_await client.get(url);
            if (!res) state.SkipWithError("request failed");
        }
    }());
    net::shutdown_http_transfers();
}
BENCHMARK(BM_HttpRoundTripCoroutine)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WsEchoRoundTrip(benchmark::State& state) {
    testkit::FakeVenue venue;
    venue.on_ws_text("/echo", [](const std::string& t) { return std::vector<std::string>{t}; });
    const std::string url = venue.ws_url() + "/echo";
    net::run_local([&]() -> asio::awaitable<void> {
        auto conn = co_await net::ws_connect(url);
        if (!conn) {
            state.SkipWithError(conn.error().message.c_str());
            co_return;
        }
        auto& c = **conn;
        const std::string payload = R"({"topic":"tickers.BTCUSDT","data":{"markPrice":"65000.1"}})";
        for (auto _ : state) {
            std::string copy = payload;
            co_await c.send_text(std::move(copy));
            auto frame = co_await c.next();
            if (!frame || !*frame) state.SkipWithError("echo failed");
        }
    }());
}
BENCHMARK(BM_WsEchoRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
