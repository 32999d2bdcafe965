#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "net/ws_client.hpp"

#include "testkit/fake_venue.hpp"
#include "testkit/pki.hpp"
#include "testkit/sockets.hpp"

#include <gtest/gtest.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A filter that accepts every upgrade (the test stand-ins' way).
asio::awaitable<std::optional<net::HttpResponse>> accept_every_path(const net::ServerRequest&) {
    co_return std::nullopt;
}

// Where a server serves its connections: on strands of the context it listens on, or each on one
// thread of its own among the connection threads.
enum class Serving { on_the_context, on_connection_threads };

net::HttpServer make_server(net::Runtime& runtime, net::ContextThreads& threads, Serving serving,
                            net::HttpServerOptions options = {}) {
    if (serving == Serving::on_connection_threads)
        return net::HttpServer(runtime.context(), std::move(options), threads);
    return net::HttpServer(runtime.context(), std::move(options));
}

std::string serving_name(const ::testing::TestParamInfo<Serving>& info) {
    return info.param == Serving::on_the_context ? "OnTheContext" : "OnConnectionThreads";
}

// Every test of the fixture runs for both ways of serving.
class HttpServerTest : public ::testing::TestWithParam<Serving> {
protected:
    void TearDown() override {
        server.stop();
        net::shutdown_http_transfers();
        runtime.stop();
        threads.stop();
    }
    net::Runtime runtime{2};
    net::ContextThreads threads{2};
    net::HttpServer server = make_server(runtime, threads, GetParam());
};

INSTANTIATE_TEST_SUITE_P(Serving, HttpServerTest,
                         ::testing::Values(Serving::on_the_context, Serving::on_connection_threads), serving_name);

TEST_P(HttpServerTest, HandlerSeesMethodPathQueryBodyAndPeer) {
    server.set_handler([](net::ServerRequest req) -> asio::awaitable<net::HttpResponse> {
        net::HttpResponse res(200, "OK", {{"Content-Type", "text/plain"}},
                              req.method + " " + req.path + " " + req.query + " " + req.body + " " + req.peer_address);
        co_return res;
    });
    auto port = server.start();
    ASSERT_TRUE(port) << port.error();
    auto res = net::HttpClient().send_blocking(
        net::HttpRequest::post_json("http://127.0.0.1:" + std::to_string(*port) + "/api/tabs%2F1?x=1", "{}"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, "POST /api/tabs/1 x=1 {} 127.0.0.1");
}

TEST_P(HttpServerTest, RefusedUpgradeGetsTheFilterAnswer) {
    server.set_ws_handler(
        [](net::ServerRequest, std::shared_ptr<net::WsConnection>) -> asio::awaitable<void> { co_return; },
        [](const net::ServerRequest& req) -> asio::awaitable<std::optional<net::HttpResponse>> {
            if (req.path == "/ws/state") co_return std::nullopt;
            co_return net::HttpResponse(401, "Unauthorized", {}, R"({"error":"login"})");
        });
    auto port = server.start();
    ASSERT_TRUE(port);
    const std::string base = "ws://127.0.0.1:" + std::to_string(*port);
    auto refused = net::run_local(net::ws_connect(base + "/ws/other"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::WsConnectFailure::Handshake);
    EXPECT_NE(refused.error().message.find("401"), std::string::npos) << refused.error().message;
    // The accepted connection is dropped inside the job, so the local context runs out of work.
    bool accepted = net::run_local([&]() -> asio::awaitable<bool> {
        auto c = co_await net::ws_connect(base + "/ws/state");
        co_return c.has_value();
    }());
    EXPECT_TRUE(accepted);
}

TEST_P(HttpServerTest, StopClosesOpenConnections) {
    server.set_ws_handler(
        [](net::ServerRequest, std::shared_ptr<net::WsConnection> c) -> asio::awaitable<void> {
            while (true) {
                auto f = co_await c->next();
                if (!f || !*f) co_return;
            }
        },
        accept_every_path);
    auto port = server.start();
    ASSERT_TRUE(port);
    bool ended = net::run_local([&]() -> asio::awaitable<bool> {
        auto c = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(*port) + "/x");
        if (!c) co_return false;
        server.stop();
        auto f = co_await (*c)->next();
        co_return !f || !*f;
    }());
    EXPECT_TRUE(ended);
}

using testkit::RawConnection;

asio::awaitable<net::HttpResponse> answer_ok(net::ServerRequest req) {
    co_return net::HttpResponse(200, "OK", {}, "ok " + std::to_string(req.body.size()));
}

// Answers every request with `text` (held by the coroutine itself, not by a caller's lambda).
asio::awaitable<net::HttpResponse> answer_text(std::string text) {
    co_return net::HttpResponse(200, "OK", {}, std::move(text));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = testkit::kEventWait) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One peer each deadline is meant for; every one of them would otherwise hold its connection
// for as long as it goes on trickling.
struct DeadlineCase {
    const char* what;
    bool tls;
    std::function<void(net::HttpServerOptions&)> shorten;
    std::string opening;  // sent at once
    bool answer_first;    // the opening is a whole request, answered before the wait starts
    std::string trickle;  // then one byte every 40 ms, the last one again and again
    std::chrono::milliseconds deadline;
    net::DeadlineStep step;  // the deadline that must close the connection
};

// Options whose every deadline is an hour, so that only the one a test shortens can end a
// connection within the test's wait.
net::HttpServerOptions hour_long_deadlines() {
    net::HttpServerOptions options;
    options.tls_handshake_timeout = options.header_timeout = options.body_timeout = options.idle_timeout =
        options.write_timeout = 1h;
    return options;
}

constexpr std::chrono::milliseconds kDeadline{300};
// A deadline beyond the shortest time-out in use: the connection lives on past the shorter one.
constexpr std::chrono::milliseconds kLongerDeadline{900};

TEST(HttpServerLimits, TheOwnerTakesEverySlotTheNetworkAllButTheReserveOthersLessThePrivateReserve) {
    const net::HttpServerOptions options;
    EXPECT_EQ(options.private_reserve, 64u);
    struct Row {
        const char* peer;
        std::size_t cap;
    };
    const Row rows[] = {
        {"127.0.0.1", 512},    {"::1", 512},
        {"127.0.0.2", 496},    {"127.255.255.254", 496},
        {"10.0.0.1", 496},     {"10.231.0.2", 496},
        {"172.16.0.1", 496},   {"172.31.255.255", 496},
        {"192.168.1.20", 496}, {"fd12:3456::1", 496},
        {"fc00::1", 496},      {"::ffff:192.168.0.7", 496},
        {"172.32.0.1", 432},   {"172.15.255.255", 432},
        {"192.169.0.1", 432},  {"11.0.0.1", 432},
        {"169.254.1.1", 432},  {"100.64.0.9", 432},
        {"203.0.113.7", 432},  {"2001:db8::1", 432},
        {"fe80::1", 432},      {"not an address", 432},
    };
    for (const Row& r : rows) EXPECT_EQ(net::connection_cap_for(options, r.peer), r.cap) << r.peer;
    // Reserves beyond the total leave nothing rather than wrapping round.
    net::HttpServerOptions small;
    small.max_connections = 40;
    EXPECT_EQ(net::connection_cap_for(small, "203.0.113.7"), 0u);
    EXPECT_EQ(net::connection_cap_for(small, "10.0.0.1"), 24u);
    EXPECT_EQ(net::connection_cap_for(small, "127.0.0.1"), 40u);
}

TEST(HttpServerLimits, SlowOrSilentPeersAreDroppedAtTheirDeadline) {
    const net::HttpServerOptions defaults;
    EXPECT_EQ(defaults.tls_handshake_timeout, 10s);
    EXPECT_EQ(defaults.header_timeout, 10s);
    EXPECT_EQ(defaults.body_timeout, 30s);
    EXPECT_EQ(defaults.idle_timeout, 60s);

    const std::string slow_head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    const std::string whole_get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // A body longer than the trickle can send in the test's wait.
    const std::string post_head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
    const DeadlineCase cases[] = {
        {"head one byte at a time", false, [](auto& o) { o.header_timeout = kDeadline; }, "", false, slow_head,
         kDeadline, net::DeadlineStep::Head},
        {"silent from the start", false, [](auto& o) { o.header_timeout = kDeadline; }, "", false, "", kDeadline,
         net::DeadlineStep::Head},
        {"body one byte at a time", false, [](auto& o) { o.body_timeout = kDeadline; }, post_head, false,
         std::string(100, 'b'), kDeadline, net::DeadlineStep::Body},
        {"kept alive and silent after an answer", false, [](auto& o) { o.idle_timeout = kDeadline; }, whole_get, true,
         "", kDeadline, net::DeadlineStep::Idle},
        {"TLS handshake that never comes", true, [](auto& o) { o.tls_handshake_timeout = kDeadline; }, "", false, "",
         kDeadline, net::DeadlineStep::TlsHandshake},
        // The head deadline of a later request counts from its first byte, after the long idle one.
        {"second head one byte at a time", false, [](auto& o) { o.header_timeout = kDeadline; }, whole_get, true,
         slow_head, kDeadline, net::DeadlineStep::Head},
        {"body slower than its longer deadline", false,
         [](auto& o) {
             o.header_timeout = kDeadline;
             o.body_timeout = kLongerDeadline;
         },
         post_head, false, std::string(100, 'b'), kLongerDeadline, net::DeadlineStep::Body},
    };
    for (const auto& c : cases) {
        net::Runtime runtime{2};
        net::HttpServerOptions options = hour_long_deadlines();
        if (c.tls) {
            options.tls_cert_pem = testkit::default_pki().server_cert_pem;
            options.tls_key_pem = testkit::default_pki().server_key_pem;
        }
        c.shorten(options);
        net::ScopedDeadlineRecord record;
        net::HttpServer server(runtime.context(), options);
        server.set_handler(answer_ok);
        auto port = server.start();
        ASSERT_TRUE(port) << port.error();

        // Every deadline starts after this moment (the connection's, after the answer, or at the
        // later request's first byte), so no connection may end sooner than its deadline after it.
        const auto started = Clock::now();
        RawConnection peer(*port);
        ASSERT_TRUE(peer.connected()) << c.what;
        ASSERT_TRUE(peer.send(c.opening) || c.opening.empty()) << c.what;
        if (c.answer_first) {
            ASSERT_TRUE(peer.wait_for("ok 0", testkit::kEventWait)) << c.what;
        }
        // The peer never stops trickling (a deadline that each byte put off would never end
        // the connection) and every other deadline is an hour: the connection ends within the
        // wait only by the deadline under test, counted from its start.
        bool closed = false;
        if (c.trickle.empty()) {
            closed = peer.wait_closed(testkit::kEventWait);
        } else {
            const auto until = started + testkit::kEventWait;
            for (std::size_t i = 0; !closed && Clock::now() < until; ++i) {
                peer.send(std::string_view(c.trickle).substr(std::min(i, c.trickle.size() - 1), 1));
                closed = peer.wait_closed(40ms);
            }
        }
        const auto took = Clock::now() - started;
        EXPECT_TRUE(closed) << c.what;
        EXPECT_GE(took, c.deadline - 100ms) << c.what;
        // The deadline of the step, set to the option's time, is what closed it.
        const auto closes = record.closes();
        ASSERT_EQ(closes.size(), 1u) << c.what;
        EXPECT_EQ(closes[0].step, c.step) << c.what;
        EXPECT_EQ(closes[0].armed, c.deadline) << c.what;
        server.stop();
    }
}

// A peer that asks for a large answer and never reads it holds the write only until its deadline.
TEST(HttpServerLimits, AnAnswerThePeerDoesNotReadIsCutAtTheWriteDeadline) {
    EXPECT_EQ(net::HttpServerOptions{}.write_timeout, 30s);
    net::Runtime runtime{2};
    net::HttpServerOptions options = hour_long_deadlines();
    options.write_timeout = kDeadline;
    net::ScopedDeadlineRecord record;
    net::HttpServer server(runtime.context(), options);
    server.set_handler([](net::ServerRequest) -> asio::awaitable<net::HttpResponse> {
        // More than the two sockets' buffers hold, so that the write waits on the peer.
        co_return net::HttpResponse(200, "OK", {}, std::string(24u << 20, 'w'));
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    // The write, and its deadline, start after the request was sent.
    const auto started = Clock::now();
    RawConnection peer(*port);
    ASSERT_TRUE(peer.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The answer has started (its first bytes read, the rest left unread): its deadline runs.
    ASSERT_TRUE(peer.wait_for("HTTP/1.1 200", testkit::kEventWait));
    // Every other deadline is an hour: only the write deadline can end it within the wait.
    EXPECT_TRUE(wait_until([&] { return server.connections_open() == 0; }, testkit::kEventWait));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, kDeadline - 100ms);
    const auto closes = record.closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].step, net::DeadlineStep::Write);
    EXPECT_EQ(closes[0].armed, kDeadline);
    server.stop();
}

// What a handler sees of a request, one line per part: method, target, each field, the body.
asio::awaitable<net::HttpResponse> echo_request(net::ServerRequest req) {
    std::string out = req.method + " " + req.target + "\n";
    for (const auto& [name, value] : req.headers) out += name + "=" + value + "\n";
    out += "body=" + req.body;
    co_return net::HttpResponse(200, "OK", {}, out);
}

// The answers on one connection, each split into head and body by its length.
std::vector<std::pair<std::string, std::string>> answers_in(std::string_view bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!bytes.empty()) {
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        std::string head(bytes.substr(0, end + 4));
        const auto at = head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        out.emplace_back(head, std::string(bytes.substr(end + 4, length)));
        bytes.remove_prefix(std::min(bytes.size(), end + 4 + length));
    }
    return out;
}

TEST_P(HttpServerTest, RequestsReachTheHandlerAsSent) {
    server.set_handler(echo_request);
    auto port = server.start();
    ASSERT_TRUE(port);
    struct Row {
        const char* what;
        const char* version;              // of the requests and so of the answers
        std::vector<std::string> sends;   // written one after another
        std::vector<std::string> bodies;  // the answers' bodies, in order
        bool kept_open;                   // the connection serves another request after them
        const char* connection_field;     // the last answer's Connection field, "" for none
    };
    const Row rows[] = {
        {"fields in order, values without their blanks, a repeated name kept with its first",
         "HTTP/1.1",
         {"GET /f?x=1 HTTP/1.1\r\nHost: h\r\nB: 1\r\nA:   two  \r\nb: 3\r\n\r\n"},
         {"GET /f?x=1\nHost=h\nB=1\nb=3\nA=two\nbody="},
         true,
         ""},
        {"a chunked body in pieces",
         "HTTP/1.1",
         {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
         {"POST /c\nHost=h\nTransfer-Encoding=chunked\nbody=abcde"},
         true,
         ""},
        {"a head and body split at every point",
         "HTTP/1.1",
         {"PUT /p HTTP/1.1\r\nHo", "st: h\r\nContent-Len", "gth: 4\r\n\r", "\nab", "cd"},
         {"PUT /p\nHost=h\nContent-Length=4\nbody=abcd"},
         true,
         ""},
        {"two requests in one write, answered in order",
         "HTTP/1.1",
         {"GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nz"},
         {"GET /1\nHost=h\nbody=", "POST /2\nHost=h\nContent-Length=1\nbody=z"},
         true,
         ""},
        {"HTTP/1.0 without keep-alive is closed",
         "HTTP/1.0",
         {"GET /old HTTP/1.0\r\n\r\n"},
         {"GET /old\nbody="},
         false,
         ""},
        {"HTTP/1.0 asking for keep-alive stays open",
         "HTTP/1.0",
         {"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
         {"GET /old\nConnection=keep-alive\nbody="},
         true,
         "keep-alive"},
        {"HTTP/1.1 asking to close is closed",
         "HTTP/1.1",
         {"GET /bye HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
         {"GET /bye\nHost=h\nConnection=close\nbody="},
         false,
         "close"},
    };
    const std::string closing = "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    for (const Row& row : rows) {
        RawConnection peer(*port);
        for (const auto& piece : row.sends) {
            ASSERT_TRUE(peer.send(piece)) << row.what;
            std::this_thread::sleep_for(5ms);  // most likely separate reads; the answers are the same either way
        }
        if (row.kept_open) {
            // Open still: one more request on the connection is answered (and closes it).
            ASSERT_TRUE(peer.wait_for(row.bodies.back(), testkit::kEventWait)) << row.what << ": " << peer.received;
            ASSERT_TRUE(peer.send(closing)) << row.what;
        }
        EXPECT_TRUE(peer.wait_closed(testkit::kEventWait)) << row.what;
        const auto answers = answers_in(peer.received);
        ASSERT_EQ(answers.size(), row.bodies.size() + (row.kept_open ? 1 : 0)) << row.what << ": " << peer.received;
        for (std::size_t i = 0; i < row.bodies.size(); ++i) {
            EXPECT_EQ(answers[i].second, row.bodies[i]) << row.what;
            EXPECT_TRUE(answers[i].first.starts_with(std::string(row.version) + " 200 OK\r\n"))
                << row.what << ": " << answers[i].first;
        }
        if (row.kept_open) {
            EXPECT_TRUE(answers.back().second.starts_with("GET /last\n")) << row.what;
        }
        const std::string& last = answers[row.bodies.size() - 1].first;
        const auto field = last.find("\r\nConnection: ");
        const std::string connection =
            field == std::string::npos ? "" : last.substr(field + 14, last.find("\r\n", field + 2) - field - 14);
        EXPECT_EQ(connection, row.connection_field) << row.what << ": " << last;
    }
}

// The bytes of an answer, head and body: the handler's fields as given, then the browser safety
// fields (those of pages only for HTML), the length; a HEAD answer ends after its head.
TEST_P(HttpServerTest, AnswersAreWrittenByteForByte) {
    server.set_handler([](net::ServerRequest req) -> asio::awaitable<net::HttpResponse> {
        if (req.path == "/page")
            co_return net::HttpResponse(200, "OK", {{"content-type", "text/html; charset=utf-8"}, {"X-Extra", " v "}},
                                        "<p>hi</p>");
        if (req.path == "/own-frame")
            co_return net::HttpResponse(200, "", {{"Content-Type", "TEXT/HTML"}, {"X-Frame-Options", "SAMEORIGIN"}},
                                        "");
        if (req.path == "/repeated")
            co_return net::HttpResponse(200, "OK", {{"Set-Cookie", "a=1"}, {"X-A", "1"}, {"set-cookie", "b=2"}}, "r");
        if (req.path == "/unnamed") co_return net::HttpResponse(299, "", {{"X-T", "\tv \t"}, {"X-Empty", ""}}, "b");
        if (req.path == "/nothing") co_return net::HttpResponse(204, "No Content", {}, "");
        if (req.path == "/own-connection")
            co_return net::HttpResponse(200, "OK", {{"Connection", "keep-alive"}, {"X-B", "2"}}, "c");
        co_return net::HttpResponse(404, "", {{"content-type", "application/json"}}, R"({"error":"none"})");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    struct Row {
        const char* request;
        const char* answer;
    };
    const Row rows[] = {
        {"GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\nX-Extra: v\r\nX-Content-Type-Options: "
         "nosniff\r\n"
         "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nConnection: close\r\n"
         "Content-Length: 9\r\n\r\n<p>hi</p>"},
        {"HEAD /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\nX-Extra: v\r\nX-Content-Type-Options: "
         "nosniff\r\n"
         "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nConnection: close\r\n"
         "Content-Length: 9\r\n\r\n"},
        {"GET /own-frame HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: TEXT/HTML\r\nX-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: "
         "nosniff\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET /other HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\ncontent-type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Length: 16\r\n\r\n{\"error\":\"none\"}"},
        // Fields of one name, whatever their case, go out together, at the place of the first.
        {"GET /repeated HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX-A: 1\r\nX-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\nContent-Length: 1\r\n\r\nr"},
        // No reason given: the status's own (none known here), blanks and tabs trimmed, an empty value kept.
        {"GET /unnamed HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 299 <unknown-status>\r\nX-T: v\r\nX-Empty: \r\nX-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\nContent-Length: 1\r\n\r\nb"},
        {"GET /nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n"},
        // The handler's Connection field gives way to the connection's own.
        {"GET /own-connection HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-B: 2\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
         "Content-Length: 1\r\n\r\nc"},
    };
    for (const Row& row : rows) {
        RawConnection peer(*port);
        ASSERT_TRUE(peer.send(row.request));
        EXPECT_TRUE(peer.wait_closed(testkit::kEventWait)) << row.request;
        EXPECT_EQ(peer.received, row.answer) << row.request;
    }
}

// Answers larger than one TLS record (16 KiB) arrive whole over TLS as over plain TCP, and a
// kept-alive connection carries the next answer after them.
TEST(HttpServerAnswers, LargeBodiesArriveWholeOverTlsAndPlainTcp) {
    for (const bool tls : {false, true}) {
        net::Runtime runtime{2};
        net::HttpServerOptions options;
        if (tls) {
            options.tls_cert_pem = testkit::default_pki().server_cert_pem;
            options.tls_key_pem = testkit::default_pki().server_key_pem;
        }
        net::HttpServer server{runtime.context(), options};
        server.set_handler([](net::ServerRequest req) -> asio::awaitable<net::HttpResponse> {
            const std::size_t n = std::stoul(req.query);
            std::string body(n, 'b');
            for (std::size_t i = 0; i < n; i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
            co_return net::HttpResponse(200, "OK", {{"Content-Type", "application/octet-stream"}}, std::move(body));
        });
        auto port = server.start();
        ASSERT_TRUE(port) << port.error();
        net::HttpClientOptions client_options;
        client_options.extra_ca_pem = testkit::default_pki().ca_cert_pem;
        client_options.timeout = 10s;
        const net::HttpClient client(client_options);
        const std::string base = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(*port);
        for (const std::size_t n : {std::size_t{100}, std::size_t{16384}, std::size_t{20000}, std::size_t{1048586}}) {
            auto res = client.send_blocking(net::HttpRequest(net::HttpMethod::Get, base + "/f?" + std::to_string(n)));
            ASSERT_TRUE(res) << (tls ? "TLS " : "TCP ") << n << ": " << res.error();
            std::string expected(n, 'b');
            for (std::size_t i = 0; i < n; i += 4096) expected[i] = static_cast<char>('a' + (i / 4096) % 26);
            EXPECT_TRUE(res->body == expected) << (tls ? "TLS " : "TCP ") << n << ": got " << res->body.size();
        }
        server.stop();
        net::shutdown_http_transfers();
        runtime.stop();
    }
}

TEST(HttpServerLimits, ConnectionsBeyondThePeerAndTotalCapsAreClosedAtOnce) {
    net::Runtime runtime{2};
    // Every deadline is an hour: within the event wait a connection is closed only by a cap.
    {
        net::HttpServer server(runtime.context(), hour_long_deadlines());
        server.set_handler(answer_ok);
        auto port = server.start();
        ASSERT_TRUE(port);
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawConnection>(*port));
        ASSERT_TRUE(wait_until([&] { return server.connections_open() == 64; })) << server.connections_open();

        RawConnection extra(*port);
        ASSERT_TRUE(extra.connected());  // the kernel completes the connect; the server closes it
        EXPECT_TRUE(extra.wait_closed(testkit::kEventWait));
        EXPECT_TRUE(extra.received.empty());
        // Another peer address has its own allowance.
        RawConnection other_peer(*port, "127.0.0.2");
        ASSERT_TRUE(other_peer.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(other_peer.wait_for("ok 0", testkit::kEventWait));

        // The connections within the cap are served; one gone makes room for the next.
        ASSERT_TRUE(held[0]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(held[0]->wait_for("ok 0", testkit::kEventWait));
        held.pop_back();
        ASSERT_TRUE(wait_until([&] { return server.connections_open() == 64; }));  // 63 + other_peer
        RawConnection next(*port);
        ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(next.wait_for("ok 0", testkit::kEventWait));
        server.stop();
    }
    {
        // Four slots, the last two kept for the local user's own address.
        net::HttpServerOptions options = hour_long_deadlines();
        options.max_connections = 4;
        options.loopback_reserve = 2;
        EXPECT_EQ(net::HttpServerOptions{}.loopback_reserve, 16u);
        net::HttpServer server(runtime.context(), options);
        server.set_handler(answer_ok);
        auto port = server.start();
        ASSERT_TRUE(port);
        RawConnection a(*port, "127.0.0.2"), b(*port, "127.0.0.3");
        ASSERT_TRUE(wait_until([&] { return server.connections_open() == 2; }));
        RawConnection c(*port, "127.0.0.4");
        EXPECT_TRUE(c.wait_closed(testkit::kEventWait));  // only the reserve is left
        RawConnection owner1(*port), owner2(*port);
        ASSERT_TRUE(wait_until([&] { return server.connections_open() == 4; }));
        RawConnection owner3(*port);
        EXPECT_TRUE(owner3.wait_closed(testkit::kEventWait));  // the total cap holds for the local user too
        ASSERT_TRUE(owner2.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(owner2.wait_for("ok 0", testkit::kEventWait));
        ASSERT_TRUE(b.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(b.wait_for("ok 0", testkit::kEventWait));
        server.stop();
    }
}

TEST_P(HttpServerTest, HeadsBeyondTheirCapsGet414Or431AndHeadRequestsNoBody) {
    server.set_handler(answer_ok);
    auto port = server.start();
    ASSERT_TRUE(port);
    std::string fields = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) fields += "F" + std::to_string(i) + ": v\r\n";
    struct Row {
        const char* what;
        std::string request;
        const char* status;
    };
    const Row rows[] = {
        {"line at the cap", "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
        {"line one past the cap", "GET /" + std::string(8192 - 13, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414"},
        {"line beyond the parser's limit", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414"},
        {"100 fields", fields + "\r\n", "HTTP/1.1 200"},
        {"101 fields", fields + "F100: v\r\n\r\n", "HTTP/1.1 431"},
        {"block beyond its cap", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"block beyond the parser's limit", "GET / HTTP/1.1\r\nX: " + std::string(40000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431"},
    };
    for (const Row& row : rows) {
        RawConnection peer(*port);
        peer.send(row.request);
        EXPECT_TRUE(peer.wait_for("\r\n\r\n", testkit::kEventWait)) << row.what;
        EXPECT_TRUE(peer.received.starts_with(row.status)) << row.what << ": " << peer.received.substr(0, 40);
        EXPECT_NE(peer.received.find("X-Content-Type-Options: nosniff"), std::string::npos) << row.what;
    }

    RawConnection peer(*port);
    ASSERT_TRUE(peer.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(peer.wait_for("ok 0", testkit::kEventWait));
    // The HEAD answer's length is the body left out; the GET's answer follows it directly.
    const auto second = peer.received.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << peer.received;
    const std::string head = peer.received.substr(0, second);
    EXPECT_NE(head.find("Content-Length: 4\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST_P(HttpServerTest, BodiesBeyondTheLimitGet413) {
    server.set_handler(answer_ok);
    auto port = server.start();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/api/upload";
    EXPECT_EQ(net::HttpServerOptions{}.body_limit, 2u << 20);

    auto within = net::HttpClient().send_blocking(net::HttpRequest::post_json(url, std::string(2u << 20, 'x')));
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->status, 200);
    EXPECT_EQ(within->body, "ok " + std::to_string(2u << 20));

    auto beyond = net::HttpClient().send_blocking(net::HttpRequest::post_json(url, std::string(3u << 20, 'x')));
    ASSERT_TRUE(beyond) << beyond.error();
    EXPECT_EQ(beyond->status, 413);
}

TEST_P(HttpServerTest, AWebSocketHandlerWithoutAFilterAcceptsNoUpgrade) {
    std::atomic<int> handled{0};
    server.set_handler([&](net::ServerRequest) -> asio::awaitable<net::HttpResponse> {
        ++handled;
        co_return net::HttpResponse(200, "OK", {}, "page");
    });
    // A WebSocket handler without a filter accepts no path.
    server.set_ws_handler(
        [](net::ServerRequest, std::shared_ptr<net::WsConnection>) -> asio::awaitable<void> { co_return; });
    auto port = server.start();
    ASSERT_TRUE(port);
    auto refused = net::run_local(net::ws_connect("ws://127.0.0.1:" + std::to_string(*port) + "/ws/state"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::WsConnectFailure::Handshake);
    EXPECT_NE(refused.error().message.find("404"), std::string::npos) << refused.error().message;
    EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServerUpgrades, WithoutAWebSocketHandlerAnUpgradeGets404NotThePage) {
    net::Runtime runtime{2};
    net::HttpServer server(runtime.context(), net::HttpServerOptions{});
    std::atomic<int> handled{0};
    server.set_handler([&](net::ServerRequest) -> asio::awaitable<net::HttpResponse> {
        ++handled;
        co_return net::HttpResponse(200, "OK", {}, "page");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    auto refused = net::run_local(net::ws_connect("ws://127.0.0.1:" + std::to_string(*port) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("404"), std::string::npos) << refused.error().message;
    EXPECT_EQ(handled.load(), 0);
    server.stop();
}

struct PathCase {
    const char* target;
    int status;
};

TEST_P(HttpServerTest, PathsThatDecodeToNulOrADotDotSegmentGet400BeforeAnyHandler) {
    std::atomic<int> handled{0};
    std::atomic<int> filtered{0};
    server.set_handler([&](net::ServerRequest) -> asio::awaitable<net::HttpResponse> {
        ++handled;
        co_return net::HttpResponse(200, "OK", {}, "");
    });
    server.set_ws_handler(
        [](net::ServerRequest, std::shared_ptr<net::WsConnection>) -> asio::awaitable<void> { co_return; },
        [&](const net::ServerRequest&) -> asio::awaitable<std::optional<net::HttpResponse>> {
            ++filtered;
            co_return std::nullopt;
        });
    auto port = server.start();
    ASSERT_TRUE(port);
    const PathCase cases[] = {
        {"/a/%2e%2e/b", 400}, {"/a/../b", 400},  {"/..", 400},         {"/a/..%2fb", 400},
        {"/a/%2E%2E", 400},   {"/a/%00b", 400},  {"/a%5c..%5cb", 400}, {"/a/..b", 200},
        {"/a/b..", 200},      {"/a/.../b", 200}, {"/a/%2e/b", 200},    {"/a/b?x=..", 200},
    };
    int passed = 0;
    for (const auto& c : cases) {
        RawConnection peer(*port);
        ASSERT_TRUE(peer.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        peer.wait_closed(testkit::kEventWait);
        EXPECT_TRUE(peer.received.starts_with("HTTP/1.1 " + std::to_string(c.status)))
            << c.target << ": " << peer.received;
        if (c.status == 200) ++passed;
    }
    EXPECT_EQ(handled.load(), passed);
    // An upgrade is checked before its filter.
    RawConnection upgrade(*port);
    ASSERT_TRUE(
        upgrade.send("GET /ws/%2e%2e/x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    upgrade.wait_closed(testkit::kEventWait);
    EXPECT_TRUE(upgrade.received.starts_with("HTTP/1.1 400")) << upgrade.received;
    EXPECT_EQ(filtered.load(), 0);
}

// Every refusal the server makes itself goes through the refusal hook with what is wrong and the
// path as far as it was read, and is sent with `Connection: close` before the close; without a
// hook it is the text as one plain line.
TEST(HttpServerRefusals, EachRefusalReachesTheHookWithItsTextAndPath) {
    net::Runtime runtime{2};
    std::mutex mutex;
    std::vector<std::tuple<int, std::string, std::string, std::string>> seen;  // status, reason, text, path
    net::HttpServerOptions options;
    options.body_limit = 100;
    options.refusal_answer = [&](const net::ServerRefusal& r) {
        std::lock_guard lock(mutex);
        seen.emplace_back(r.status, std::string(r.reason), std::string(r.text), std::string(r.path));
        return net::HttpResponse(r.status, std::string(r.reason), {}, "hooked");
    };
    net::HttpServer server(runtime.context(), options);
    std::atomic<int> handled{0};
    server.set_handler([&](net::ServerRequest) -> asio::awaitable<net::HttpResponse> {
        ++handled;
        co_return net::HttpResponse(200, "OK", {}, "");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    struct Row {
        std::string request;
        int status;
        const char* text;
        const char* path;
    };
    const Row rows[] = {
        {"GET / HTTP/9.9\r\n\r\n", 400, "malformed request: unsupported HTTP version", ""},
        {"POST /api/x?q=1 HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, "malformed request: invalid Content-Length",
         "/api/x"},
        {"POST /api/x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
         "malformed request: conflicting Content-Length fields", "/api/x"},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "malformed request: invalid chunked body",
         "/c"},
        {"GET /api/%2e%2e/x HTTP/1.1\r\n\r\n", 400, "path contains a \"..\" segment", "/api/%2e%2e/x"},
        {"GET /a%00 HTTP/1.1\r\n\r\n", 400, "path contains a NUL byte", "/a%00"},
        {"POST /api/up HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413, "request body larger than 100 bytes", "/api/up"},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, "request line too long", ""},
        {"GET /h HTTP/1.1\r\nX: " + std::string(8200, 'b') + "\r\n\r\n", 431, "request header fields too large", "/h"},
        {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         404, "not found", "/ws"},
    };
    for (const Row& row : rows) {
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        RawConnection peer(*port);
        ASSERT_TRUE(peer.send(row.request));
        EXPECT_TRUE(peer.wait_closed(testkit::kEventWait)) << row.text;
        EXPECT_TRUE(peer.received.starts_with("HTTP/1.1 " + std::to_string(row.status) + " "))
            << row.text << ": " << peer.received.substr(0, 80);
        EXPECT_NE(peer.received.find("\r\nConnection: close\r\n"), std::string::npos) << row.text;
        EXPECT_TRUE(peer.received.ends_with("\r\n\r\nhooked")) << row.text << ": " << peer.received.substr(0, 200);
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 1u) << row.text;
        EXPECT_EQ(std::get<0>(seen[0]), row.status) << row.text;
        EXPECT_EQ(std::get<2>(seen[0]), row.text);
        // The 414's target outgrew the parser: no path is known then.
        if (row.status != 414) {
            EXPECT_EQ(std::get<3>(seen[0]), row.path) << row.text;
        }
        EXPECT_EQ(std::get<1>(seen[0]),
                  std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(row.status))))
            << row.text;
    }
    EXPECT_EQ(handled.load(), 0);
    server.stop();
}

TEST_P(HttpServerTest, WithoutAHookARefusalIsOnePlainLine) {
    server.set_handler(answer_ok);
    auto port = server.start();
    ASSERT_TRUE(port);
    RawConnection peer(*port);
    ASSERT_TRUE(peer.send("GET / HTTP/9.9\r\n\r\n"));
    EXPECT_TRUE(peer.wait_closed(testkit::kEventWait));
    EXPECT_EQ(peer.received,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 44\r\n\r\n"
              "malformed request: unsupported HTTP version\n");
}

// What a browser sends is capped at 1 MiB per message; what the server sends is not.
TEST_P(HttpServerTest, IncomingWebSocketMessagesAreCappedAndOutgoingOnesAreNot) {
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::string ended;
    server.set_ws_handler(
        [&](net::ServerRequest, std::shared_ptr<net::WsConnection> c) -> asio::awaitable<void> {
            auto sent = co_await c->send_binary(std::string(3u << 20, 's'));
            if (!sent) co_return;
            for (;;) {
                auto f = co_await c->next();
                std::lock_guard lock(mutex);
                if (!f) {
                    ended = f.error();
                    co_return;
                }
                if (!*f) co_return;
                if ((*f)->type == net::WsFrameType::Binary) sizes.push_back((*f)->data.size());
            }
        },
        accept_every_path);
    auto port = server.start();
    ASSERT_TRUE(port);
    const std::string url = "ws://127.0.0.1:" + std::to_string(*port) + "/ws/state";
    auto outcome = net::run_local([&]() -> asio::awaitable<std::string> {
        auto c = co_await net::ws_connect(url);
        if (!c) co_return "connect: " + c.error().message;
        auto big = co_await (*c)->next();
        if (!big || !*big || (*big)->data.size() != (3u << 20))
            co_return std::string("no large message from the server");
        if (!co_await (*c)->send_binary(std::string(net::kWsServerMaxMessageBytes, 'a'))) co_return "send 1";
        // The server may cut the connection while this is still being written: no check here.
        auto too_big = co_await (*c)->send_binary(std::string(net::kWsServerMaxMessageBytes + 1, 'b'));
        (void)too_big;
        // The server gives up on the connection: a Close (1009, too big) or the end (an error
        // included, when it cut the connection under the write).
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, testkit::kEventWait);
        for (;;) {
            auto r = co_await ((*c)->next() || limit.async_wait(asio::use_awaitable));
            if (r.index() == 1) co_return std::string("still open after the event wait");
            auto& f = std::get<0>(r);
            if (!f || !*f) co_return std::string("ended");
            if ((*f)->type == net::WsFrameType::Close) co_return "close " + std::to_string((*f)->close_code);
        }
    }());
    EXPECT_TRUE(outcome == "close 1009" || outcome == "ended") << outcome;
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !ended.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(sizes, std::vector<std::size_t>{net::kWsServerMaxMessageBytes});
}

// Frames handed to a connection faster than it can send them wait in a short queue; beyond it a
// send fails at once instead of holding memory for a browser that cannot keep up.
TEST_P(HttpServerTest, AtMost64OutgoingFramesWaitPerWebSocket) {
    std::promise<int> refused;
    server.set_ws_handler(
        [&](net::ServerRequest, std::shared_ptr<net::WsConnection> c) -> asio::awaitable<void> {
            // All 100 sends start on the connection's strand before its writer gets a turn.
            auto ex = c->executor();
            auto results = std::make_shared<std::vector<bool>>();
            auto left = std::make_shared<int>(100);
            auto done = std::make_shared<net::AsyncNotify>(ex);
            for (int i = 0; i < 100; ++i) {
                auto send = c->send_text("frame " + std::to_string(i));
                asio::co_spawn(ex, std::move(send),
                               [results, left, done](std::exception_ptr, std::expected<void, std::string> r) {
                                   results->push_back(r.has_value());
                                   if (--*left == 0) done->notify();
                               });
            }
            co_await done->wait();
            refused.set_value(static_cast<int>(std::count(results->begin(), results->end(), false)));
            for (;;) {
                auto f = co_await c->next();
                if (!f || !*f) co_return;
            }
        },
        accept_every_path);
    auto port = server.start();
    ASSERT_TRUE(port);
    EXPECT_EQ(net::HttpServerOptions{}.ws_write_queue, 64u);
    auto future = refused.get_future();
    int refusals = -1;
    // The frames sent are small enough for the socket buffers: the client reads them afterwards.
    std::vector<std::string> texts = net::run_local([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto c = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(*port) + "/ws/state");
        if (!c) co_return out;
        while (future.wait_for(0s) != std::future_status::ready) co_await net::sleep_for(5ms);
        refusals = future.get();
        while (static_cast<int>(out.size()) < 100 - refusals) {
            auto f = co_await (*c)->next();
            if (!f || !*f) break;
            if ((*f)->type == net::WsFrameType::Text) out.push_back((*f)->data);
        }
        co_return out;
    }());
    // One frame goes to the waiting writer at once, 64 wait behind it, the other 35 are refused
    // (36 when the writer had not taken the first one yet). Those sent are the first ones, in order.
    EXPECT_GE(refusals, 35);
    EXPECT_LE(refusals, 36);
    ASSERT_EQ(static_cast<int>(texts.size()), 100 - refusals);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], "frame " + std::to_string(i));
}

// The server pings a quiet WebSocket and closes it when the pings go unanswered: a browser that
// reads (and so answers) stays; one whose tab hangs is let go after the allowed pings.
TEST(HttpServerWebSocket, QuietConnectionsArePingedAndSilentOnesDropped) {
    EXPECT_EQ(net::HttpServerOptions{}.ws_ping_interval, 30s);
    EXPECT_EQ(net::HttpServerOptions{}.ws_max_unanswered_pings, 3u);
    // A reader sees more pings than a silent peer is allowed to leave unanswered, and is still
    // connected after them. Its interval is longer than the silent case's, so that only a reader
    // held up for three whole intervals could miss its answers.
    constexpr int kPingsRead = 5;
    for (const bool client_reads : {true, false}) {
        net::Runtime runtime{2};
        net::HttpServerOptions options;
        options.ws_ping_interval = client_reads ? 100ms : 40ms;
        net::HttpServer server(runtime.context(), options);
        server.set_ws_handler(
            [](net::ServerRequest, std::shared_ptr<net::WsConnection> c) -> asio::awaitable<void> {
                for (;;) {
                    auto f = co_await c->next();
                    if (!f || !*f) co_return;
                }
            },
            accept_every_path);
        auto port = server.start();
        ASSERT_TRUE(port);
        const std::string url = "ws://127.0.0.1:" + std::to_string(*port) + "/ws/state";
        struct Seen {
            int pings = 0;
            bool ended = false;
            std::size_t open_after = 0;
        };
        Seen seen = net::run_local([&]() -> asio::awaitable<Seen> {
            using namespace asio::experimental::awaitable_operators;
            Seen out;
            auto c = co_await net::ws_connect(url);
            if (!c) co_return out;
            const auto until = Clock::now() + testkit::kEventWait;
            if (client_reads) {
                // Reading answers every ping (the transport sends the pongs).
                while (out.pings < kPingsRead && Clock::now() < until) {
                    asio::steady_timer timer(co_await asio::this_coro::executor, until);
                    auto r = co_await ((*c)->read() || timer.async_wait(asio::use_awaitable));
                    if (r.index() == 1) break;
                    auto& view = std::get<0>(r);
                    if (!view || view->end) {
                        out.ended = true;
                        break;
                    }
                    if (view->type == net::WsFrameType::Ping) ++out.pings;
                }
            } else {
                // Nothing is read, so no ping is answered: the server's drop is the event.
                while (server.connections_open() != 0 && Clock::now() < until) co_await net::sleep_for(5ms);
            }
            out.open_after = server.connections_open();
            co_return out;
        }());
        if (client_reads) {
            EXPECT_FALSE(seen.ended);
            EXPECT_EQ(seen.pings, kPingsRead);
            EXPECT_EQ(seen.open_after, 1u);
        } else {
            // Dropped after three pings went unanswered.
            EXPECT_EQ(seen.open_after, 0u);
        }
        server.stop();
    }
}

// stop() from the test's thread while the accept loop runs on a multi-threaded context, with
// connections arriving: closing the acceptor and accepting on it never overlap (the thread
// sanitizer build sees the difference).
TEST(HttpServerStop, StopWhileConnectionsArriveOnAMultiThreadedContext) {
    net::Runtime runtime{4};
    net::ContextThreads threads{3};
    for (int round = 0; round < 40; ++round) {
        // Half the rounds hand the connections to threads of their own.
        net::HttpServer server =
            make_server(runtime, threads, round % 2 == 0 ? Serving::on_the_context : Serving::on_connection_threads);
        // The answer names this process and round: once the port is free, a server of another test
        // process may take it and answer the late connection below, which says nothing of this one.
        const std::string mark = "stopped server " + std::to_string(::getpid()) + " round " + std::to_string(round);
        server.set_handler([mark](net::ServerRequest) { return answer_text(mark); });
        auto port = server.start();
        ASSERT_TRUE(port);
        std::atomic<bool> stop{false};
        std::atomic<int> connects{0};
        std::thread client([&] {
            while (!stop.load()) {
                RawConnection c(*port);
                if (c.connected()) ++connects;
            }
        });
        ASSERT_TRUE(wait_until([&] { return connects.load() >= 3; }));
        server.stop();
        stop = true;
        client.join();
        // Stopped: a late connection is refused or closed, and never served by this server. (With
        // no listener, a loopback connect can meet itself when the kernel picks the port as its
        // source: it stays open and reads back its own request, so the check is that this server
        // does not answer it.)
        RawConnection late(*port);
        if (late.connected()) {
            (void)late.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
            (void)late.wait_closed(2s);
            EXPECT_EQ(late.received.find(mark), std::string::npos) << late.received;
        }
    }
}

// A handler whose wait is dropped without ever completing (what it waited on went away) ends the
// connection's frame unfinished: the connection is still released and closed, and a stop()
// afterwards has no close left that points at the destroyed stream.
TEST(HttpServerStop, AConnectionWhoseHandlerIsDroppedUnfinishedIsReleased) {
    net::Runtime runtime{2};
    net::HttpServer server(runtime.context(), net::HttpServerOptions{});
    std::mutex mutex;
    std::optional<asio::any_completion_handler<void()>> parked;
    server.set_handler([&](net::ServerRequest) -> asio::awaitable<net::HttpResponse> {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [&](auto handler) {
                std::lock_guard lock(mutex);
                parked.emplace(std::move(handler));
            },
            asio::use_awaitable);
        co_return net::HttpResponse(200, "OK", {}, "late");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    RawConnection client(*port);
    ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return parked.has_value();
    }));
    EXPECT_EQ(server.connections_open(), 1u);
    {
        std::lock_guard lock(mutex);
        parked.reset();  // destroyed, never called
    }
    EXPECT_TRUE(wait_until([&] { return server.connections_open() == 0; }));
    EXPECT_TRUE(client.wait_closed(testkit::kEventWait));
    server.stop();
    runtime.stop();
}

// Which thread served each request: the handler answers with its target and its thread's id.
asio::awaitable<net::HttpResponse> answer_thread(net::ServerRequest req) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return net::HttpResponse(200, "OK", {}, req.target + " on " + id.str() + " for " + req.target + "!");
}

// The thread ids of the contexts' threads, in their order.
std::vector<std::string> thread_ids(net::ContextThreads& threads) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        std::promise<std::string> id;
        asio::post(threads.context(i), [&] {
            std::ostringstream text;
            text << std::this_thread::get_id();
            id.set_value(text.str());
        });
        out.push_back(id.get_future().get());
    }
    return out;
}

// Sends a request for `target` and gives the thread its answer names; "" when none arrived.
std::string served_by(RawConnection& peer, const std::string& target) {
    if (!peer.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "";
    const std::string mark = target + " on ";
    const std::string last = " for " + target + "!";
    if (!peer.wait_for(last, testkit::kEventWait)) return "";
    const auto at = peer.received.find(mark) + mark.size();
    const auto end = peer.received.find(last, at);
    if (end == std::string::npos) return "";
    return peer.received.substr(at, end - at);
}

// With connection threads, each connection is served from start to end on one of them (every
// request of a kept-alive connection on the same thread, never on the listening context's), and a
// new connection goes to the thread with the fewest open: in turn while all stay open, and to the
// thread a closed one left.
TEST(HttpServerConnectionThreads, EachConnectionStaysOnOneThreadAndNewOnesGoWhereFewestAreOpen) {
    net::Runtime runtime{2};
    net::ContextThreads threads{3};
    ASSERT_EQ(threads.size(), 3u);
    const std::vector<std::string> ids = thread_ids(threads);
    ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    net::HttpServer server(runtime.context(), net::HttpServerOptions{}, threads);
    server.set_handler(answer_thread);
    auto port = server.start();
    ASSERT_TRUE(port);

    std::vector<std::unique_ptr<RawConnection>> peers;
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 6; ++i) {
        peers.push_back(std::make_unique<RawConnection>(*port));
        first.push_back(served_by(*peers.back(), "/c" + std::to_string(i) + "/1"));
        EXPECT_EQ(first.back(), ids[i % 3]) << "connection " << i;
    }
    // Later requests on each connection: the same thread as its first.
    for (std::size_t round = 2; round <= 3; ++round) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const std::string target = "/c" + std::to_string(i) + "/" + std::to_string(round);
            EXPECT_EQ(served_by(*peers[i], target), first[i]) << target;
        }
    }
    // Two closed on the second thread, one on the third: the next connections go there, the
    // second thread's first.
    peers[1].reset();
    peers[4].reset();
    peers[2].reset();
    ASSERT_TRUE(wait_until([&] { return server.connections_open() == 3; })) << server.connections_open();
    const std::vector<std::string> expected{ids[1], ids[1], ids[2], ids[0]};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        peers.push_back(std::make_unique<RawConnection>(*port));
        EXPECT_EQ(served_by(*peers.back(), "/n" + std::to_string(i)), expected[i]) << "new connection " << i;
    }
    server.stop();
    EXPECT_TRUE(wait_until([&] { return server.connections_open() == 0; }));
    threads.stop();
    runtime.stop();
}

}  // namespace
