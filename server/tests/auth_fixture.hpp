// The in-process set-up of the gate, login and password tests: a temp HOME and working folder, a
// fresh application state, the route table behind the gate, and requests from a chosen peer.
#pragma once

#include "http/access_gate.hpp"
#include "http/password.hpp"
#include "http/routes.hpp"
#include "http/sessions.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace server_test {

// f(0) .. f(n - 1), each on a thread of its own, all released at once; returns when all ended.
template <class F>
void run_together(int n, F f) {
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            f(i);
        });
    for (auto& t : threads) t.join();
}

struct AuthTest : testing::Test {
    // Password files of these tests take a thousand rounds, not the half second of the real count.
    tolvek::ScopedPasswordIterations cheap_files{1000};
    testkit::TempHome home;
    testkit::TempWorkDir work;
    tolvek::AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state, tolvek::make_access_gate(state));

    ~AuthTest() override { tolvek::login_clock::clear(); }

    std::filesystem::path password_file() const { return home.path() / ".tolvek" / "password.hash"; }

    // Sets the password through the set-up endpoint, from the loopback peer.
    void set_password(const std::string& password) {
        const auto r = tolvek::auth_setup(
            *state, json_request("POST", "/api/auth/setup", R"({"password":")" + password + R"("})"));
        ASSERT_EQ(r.status, 200) << r.body;
    }

    static tolvek::net::ServerRequest from(std::string peer, std::string method, std::string target,
                                           tolvek::net::HttpHeaders headers = {}) {
        auto r = request(std::move(method), std::move(target), {}, std::move(headers));
        r.peer_address = std::move(peer);
        return r;
    }
    static tolvek::net::ServerRequest json_request(std::string method, std::string target, std::string body,
                                                   std::string peer = "127.0.0.1") {
        auto r = request(std::move(method), std::move(target), std::move(body),
                         tolvek::net::HttpHeaders{{"Content-Type", "application/json"}});
        r.peer_address = std::move(peer);
        return r;
    }

    // The login endpoint as the route runs it (its password check on the worker threads).
    tolvek::net::HttpResponse login_request(tolvek::net::ServerRequest r) {
        return tolvek::net::run_local(tolvek::auth_login(state, std::move(r)));
    }

    tolvek::net::HttpResponse get(std::string peer, std::string target, tolvek::net::HttpHeaders headers = {}) {
        return dispatch(router, from(std::move(peer), "GET", std::move(target), std::move(headers)));
    }

    // The token a Set-Cookie header hands over ("tolvek_session=<token>; ...").
    static std::string cookie_token(const tolvek::net::HttpResponse& r) {
        const std::string c = header(r, "set-cookie");
        const auto eq = c.find('=');
        const auto semi = c.find(';');
        return eq == std::string::npos || semi == std::string::npos ? std::string() : c.substr(eq + 1, semi - eq - 1);
    }
    // A session from the local login, as a Cookie header value.
    std::string session_cookie() {
        const auto r = tolvek::local_login(*state, from("127.0.0.1", "POST", "/api/auth/local-login"));
        return "tolvek_session=" + cookie_token(r);
    }
};

}  // namespace server_test
