// The server's request path on loopback: GET /api/version and GET of an embedded page through the
// real router and HTTP server core, over one kept-alive connection. items_per_second is requests
// per second of wall time; the median of the repetitions is the median latency per request.
#include "app_state.hpp"
#include "http/routes.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace net = tolvek::net;

struct ServedRouter {
    net::Runtime runtime{2};
    std::shared_ptr<tolvek::Router> router =
        std::make_shared<tolvek::Router>(tolvek::build_router(tolvek::make_app_state()));
    net::HttpServer server{runtime.context(), net::HttpServerOptions{}};
    std::uint16_t port = 0;

    ServedRouter() {
        server.set_handler([r = router](net::ServerRequest req) { return r->dispatch(std::move(req)); });
        port = server.start().value_or(0);
    }
    ~ServedRouter() {
        server.stop();
        runtime.stop();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

void run_gets(benchmark::State& state, const char* path) {
    ServedRouter served;
    net::HttpClient client;
    const auto request = net::HttpRequest::get(served.url(path));
    for (auto _ : state) {
        auto res = client.send_blocking(request);
        if (!res || res->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
    net::shutdown_http_transfers();
}

void BM_GetVersion(benchmark::State& state) {
    run_gets(state, "/api/version");
}
BENCHMARK(BM_GetVersion)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetEmbeddedPage(benchmark::State& state) {
    run_gets(state, "/manual-usage.html");
}
BENCHMARK(BM_GetEmbeddedPage)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
