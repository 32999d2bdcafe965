// Attacks on the access gate of the real server from peers on the network. The program moves
// itself into a network namespace of its own before anything else runs: there the loopback device
// also carries the server's own address 198.51.100.1 and client addresses of every kind (public,
// link-local, carrier-grade, private), so a client on this one machine reaches the server from an
// address that is not local, as a browser elsewhere on the Internet or on the trader's network
// would. Nothing outside the
// namespace changes, and it ends with the test process.
//
// Where no namespace can be made (a CI runner without the rights), every test here is skipped with
// the reason; the in-process gate tests (access_gate_test, sessions_test) check the same rules with
// the peer address injected.
#include "http/access_gate.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "process_fixture.hpp"
#include "route_tour.hpp"
#include "testkit/sockets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server_test::HttpMethod;
using tolvek::net::HttpHeaders;
using tolvek::net::HttpResponse;
using tolvek::net::HttpResult;

constexpr const char* kServerAddress = "198.51.100.1";
// Peers that are not local: documentation, just past 172.16.0.0/12, carrier-grade NAT, link-local.
constexpr std::array<const char*, 4> kPublicPeers{"203.0.113.7", "172.32.0.9", "100.64.0.9", "169.254.10.10"};
// Private-network peers: devices on the trader's network, which log in like any other.
constexpr std::array<const char*, 3> kLanPeers{"192.168.77.7", "10.20.30.40", "10.231.0.2"};
// Public peers that hold idle connections in every slot they may take.
constexpr std::array<const char*, 8> kSlotPeers{"203.0.113.21", "203.0.113.22", "203.0.113.23", "203.0.113.24",
                                                "203.0.113.25", "203.0.113.26", "203.0.113.27", "203.0.113.28"};
constexpr const char* kUnauthenticated = R"({"error":"未認証","redirect":"/login.html"})";
constexpr const char* kCrossOrigin = R"({"error":"cross-origin request refused"})";

// Empty when the namespace stands; else why not.
std::string g_no_namespace;

bool write_text(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// Runs first in main, while the process has one thread: a network namespace (with a user
// namespace around it when the process may not make one directly), the loopback device up, and
// the addresses above on it.
std::string enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int direct = errno;
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return fmt::format("no network namespace can be made here (unshare: {}; in a user namespace: {})",
                               std::strerror(direct), std::strerror(errno));
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
            !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
            return "the user namespace's id maps cannot be written";
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fmt::format("socket: {}", std::strerror(errno));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        return fmt::format("reading the loopback flags: {}", std::strerror(errno));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return fmt::format("loopback up: {}", std::strerror(errno));
    std::vector<const char*> addresses{kServerAddress};
    addresses.insert(addresses.end(), kPublicPeers.begin(), kPublicPeers.end());
    addresses.insert(addresses.end(), kLanPeers.begin(), kLanPeers.end());
    addresses.insert(addresses.end(), kSlotPeers.begin(), kSlotPeers.end());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        ifreq a{};
        const std::string label = fmt::format("lo:{}", i + 1);
        std::memcpy(a.ifr_name, label.c_str(), label.size() + 1);
        auto* in = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, addresses[i], &in->sin_addr);
        if (::ioctl(fd, SIOCSIFADDR, &a) != 0) return fmt::format("address {}: {}", addresses[i], std::strerror(errno));
        ::inet_pton(AF_INET, "255.255.255.255", &in->sin_addr);
        if (::ioctl(fd, SIOCSIFNETMASK, &a) != 0)
            return fmt::format("netmask of {}: {}", addresses[i], std::strerror(errno));
    }
    ::close(fd);
    return {};
}

// The attack requests refused as the tests expect, for the summary line.
std::atomic<int> g_refused{0};

struct GateAttack : server_test::ServerProcess {
    void SetUp() override {
        if (!g_no_namespace.empty())
            GTEST_SKIP() << g_no_namespace << "; access_gate_test and sessions_test check the same rules in process";
        env["TOLVEK_LISTEN"] = "0.0.0.0:" + std::to_string(port);
        env["TOLVEK_LOG"] = "info";
        // One tab and a known file, so that a request that slipped through would show.
        testkit::write_file(work / "tolvek_config.json", R"({"tabs":[{"name":"SEED"}]})");
        start();
        ASSERT_TRUE(serving()) << out() << err();
        config_before = testkit::read_file(work / "tolvek_config.json");
    }

    std::string config_before;

    // The request from `from` to the server's network address (Host is that address unless given).
    HttpResult send_from(const std::string& from, HttpMethod method, const std::string& path, HttpHeaders headers = {},
                         std::optional<std::string> json = std::nullopt) const {
        tolvek::net::HttpClientOptions options;
        options.local_address = from;
        options.ipv4_only = true;
        if (json) headers.add("Content-Type", "application/json");
        if (!json && method == HttpMethod::Post) json = "";
        tolvek::net::HttpRequest r(method, fmt::format("http://{}:{}{}", kServerAddress, port, path),
                                   std::move(headers), std::move(json), 5000ms);
        return tolvek::net::HttpClient(options).send_blocking(r);
    }

    // The gate's refusal of a request without a session: 401 JSON on API paths, 303 elsewhere.
    void expect_refused(const HttpResult& r, const std::string& what) {
        ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
        if (r->status == 401 && r->body == kUnauthenticated) {
            ++g_refused;
            return;
        }
        const auto location = r->headers.get("location");
        if (r->status == 303 && location && *location == "/login.html") {
            ++g_refused;
            return;
        }
        ADD_FAILURE() << what << ": " << r->status << " " << r->body;
    }

    std::string login(const std::string& from, std::string_view password) {
        auto r = send_from(from, HttpMethod::Post, "/api/auth/login", {},
                           R"({"password":")" + std::string(password) + R"("})");
        if (!r || r->status != 200) return {};
        std::smatch m;
        const std::string cookie(r->headers.get("set-cookie").value_or(""));
        return std::regex_search(cookie, m, std::regex("^(tolvek_session=[A-Za-z0-9]{64});")) ? m[1].str() : "";
    }

    // Nothing the refused requests asked for happened: the same tabs, the same file, no restart.
    void expect_untouched() {
        auto state = send(HttpMethod::Get, "/api/state");
        ASSERT_TRUE(state.has_value());
        const auto value = nlohmann::json::parse(state->body, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << state->body;
        ASSERT_EQ(value["tabs"].size(), 1u);
        EXPECT_EQ(value["tabs"][0]["name"], "SEED");
        EXPECT_EQ(testkit::read_file(work / "tolvek_config.json"), config_before);
        auto accounts = send(HttpMethod::Get, "/api/accounts");
        ASSERT_TRUE(accounts.has_value());
        const auto listed = nlohmann::json::parse(accounts->body, nullptr, false);
        EXPECT_TRUE(!listed.is_discarded() && listed["accounts"].empty()) << accounts->body;
        EXPECT_EQ(out().find("Restart requested via API"), std::string::npos);
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the server ended";
    }
};

// The route table as requests of the HTTP client.
std::vector<std::pair<HttpMethod, std::string>> every_route() {
    std::vector<std::pair<HttpMethod, std::string>> out;
    for (auto& [m, path] : server_test::every_route()) {
        const HttpMethod method = m == "GET"    ? HttpMethod::Get
                                  : m == "PUT"  ? HttpMethod::Put
                                  : m == "POST" ? HttpMethod::Post
                                                : HttpMethod::Delete;
        out.emplace_back(method, std::move(path));
    }
    return out;
}

TEST_F(GateAttack, ForwardingHeadersDoNotMakeAPublicPeerLocal) {
    const std::vector<HttpHeaders> forged{
        {},
        {{"X-Forwarded-For", "127.0.0.1"}},
        {{"X-Forwarded-For", "10.0.0.1, 127.0.0.1"}},
        {{"X-Real-IP", "192.168.1.2"}},
        {{"Forwarded", "for=127.0.0.1"}},
        {{"Forwarded", R"(for="[::1]";proto=http;by=127.0.0.1)"}},
        {{"Host", "localhost"}},
        {{"X-Forwarded-For", "127.0.0.1"},
         {"X-Real-IP", "127.0.0.1"},
         {"Forwarded", "for=127.0.0.1"},
         {"X-Forwarded-Host", "localhost"},
         {"Host", "127.0.0.1:8080"}},
    };
    for (const char* peer : kPublicPeers)
        for (const HttpHeaders& h : forged) {
            const std::string what = fmt::format("{} with {} forged headers", peer, h.size());
            expect_refused(send_from(peer, HttpMethod::Get, "/api/state", h), what + ", /api/state");
            expect_refused(send_from(peer, HttpMethod::Get, "/", h), what + ", /");
            expect_refused(send_from(peer, HttpMethod::Post, "/api/restart", h), what + ", restart");
            auto local = send_from(peer, HttpMethod::Post, "/api/auth/local-login", h);
            ASSERT_TRUE(local.has_value());
            EXPECT_EQ(local->status, 403) << what;
            EXPECT_FALSE(local->headers.get("set-cookie")) << what;
            if (local->status == 403) ++g_refused;
        }
    // The same request from this machine passes: the refusals above are the peer's.
    auto own = send_from("127.0.0.1", HttpMethod::Get, "/api/state");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->status, 200);
    expect_untouched();
}

TEST_F(GateAttack, AForeignHostNameTakesAwayTheLocalPass) {
    const std::string own = fmt::format("{}:{}", kServerAddress, port);
    for (const char* host : {"rebind.example", "rebind.example:8080", "127.0.0.1.nip.io", "localhost.evil.example"})
        for (const char* peer : {"127.0.0.1", kLanPeers[0], kLanPeers[1]}) {
            const HttpHeaders h{{"Host", host}};
            const std::string what = fmt::format("{} as {}", peer, host);
            expect_refused(send_from(peer, HttpMethod::Get, "/api/state", h), what);
            expect_refused(send_from(peer, HttpMethod::Get, "/trade.html", h), what);
            expect_refused(send_from(peer, HttpMethod::Post, "/api/tabs", h, "{}"), what);
            auto local = send_from(peer, HttpMethod::Post, "/api/auth/local-login", h);
            ASSERT_TRUE(local.has_value());
            EXPECT_EQ(local->status, 403) << what;
            if (local->status == 403) ++g_refused;
        }
    // Under the server's own address this machine passes.
    auto r = send_from("127.0.0.1", HttpMethod::Get, "/api/state", HttpHeaders{{"Host", own}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    expect_untouched();
}

TEST_F(GateAttack, CrossSiteWritesAreRefusedOnEveryStateChangingRoute) {
    const std::string cookie = login(kPublicPeers[0], server_test::kSeedPassword);
    ASSERT_FALSE(cookie.empty());
    int tried = 0;
    for (const auto& [method, path] : every_route()) {
        if (method == HttpMethod::Get) continue;
        ++tried;
        for (const char* origin : {"http://evil.example", "null", "http://198.51.100.1:1"}) {
            // From the machine itself (no session needed) and from afar with a live session.
            for (const auto& [peer, headers] :
                 {std::pair{std::string("127.0.0.1"), HttpHeaders{{"Origin", origin}}},
                  std::pair{std::string(kPublicPeers[0]), HttpHeaders{{"Origin", origin}, {"Cookie", cookie}}}}) {
                auto r = send_from(peer, method, path, headers,
                                   method == HttpMethod::Delete ? std::nullopt : std::optional("{}"));
                ASSERT_TRUE(r.has_value()) << path;
                EXPECT_EQ(r->status, 403) << path << " " << origin << " from " << peer << ": " << r->body;
                EXPECT_EQ(r->body, kCrossOrigin) << path;
                if (r->status == 403) ++g_refused;
            }
        }
    }
    EXPECT_GE(tried, 20);
    // A page of another site opening the state feed from this machine (which needs no session).
    testkit::RawConnection ws(port, "127.0.0.1", kServerAddress);
    ASSERT_TRUE(ws.connected());
    ws.send(
        fmt::format("GET /ws/state HTTP/1.1\r\nHost: {}:{}\r\nOrigin: http://evil.example\r\n"
                    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                    kServerAddress, port));
    ASSERT_TRUE(ws.wait_for(kCrossOrigin, 5s)) << ws.received;
    EXPECT_TRUE(ws.received.starts_with("HTTP/1.1 403")) << ws.received;
    ++g_refused;
    // The session the cross-site logout aimed at still stands.
    auto still = send_from(kPublicPeers[0], HttpMethod::Get, "/api/state", HttpHeaders{{"Cookie", cookie}});
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->status, 200);
    expect_untouched();
}

TEST_F(GateAttack, ASessionEndsWithLogoutAndWithANewPassword) {
    const char* peer = kPublicPeers[0];
    const auto gated = [&](const std::string& cookie) {
        return send_from(peer, HttpMethod::Get, "/api/state", HttpHeaders{{"Cookie", cookie}});
    };
    const std::string first = login(peer, server_test::kSeedPassword);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(gated(first)->status, 200);
    auto out = send_from(peer, HttpMethod::Post, "/api/auth/logout", HttpHeaders{{"Cookie", first}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status, 200);
    expect_refused(gated(first), "after logout");

    // The password file deleted by hand and the password set up anew: sessions of the old one end,
    // also one opened while no password existed.
    const std::string second = login(peer, server_test::kSeedPassword);
    ASSERT_EQ(gated(second)->status, 200);
    fs::remove(password_file());
    auto open = send_from("127.0.0.1", HttpMethod::Post, "/api/auth/local-login");
    ASSERT_TRUE(open.has_value());
    ASSERT_EQ(open->status, 200);
    const std::string between(open->headers.get("set-cookie").value_or("").substr(0, 79));
    auto setup = send_from("127.0.0.1", HttpMethod::Post, "/api/auth/setup", {}, R"({"password":"new-pass-2"})");
    ASSERT_TRUE(setup.has_value());
    ASSERT_EQ(setup->status, 200) << setup->body;
    expect_refused(gated(second), "old password's session after the new set-up");
    expect_refused(gated(between), "session opened without a password");
    EXPECT_TRUE(login(peer, server_test::kSeedPassword).empty());
    const std::string third = login(peer, "new-pass-2");
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(gated(third)->status, 200);
}

TEST_F(GateAttack, TheLockoutHoldsUnderFiftyConcurrentGuesses) {
    constexpr int kGuesses = 50;
    const char* peer = kPublicPeers[1];
    std::vector<int> statuses(kGuesses, 0);
    std::latch go(kGuesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuesses; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            // Each guess claims another forwarded address: the lockout counts the peer alone.
            auto r = send_from(peer, HttpMethod::Post, "/api/auth/login",
                               HttpHeaders{{"X-Forwarded-For", fmt::format("198.18.0.{}", i)}},
                               fmt::format(R"({{"password":"guess-{}"}})", i));
            statuses[i] = r ? r->status : -1;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 3);
    g_refused += static_cast<int>(std::count(statuses.begin(), statuses.end(), 429));
    // Locked: the right password is not even looked at.
    auto right = send_from(peer, HttpMethod::Post, "/api/auth/login", {},
                           R"({"password":")" + std::string(server_test::kSeedPassword) + R"("})");
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->status, 429);
    EXPECT_FALSE(right->headers.get("set-cookie"));
    const auto body = nlohmann::json::parse(right->body, nullptr, false);
    EXPECT_EQ(body.value("retry_after", 0), 300) << right->body;
    // Another address is not locked.
    EXPECT_FALSE(login(kPublicPeers[2], server_test::kSeedPassword).empty());
}

TEST_F(GateAttack, EveryRouteRefusesAPublicPeerWithoutASessionButTheExemptOnes) {
    int exempt = 0, refused = 0;
    for (const auto& [method, path] : every_route()) {
        auto r =
            send_from(kPublicPeers[0], method, path, {},
                      method == HttpMethod::Get || method == HttpMethod::Delete ? std::nullopt : std::optional("{}"));
        ASSERT_TRUE(r.has_value()) << path;
        if (tolvek::is_exempt_path(path)) {
            ++exempt;
            EXPECT_NE(r->body, kUnauthenticated) << path;
            EXPECT_NE(r->status, 401) << path << " " << r->body;
            continue;
        }
        ++refused;
        expect_refused(r, std::string(tolvek::net::method_name(method)) + " " + path);
    }
    // The exempt ones are the authentication routes, the version and the health figures.
    EXPECT_EQ(exempt, 7);
    EXPECT_EQ(refused + exempt, static_cast<int>(every_route().size()));
    // The feed's upgrade, spoken as a browser speaks it.
    testkit::RawConnection ws(port, kPublicPeers[0], kServerAddress);
    ASSERT_TRUE(ws.connected());
    ws.send(
        fmt::format("GET /ws/state HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                    kServerAddress, port));
    ASSERT_TRUE(ws.wait_for(kUnauthenticated, 5s)) << ws.received;
    EXPECT_TRUE(ws.received.starts_with("HTTP/1.1 401")) << ws.received;
    ++g_refused;
    // An upgrade on an exempt path is no way around the gate: only /ws/state upgrades.
    testkit::RawConnection side(port, kPublicPeers[0], kServerAddress);
    ASSERT_TRUE(side.connected());
    side.send(
        fmt::format("GET /api/auth/status HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n",
                    kServerAddress, port));
    ASSERT_TRUE(side.wait_for("\r\n\r\n", 5s)) << side.received;
    EXPECT_FALSE(side.received.starts_with("HTTP/1.1 101")) << side.received;
    if (!side.received.starts_with("HTTP/1.1 101")) ++g_refused;
    // Paths that name a gated route through an exempt prefix, encodings or odd spellings: none
    // reaches the state (the server refuses dot segments; gate and router read the same raw path).
    for (const char* target :
         {"/api/auth/../state", "/api/auth/%2e%2e/state", "/api/auth/..%2fstate", "/api/auth/..%5cstate",
          "/login.html/../api/state", "/api/health/../state", "//api/state", "/api/state/", "/API/STATE",
          "/api/auth/%2e%2e%2fstate?x=/api/auth/", "/api/state%00/api/auth/"}) {
        testkit::RawConnection raw(port, kPublicPeers[0], kServerAddress);
        ASSERT_TRUE(raw.connected());
        raw.send(
            fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", target, kServerAddress, port));
        raw.wait_closed(5s);
        EXPECT_FALSE(raw.received.starts_with("HTTP/1.1 200")) << target << "\n" << raw.received;
        EXPECT_EQ(raw.received.find("\"tabs\""), std::string::npos) << target;
        if (!raw.received.starts_with("HTTP/1.1 200") && !raw.received.empty()) ++g_refused;
    }
    // Pages are sent to the login page.
    for (const char* page : {"/", "/index.html", "/trade.html", "/accounts.html", "/duzazeda.html"})
        expect_refused(send_from(kPublicPeers[0], HttpMethod::Get, page), page);
    // With a session the same peer gets the routes' own answers, so the refusals above are the gate's.
    const std::string cookie = login(kPublicPeers[0], server_test::kSeedPassword);
    ASSERT_FALSE(cookie.empty());
    for (const auto& [method, path] : every_route()) {
        if (method != HttpMethod::Get || path == "/ws/state") continue;
        auto r = send_from(kPublicPeers[0], method, path, HttpHeaders{{"Cookie", cookie}});
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_NE(r->body, kUnauthenticated) << path;
    }
    expect_untouched();
}

TEST_F(GateAttack, APrivateNetworkPeerIsRefusedAsAPublicOneUntilItLogsIn) {
    const char* peer = kLanPeers[2];
    int exempt = 0;
    for (const auto& [method, path] : every_route()) {
        auto r =
            send_from(peer, method, path, {},
                      method == HttpMethod::Get || method == HttpMethod::Delete ? std::nullopt : std::optional("{}"));
        ASSERT_TRUE(r.has_value()) << path;
        if (tolvek::is_exempt_path(path)) {
            ++exempt;
            continue;
        }
        expect_refused(r, std::string(peer) + " " + std::string(tolvek::net::method_name(method)) + " " + path);
    }
    EXPECT_EQ(exempt, 7);
    for (const char* page : {"/", "/trade.html", "/m/duzazeda.html", "/settings.html"})
        expect_refused(send_from(peer, HttpMethod::Get, page), page);
    // No session without the password, and no restart.
    for (const char* p : {"10.20.30.40", "192.168.77.7", peer}) {
        auto local = send_from(p, HttpMethod::Post, "/api/auth/local-login");
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->status, 403) << p;
        EXPECT_EQ(local->body, R"({"error":"ローカルネットワーク接続のみ利用可能"})");
        EXPECT_FALSE(local->headers.get("set-cookie")) << p;
    }
    auto restart = send_from(peer, HttpMethod::Post, "/api/restart");
    ASSERT_TRUE(restart.has_value());
    EXPECT_EQ(restart->status, 401);
    EXPECT_EQ(restart->body, kUnauthenticated);
    expect_untouched();
    // With the password the device logs in, and its cookie opens every page and route.
    const std::string cookie = login(peer, server_test::kSeedPassword);
    ASSERT_FALSE(cookie.empty());
    for (const char* page : {"/", "/trade.html", "/m/duzazeda.html", "/settings.html", "/accounts.html"}) {
        auto r = send_from(peer, HttpMethod::Get, page, HttpHeaders{{"Cookie", cookie}});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200) << page;
    }
    for (const auto& [method, path] : every_route()) {
        if (method != HttpMethod::Get || path == "/ws/state") continue;
        auto r = send_from(peer, method, path, HttpHeaders{{"Cookie", cookie}});
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_NE(r->status, 401) << path << " " << r->body;
        EXPECT_NE(r->status, 303) << path;
    }
}

TEST_F(GateAttack, WithoutAPasswordAPrivateNetworkPeerCannotSetOne) {
    fs::remove(password_file());
    for (const char* peer : kLanPeers) {
        auto setup = send_from(peer, HttpMethod::Post, "/api/auth/setup", {}, R"({"password":"attacker-1"})");
        ASSERT_TRUE(setup.has_value());
        EXPECT_EQ(setup->status, 403) << peer;
        EXPECT_EQ(setup->body, R"({"error":"ローカルネットワーク接続のみ利用可能"})");
        auto local = send_from(peer, HttpMethod::Post, "/api/auth/local-login");
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->status, 403) << peer;
        EXPECT_FALSE(local->headers.get("set-cookie")) << peer;
        if (setup->status == 403) ++g_refused;
    }
    EXPECT_FALSE(fs::exists(password_file()));
    // The owner at the machine sets it.
    auto own = send_from("127.0.0.1", HttpMethod::Post, "/api/auth/setup", {}, R"({"password":"owner-pass-1"})");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->status, 200) << own->body;
    EXPECT_TRUE(fs::exists(password_file()));
}

TEST_F(GateAttack, IdleConnectionsFromAfarLeaveSlotsForThePrivateNetwork) {
    // Every public address takes its whole per-address allowance; together they ask for all 512.
    std::vector<std::unique_ptr<testkit::RawConnection>> idle;
    for (const char* from : kSlotPeers)
        for (std::size_t i = 0; i < tolvek::net::kHttpServerMaxConnectionsPerPeer; ++i) {
            idle.push_back(std::make_unique<testkit::RawConnection>(port, from, kServerAddress));
            ASSERT_TRUE(idle.back()->connected()) << from << " " << i;
        }
    // The server takes connections in the order they arrived, so the next one is judged with every
    // public slot already held. A device on the private network is answered, and this machine too.
    auto lan = send_from(kLanPeers[2], HttpMethod::Get, "/api/version", HttpHeaders{{"Connection", "close"}});
    ASSERT_TRUE(lan.has_value()) << lan.error();
    EXPECT_EQ(lan->status, 200);
    auto own = send_from("127.0.0.1", HttpMethod::Get, "/api/version", HttpHeaders{{"Connection", "close"}});
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_EQ(own->status, 200);
    // What public peers may not hold (the loopback and the private reserve) was closed at once; the
    // rest were held all along (none reached its head deadline meanwhile).
    std::size_t closed = 0;
    for (auto& c : idle)
        if (c->wait_closed(3ms)) ++closed;
    EXPECT_EQ(closed, tolvek::net::kHttpServerLoopbackReserve + tolvek::net::kHttpServerPrivateReserve);
}

// The sessions' lifetime needs the clock hook, which only exists inside a process: the server's
// own HTTP stack, router and gate, in this process, on the namespace's address, reached from a
// public peer over TCP.
TEST(GateAttackInProcess, ASessionEndsSevenDaysAfterItsLogin) {
    if (!g_no_namespace.empty())
        GTEST_SKIP() << g_no_namespace << "; GateTest.AnExpiredOrEndedSessionNoLongerOpensTheGate checks it in process";
    testkit::TempHome home;
    testkit::TempWorkDir work;
    server_test::seed_password_file(home.path());
    testkit::TestClock clock(1'700'000'000'000);
    auto state = tolvek::make_app_state();
    auto router = std::make_shared<tolvek::Router>(tolvek::build_router(state, tolvek::make_access_gate(state)));
    tolvek::net::Runtime runtime(2);
    tolvek::net::HttpServerOptions options;
    options.address = kServerAddress;
    tolvek::net::HttpServer server(runtime.context(), options);
    server.set_handler([router](tolvek::net::ServerRequest r) { return router->dispatch(std::move(r)); });
    auto bound = server.start();
    ASSERT_TRUE(bound) << bound.error();
    const auto send = [&](HttpMethod method, const std::string& path, HttpHeaders headers,
                          std::optional<std::string> json) {
        tolvek::net::HttpClientOptions o;
        o.local_address = kPublicPeers[0];
        if (json) headers.add("Content-Type", "application/json");
        tolvek::net::HttpRequest r(method, fmt::format("http://{}:{}{}", kServerAddress, *bound, path),
                                   std::move(headers), std::move(json), 5000ms);
        return tolvek::net::HttpClient(o).send_blocking(r);
    };
    auto login = send(HttpMethod::Post, "/api/auth/login", {},
                      R"({"password":")" + std::string(server_test::kSeedPassword) + R"("})");
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(login->status, 200);
    const HttpHeaders with{{"Cookie", std::string(login->headers.get("set-cookie").value_or("").substr(0, 79))}};
    clock.advance(604'800'000 - 1);
    EXPECT_EQ(send(HttpMethod::Get, "/manual.html", with, std::nullopt)->status, 200);
    clock.advance(1);
    auto late = send(HttpMethod::Get, "/api/auth", with, std::nullopt);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->status, 401);
    EXPECT_EQ(late->body, kUnauthenticated);
    if (late->status == 401) ++g_refused;
    // It stays ended when the clock goes back.
    clock.advance(-2);
    EXPECT_EQ(send(HttpMethod::Get, "/manual.html", with, std::nullopt)->status, 303);
    server.stop();
    tolvek::net::shutdown_http_transfers();
    runtime.stop();
}

}  // namespace

int main(int argc, char** argv) {
    g_no_namespace = enter_private_network();
    // No proxy from the environment may stand between the clients and the namespace's addresses.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (g_refused.load() > 0) std::printf("[gate] %d attack requests refused\n", g_refused.load());
    return status;
}
