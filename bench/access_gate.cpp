// The access gate's cost per request, measured on its decision alone: an exempt path (string
// comparisons only), a local peer (one file-system query of the password file and the Host
// check), and a remote peer with a session cookie (the query, the cookie read and one table look-up
// under the sessions lock).
#include "access_gate.hpp"
#include "password.hpp"
#include "sessions.hpp"
#include "testkit/env.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace net = tolvek::net;

struct Gate {
    testkit::TempHome home;
    tolvek::AppStateHandle state = tolvek::make_app_state();
    std::string cookie;

    Gate() {
        net::ServerRequest setup;
        setup.method = "POST";
        setup.target = "/api/auth/setup";
        setup.peer_address = "127.0.0.1";
        setup.headers.add("Content-Type", "application/json");
        setup.body = R"({"password":"bench-password"})";
        tolvek::auth_setup(*state, setup);
        const std::string token = tolvek::generate_session_token();
        tolvek::add_session(*state, token);
        cookie = "theme=dark; tolvek_session=" + token;
        // A realistic table: other browsers' sessions beside this one.
        for (int i = 0; i < 50; ++i) tolvek::add_session(*state, tolvek::generate_session_token());
    }
};

net::ServerRequest request(const char* target, const char* peer) {
    net::ServerRequest r;
    r.method = "GET";
    r.target = target;
    r.path = target;
    r.peer_address = peer;
    r.headers.add("Host", "127.0.0.1:8080");
    r.headers.add("Accept", "text/html");
    return r;
}

void run(benchmark::State& state, const net::ServerRequest& r) {
    Gate gate;
    net::ServerRequest req = r;
    if (req.peer_address != "127.0.0.1") req.headers.add("Cookie", gate.cookie);
    for (auto _ : state) {
        auto answer = tolvek::access_gate(*gate.state, req);
        if (answer.has_value()) state.SkipWithError("the gate refused");
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GateExemptPath(benchmark::State& state) {
    run(state, request("/login.html", "203.0.113.9"));
}
BENCHMARK(BM_GateExemptPath);

void BM_GateLocalPeer(benchmark::State& state) {
    run(state, request("/manual.html", "127.0.0.1"));
}
BENCHMARK(BM_GateLocalPeer);

void BM_GateSession(benchmark::State& state) {
    run(state, request("/manual.html", "203.0.113.9"));
}
BENCHMARK(BM_GateSession);

}  // namespace

BENCHMARK_MAIN();
