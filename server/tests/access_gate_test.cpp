#include "http/access_gate.hpp"

#include "auth_fixture.hpp"
#include "route_tour.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/host_name.hpp>

namespace {

using server_test::AuthTest;
using server_test::every_route;
using server_test::header;
using tolvek::net::HttpHeaders;
using tolvek::net::HttpResponse;

constexpr const char* kUnauthenticated = R"({"error":"未認証","redirect":"/login.html"})";
constexpr const char* kNoPassword = R"({"error":"パスワード未設定","redirect":"/setup-password.html"})";

// "/manual.html" is a web file and "/api/auth" an API path without a route: once through the
// gate they answer 200 and 404, so a 303 or 401 can only come from the gate.
void expect_passes(AuthTest& t, const std::string& peer, HttpHeaders headers = {}) {
    EXPECT_EQ(t.get(peer, "/manual.html", headers).status, 200) << peer;
    EXPECT_EQ(t.get(peer, "/api/auth", headers).status, 404) << peer;
}
void expect_needs_login(AuthTest& t, const std::string& peer, HttpHeaders headers = {}) {
    const HttpResponse page = t.get(peer, "/manual.html", headers);
    EXPECT_EQ(page.status, 303) << peer;
    EXPECT_EQ(header(page, "location"), "/login.html");
    EXPECT_EQ(page.body, "");
    const HttpResponse api = t.get(peer, "/api/auth", headers);
    EXPECT_EQ(api.status, 401) << peer;
    EXPECT_EQ(api.body, kUnauthenticated);
    EXPECT_EQ(header(api, "content-type"), "application/json");
}

TEST(AccessGate, LocalPeersAreTheLoopbackAddressesOnly) {
    for (const char* a : {"127.0.0.1", "127.255.0.9", "127.0.0.0", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(tolvek::is_local_peer(a)) << a;
    // The private ranges are devices on the network like any other.
    for (const char* a : {"10.1.2.3", "10.231.0.2", "172.16.0.1", "172.31.255.255", "192.168.1.20",
                          "::ffff:192.168.0.7", "fd00::1", "172.32.0.1", "172.15.255.255", "169.254.1.1", "11.0.0.1",
                          "192.169.0.1", "8.8.8.8", "128.0.0.1", "fe80::1", "::2", "", "localhost", "127.0.0.1:80"})
        EXPECT_FALSE(tolvek::is_local_peer(a)) << a;
}

TEST(AccessGate, ExemptPathsAreTheExactListAndTheAuthPrefix) {
    for (const char* p :
         {"/login.html", "/setup-password.html", "/auth-form.js", "/api/auth/setup", "/api/auth/logout",
          "/api/auth/anything", "/api/health", "/api/version", "/sidebar.js", "/theme.js", "/theme.css"})
        EXPECT_TRUE(tolvek::is_exempt_path(p)) << p;
    for (const char* p :
         {"/api/auth", "/api/healthz", "/theme.css.map", "/sidebar.css", "/", "/login.html/x", "/auth-form.js.map"})
        EXPECT_FALSE(tolvek::is_exempt_path(p)) << p;
}

TEST(AccessGate, SessionCookieIsTheFirstPieceNamedExactly) {
    struct Case {
        const char* cookie;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases{
        {"theme=dark; tolvek_session=abc", "abc"},
        {"theme=dark;   tolvek_session=abc  ", "abc"},
        {"\ttolvek_session=abc\t; tolvek_session=def", "abc"},
        {"xtolvek_session=abc", std::nullopt},
        {"tolvek_session=", ""},
        {"theme=dark", std::nullopt},
        {"tolvek_session=abc\x01", std::nullopt},
        {"tolvek_session=\xe3\x81\x82", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvek::read_session_cookie(HttpHeaders{{"Cookie", c.cookie}}), c.token) << c.cookie;
    EXPECT_EQ(tolvek::read_session_cookie(HttpHeaders{}), std::nullopt);
    // Only the first Cookie header counts.
    EXPECT_EQ(tolvek::read_session_cookie(HttpHeaders{{"Cookie", "a=b"}, {"Cookie", "tolvek_session=x"}}),
              std::nullopt);
}

TEST(AccessGate, HostNamesThatKeepTheLocalPass) {
    const std::string own = boost::asio::ip::host_name();
    for (const std::string& h : std::vector<std::string>{"localhost", "LocalHost:8080", "127.0.0.1", "127.0.0.1:8080",
                                                         "192.168.1.5:8080", "[::1]:8080", own, own + ".local:8080"})
        EXPECT_TRUE(tolvek::host_is_own_name(HttpHeaders{{"Host", h}})) << h;
    for (const std::string& h :
         std::vector<std::string>{"rebind.example", "rebind.example:8080", "localhost.evil.example", "127.0.0.1.nip.io",
                                  "", "[::1", "localhost:", "localhost:99999", own + ".example"})
        EXPECT_FALSE(tolvek::host_is_own_name(HttpHeaders{{"Host", h}})) << h;
    EXPECT_TRUE(tolvek::host_is_own_name(HttpHeaders{}));
}

TEST(AccessGate, CrossOriginRefusalComparesSchemeHostAndPort) {
    struct Case {
        const char* origin;
        const char* host;
        bool refused;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://LOCALHOST:8080", "localhost:8080", false},
        {"http://localhost", "localhost", false},
        {"http://localhost:80", "localhost", false},
        {"http://[::1]:8080", "[::1]:8080", false},
        {"http://evil.example", "127.0.0.1:8080", true},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", true},
        {"https://localhost", "localhost", true},
        // The same host and port under https is another origin than this plain-HTTP server.
        {"https://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"https://localhost:80", "localhost", true},
        {"HTTPS://LOCALHOST:8080", "localhost:8080", true},
        {"HTTP://LOCALHOST:8080", "localhost:8080", false},
        {"null", "127.0.0.1:8080", true},
        {"file://", "127.0.0.1:8080", true},
        {"chrome-extension://abc", "127.0.0.1:8080", true},
    };
    for (const auto& c : cases) {
        const auto r = tolvek::cross_origin_refusal(HttpHeaders{{"Origin", c.origin}, {"Host", c.host}});
        EXPECT_EQ(r.has_value(), c.refused) << c.origin << " " << c.host;
        if (r) {
            EXPECT_EQ(r->status, 403);
            EXPECT_EQ(r->body, R"({"error":"cross-origin request refused"})");
        }
    }
    EXPECT_FALSE(tolvek::cross_origin_refusal(HttpHeaders{{"Host", "127.0.0.1:8080"}}));
    EXPECT_TRUE(tolvek::cross_origin_refusal(HttpHeaders{{"Origin", "http://127.0.0.1:8080"}}));
}

using GateTest = AuthTest;

TEST_F(GateTest, WithoutAPasswordEveryoneIsSentToTheSetUp) {
    for (const char* peer : {"127.0.0.1", "192.168.1.20", "8.8.8.8"}) {
        const HttpResponse page = get(peer, "/");
        EXPECT_EQ(page.status, 303) << peer;
        EXPECT_EQ(header(page, "location"), "/setup-password.html");
        EXPECT_EQ(page.body, "");
        const HttpResponse api = get(peer, "/api/state");
        EXPECT_EQ(api.status, 401) << peer;
        EXPECT_EQ(api.body, kNoPassword);
        EXPECT_EQ(get(peer, "/ws/state").body, kNoPassword);
    }
    // A session made earlier does not open the gate while the file is missing.
    const std::string cookie = session_cookie();
    EXPECT_EQ(get("8.8.8.8", "/manual.html", HttpHeaders{{"Cookie", cookie}}).status, 303);
    // Exempt paths are served anyway: the query is no part of the path, and a path under the auth
    // prefix without a route gets the router's own answer.
    EXPECT_EQ(get("8.8.8.8", "/api/version?x=1").status, 200);
    EXPECT_EQ(get("8.8.8.8", "/api/auth/anything").status, 404);
    EXPECT_EQ(get("8.8.8.8", "/api/healthz").status, 401);
    EXPECT_EQ(get("8.8.8.8", "/theme.css.map").status, 303);
}

TEST_F(GateTest, WithAPasswordLoopbackPeersPassAndOthersNeedASession) {
    set_password("hunter22");
    for (const char* peer : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"}) expect_passes(*this, peer);
    for (const char* peer : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.20", "::ffff:192.168.0.7",
                             "fd00::1", "172.32.0.1", "169.254.1.1", "11.0.0.1", "192.169.0.1", "203.0.113.9"})
        expect_needs_login(*this, peer);
    // A device on the private network opens the gate with a session like any other.
    expect_passes(*this, "10.231.0.2", HttpHeaders{{"Cookie", session_cookie()}});
    // The feed is an API path; a path below it is not.
    EXPECT_EQ(get("203.0.113.9", "/ws/state").body, kUnauthenticated);
    const HttpResponse below = get("203.0.113.9", "/ws/state/x");
    EXPECT_EQ(below.status, 303);
    EXPECT_EQ(header(below, "location"), "/login.html");
    const std::string cookie = session_cookie();
    expect_passes(*this, "203.0.113.9", HttpHeaders{{"Cookie", "theme=dark; " + cookie}});
    expect_needs_login(*this, "203.0.113.9", HttpHeaders{{"Cookie", cookie + "x"}});
    expect_needs_login(*this, "203.0.113.9", HttpHeaders{{"Cookie", "tolvek_session="}});
}

TEST_F(GateTest, NoHeaderMakesARemotePeerLocal) {
    set_password("hunter22");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Forwarded-For", "127.0.0.1"},
             {"X-Real-IP", "127.0.0.1"},
             {"Forwarded", "for=127.0.0.1"},
             {"Host", "localhost"},
             {"Host", "127.0.0.1:8080"},
             {"Origin", "http://127.0.0.1:8080"},
         })
        expect_needs_login(*this, "203.0.113.9", HttpHeaders{{name, value}});
}

TEST_F(GateTest, AForeignHostTakesAwayTheLocalPass) {
    set_password("hunter22");
    expect_needs_login(*this, "127.0.0.1", HttpHeaders{{"Host", "rebind.example:8080"}});
    expect_passes(*this, "127.0.0.1", HttpHeaders{{"Host", "rebind.example:8080"}, {"Cookie", session_cookie()}});
    expect_passes(*this, "127.0.0.1", HttpHeaders{{"Host", "localhost:8080"}});
}

TEST_F(GateTest, AnExpiredOrEndedSessionNoLongerOpensTheGate) {
    set_password("hunter22");
    testkit::TestClock clock(1'700'000'000'000);
    const std::string cookie = session_cookie();
    const HttpHeaders with{{"Cookie", cookie}};
    clock.advance(604'800'000 - 1);
    expect_passes(*this, "203.0.113.9", with);
    clock.advance(1);
    expect_needs_login(*this, "203.0.113.9", with);
    EXPECT_TRUE(state->sessions.lock()->empty());

    const std::string second = session_cookie();
    expect_passes(*this, "203.0.113.9", HttpHeaders{{"Cookie", second}});
    tolvek::auth_logout(*state, from("203.0.113.9", "POST", "/api/auth/logout", HttpHeaders{{"Cookie", second}}));
    expect_needs_login(*this, "203.0.113.9", HttpHeaders{{"Cookie", second}});
}

TEST_F(GateTest, StateChangingRequestsFromAnotherOriginAreRefusedOnEveryPath) {
    set_password("hunter22");
    const std::string cookie = session_cookie();
    for (const char* target : {"/api/restart", "/api/auth/logout", "/api/auth/login", "/api/tabs/1/balance"}) {
        for (const char* origin : {"http://evil.example", "null"}) {
            const HttpResponse r = server_test::dispatch(
                router, from("127.0.0.1", "POST", target,
                             HttpHeaders{{"Host", "127.0.0.1:8080"}, {"Origin", origin}, {"Cookie", cookie}}));
            EXPECT_EQ(r.status, 403) << target << " " << origin;
            EXPECT_EQ(r.body, R"({"error":"cross-origin request refused"})");
        }
    }
    // The session the cross-site logout aimed at still stands.
    expect_passes(*this, "203.0.113.9", HttpHeaders{{"Cookie", cookie}});
    // Its own origin, no Origin at all, and reads from elsewhere pass the check.
    // (A path without a route or file: 404 once through the gate.)
    const HttpResponse own = server_test::dispatch(
        router, from("127.0.0.1", "PUT", "/no-such-file",
                     HttpHeaders{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}));
    EXPECT_EQ(own.status, 404);
    EXPECT_EQ(server_test::dispatch(router, from("127.0.0.1", "PUT", "/no-such-file")).status, 404);
    expect_passes(*this, "127.0.0.1", HttpHeaders{{"Origin", "http://evil.example"}});
}

TEST_F(GateTest, EveryRouteRefusesAPublicOrPrivatePeerWithoutASessionButTheExemptOnes) {
    set_password("hunter22");
    for (const char* peer : {"203.0.113.9", "10.231.0.2", "192.168.1.20"}) {
        int exempt = 0;
        for (const auto& [method, path] : every_route()) {
            // With the forwarding headers a proxy would add, which no decision reads.
            const HttpResponse r =
                server_test::dispatch(router, from(peer, method, path, HttpHeaders{{"X-Forwarded-For", "127.0.0.1"}}));
            if (tolvek::is_exempt_path(path)) {
                ++exempt;
                EXPECT_NE(r.body, kUnauthenticated) << method << " " << path;
                continue;
            }
            EXPECT_EQ(r.status, 401) << peer << " " << method << " " << path;
            EXPECT_EQ(r.body, kUnauthenticated) << peer << " " << method << " " << path;
        }
        EXPECT_EQ(exempt, 7);  // the five authentication routes, the version and the health figures
    }
}

TEST_F(GateTest, EveryStateChangingRouteRefusesAnotherOrigin) {
    set_password("hunter22");
    const std::string cookie = session_cookie();
    int tried = 0;
    for (const auto& [method, path] : every_route()) {
        if (method == "GET") continue;
        ++tried;
        for (const char* peer : {"127.0.0.1", "203.0.113.9"}) {
            const HttpResponse r = server_test::dispatch(
                router,
                from(peer, method, path,
                     HttpHeaders{{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}, {"Cookie", cookie}}));
            EXPECT_EQ(r.status, 403) << method << " " << path << " from " << peer;
        }
    }
    EXPECT_GE(tried, 20);
}

TEST_F(GateTest, FeedUpgradeMeetsTheOriginCheckAndTheGate) {
    const auto upgrade = [](std::string peer, HttpHeaders headers) {
        auto r = from(std::move(peer), "GET", "/ws/state", std::move(headers));
        r.websocket_upgrade = true;
        return r;
    };
    const HttpHeaders own{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}};
    const auto unset = tolvek::upgrade_refusal(*state, upgrade("127.0.0.1", own));
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->body, kNoPassword);
    set_password("hunter22");
    EXPECT_FALSE(tolvek::upgrade_refusal(*state, upgrade("127.0.0.1", own)));
    const auto foreign = tolvek::upgrade_refusal(
        *state, upgrade("127.0.0.1", HttpHeaders{{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}}));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    const auto remote = tolvek::upgrade_refusal(*state, upgrade("203.0.113.9", own));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->status, 401);
    EXPECT_EQ(remote->body, kUnauthenticated);
    HttpHeaders with_cookie = own;
    with_cookie.add("Cookie", session_cookie());
    EXPECT_FALSE(tolvek::upgrade_refusal(*state, upgrade("203.0.113.9", with_cookie)));
}

}  // namespace
