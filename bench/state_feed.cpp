// The live state on loopback, with the server wired as the start-up wires it: GET /api/state with 50
// tabs (20 depth levels a side) over one kept-alive connection, and one snapshot of those 50 tabs
// broadcast to 10 open /ws/state feeds until every browser has read it. items_per_second is
// requests (snapshots delivered to all ten) per second of wall time; the median of the repetitions
// is the median latency.
#include "api/state_feed.hpp"
#include "app_state.hpp"
#include "http/password.hpp"
#include "http/routes.hpp"
#include "loop/state_records.hpp"
#include "loop/state_snapshot.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace net = tolvek::net;
using namespace std::chrono_literals;

constexpr int kTabs = 50;
constexpr int kDepth = 20;
constexpr int kFeeds = 10;

tolvek::AppStateHandle state_with_tabs() {
    auto app = tolvek::make_app_state();
    auto s = app->engine.state->lock();
    s->tabs.clear();
    for (int i = 0; i < kTabs; ++i) {
        tolvek::TabState tab;
        tab.id = static_cast<std::uint64_t>(i + 1);
        for (tolvek::LegBook* book : {&tab.book_a, &tab.book_b}) {
            book->best_bid_price = 100.0 + i;
            book->best_ask_price = 100.5 + i;
            for (int d = 0; d < kDepth; ++d) {
                book->depth_bids.push_back({100.0 + i - d * 0.1, 1.5 + d});
                book->depth_asks.push_back({100.5 + i + d * 0.1, 2.5 + d});
            }
        }
        s->tabs.push_back(std::move(tab));
    }
    return app;
}

// A temp HOME with a UI password: the feed's upgrade meets the access gate, which lets the
// loopback peer through once a password is set.
struct PasswordHome {
    testkit::TempHome home;
    PasswordHome() {
        std::filesystem::create_directories(home.path() / ".tolvek");
        const std::string salt = tolvek::random_alphanumeric(tolvek::kSaltLength);
        testkit::write_file(home.path() / ".tolvek" / "password.hash",
                            salt + ":" + tolvek::hash_password("bench-password", salt));
    }
};

struct ServedState {
    PasswordHome password_home;
    net::Runtime runtime{2};
    tolvek::AppStateHandle state = state_with_tabs();
    std::shared_ptr<tolvek::Router> router = std::make_shared<tolvek::Router>(tolvek::build_router(state));
    net::HttpServer server{runtime.context(), net::HttpServerOptions{}};
    std::uint16_t port = 0;

    ServedState() {
        server.set_handler([r = router](net::ServerRequest req) { return r->dispatch(std::move(req)); });
        server.set_ws_handler(tolvek::state_feed_handler(state), tolvek::state_feed_filter(state));
        port = server.start().value_or(0);
    }
    ~ServedState() {
        server.stop();
        runtime.stop();
    }
    std::string url(const char* scheme, const char* path) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    }
};

void BM_GetState50Tabs(benchmark::State& state) {
    ServedState served;
    net::HttpClient client;
    const auto request = net::HttpRequest::get(served.url("http", "/api/state"));
    for (auto _ : state) {
        auto res = client.send_blocking(request);
        if (!res || res->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
    net::shutdown_http_transfers();
}
BENCHMARK(BM_GetState50Tabs)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Ten browsers reading frames and counting them.
struct Browsers {
    std::mutex mutex;
    std::condition_variable read;
    int frames = 0;
    int connected = 0;
    bool failed = false;

    net::awaitable<void> browse(std::string url) {
        auto c = co_await net::ws_connect(url);
        if (!c) {
            std::lock_guard lock(mutex);
            failed = true;
            read.notify_all();
            co_return;
        }
        for (;;) {
            auto frame = co_await (*c)->next();
            if (!frame || !*frame) co_return;
            std::lock_guard lock(mutex);
            ++frames;
            read.notify_all();
        }
    }
    bool wait_frames(int n) {
        std::unique_lock lock(mutex);
        return read.wait_for(lock, 10s, [&] { return failed || frames >= n; }) && !failed;
    }
};

void BM_SnapshotTo10Feeds(benchmark::State& state) {
    ServedState served;
    Browsers browsers;  // outlives the clients' runtime, whose coroutines point at it
    net::Runtime clients{2};
    for (int i = 0; i < kFeeds; ++i)
        boost::asio::co_spawn(boost::asio::make_strand(clients.context()),
                              browsers.browse(served.url("ws", "/ws/state")), boost::asio::detached);
    // Every feed has sent its first snapshot and subscribed.
    if (!browsers.wait_frames(kFeeds)) state.SkipWithError("feeds did not open");
    while (served.state->state_tx.receiver_count() < static_cast<std::size_t>(kFeeds)) std::this_thread::yield();
    int expected = kFeeds;
    for (auto _ : state) {
        served.state->state_tx.send(tolvek::full_state_to_json(tolvek::build_full_state(*served.state)));
        expected += kFeeds;
        if (!browsers.wait_frames(expected)) state.SkipWithError("a snapshot was not delivered");
    }
    state.SetItemsProcessed(state.iterations());
    served.server.stop();
    clients.stop();
}
BENCHMARK(BM_SnapshotTo10Feeds)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
