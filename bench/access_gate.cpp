// The access gate's cost per request, measured on its decision alone: an exempt path (string
// comparisons only), a local peer (one file-system query of the password file and the Host
// check), and a remote peer with a session cookie (the query, the cookie read and one table look-up
// under the sessions lock). Beside it, what one login's password check costs: the slow digest of
// the password file's form (PBKDF2-HMAC-SHA256 at the iterations new files get) against the single
// SHA-256 of the earlier form.
#include "http/access_gate.hpp"
#include "http/password.hpp"
#include "http/sessions.hpp"
#include "testkit/env.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace net = tolvek::net;

struct Gate {
    testkit::TempHome home;
    // The set-up's digest is no part of what is measured here.
    tolvek::ScopedPasswordIterations cheap{1000};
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

// verify_password on a file of the given text, as a login's check runs it on a worker thread.
void verify(benchmark::State& state, const std::string& file_text) {
    testkit::TempHome home;
    std::filesystem::create_directories(tolvek::password_path().parent_path());
    testkit::write_file(tolvek::password_path(), file_text);
    for (auto _ : state) {
        if (!tolvek::verify_password("bench-password")) state.SkipWithError("the password did not verify");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PasswordCheckPbkdf2(benchmark::State& state) {
    state.counters["iterations"] = tolvek::kPasswordIterations;
    verify(state, tolvek::password_file_text("bench-password"));
}
BENCHMARK(BM_PasswordCheckPbkdf2)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_PasswordCheckEarlierForm(benchmark::State& state) {
    const std::string salt = tolvek::random_alphanumeric(tolvek::kSaltLength);
    verify(state, salt + ":" + tolvek::hash_password("bench-password", salt));
}
BENCHMARK(BM_PasswordCheckEarlierForm);

}  // namespace

BENCHMARK_MAIN();
