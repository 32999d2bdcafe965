/*
 * Runs the WebSocket client against local fake venues and listeners that never answer, covering
 * connecting, reading, writing, keep-alive and cancellation. A test body is a coroutine driven by
 * run_local. Where the venue must act while the client waits in a read, a helper thread makes the
 * venue's calls and is joined before the coroutine ends. What the venue recorded is checked from
 * its session, after waiting for the frames to arrive, because a finished write does not mean that
 * the peer has read it.
 */
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "net/socket_options.hpp"
#include "net/ws_client.hpp"
#include "testkit/fake_venue.hpp"
#include "testkit/sockets.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::FakeVenue;
using tolvek::net::run_local;
using tolvek::net::WsConnection;
using tolvek::net::WsConnectOptions;
using tolvek::net::WsFrame;
using tolvek::net::WsFrameType;
namespace asio = boost::asio;

using Conn = std::shared_ptr<WsConnection>;

// Records a test failure and returns null when the connect fails, so callers test the pointer and
// leave. The ASSERT macros cannot do this here: they use a plain return, which a coroutine does
// not allow. The parameters are taken by value so that they live in the coroutine's frame across
// suspensions.
asio::awaitable<Conn> connect_or_fail(std::string url, WsConnectOptions options) {
    auto c = co_await tolvek::net::ws_connect(std::move(url), std::move(options));
    if (!c) {
        ADD_FAILURE() << c.error().message;
        co_return nullptr;
    }
    co_return *c;
}

// Not a coroutine itself: it moves its arguments into the frame of the other overload and hands
// back that awaitable, so the temporary options do not dangle.
asio::awaitable<Conn> connect_or_fail(std::string url) {
    return connect_or_fail(std::move(url), WsConnectOptions());
}

// The next frame, failing the test on an error or the end of the stream.
asio::awaitable<WsFrame> next_frame(WsConnection& c) {
    auto f = co_await c.next();
    // Two layers are checked: the outer one is empty on a read error, the inner one at the end of
    // the stream. Both give a default frame, so the caller's own comparison still runs on a valid
    // object.
    if (!f || !*f) {
        ADD_FAILURE() << (f ? std::string("end of stream") : f.error());
        co_return WsFrame{};
    }
    co_return **f;
}

TEST(WsClient, TextAndBinaryBothWaysWithUpgradeHeaders) {
    FakeVenue venue;
    venue.on_ws_text("/ws", [](const std::string& t) { return std::vector<std::string>{"echo:" + t}; });
    run_local([&]() -> asio::awaitable<void> {
        WsConnectOptions options;
        options.headers.add("X-Api-Key", "k1");
        auto c = co_await connect_or_fail(venue.ws_url() + "/ws?streams=a", options);
        if (!c) co_return;
        co_await c->send_text(R"({"op":"subscribe"})");
        EXPECT_EQ((co_await next_frame(*c)).data, R"(echo:{"op":"subscribe"})");
        // The explicit length keeps the leading zero byte. Built from the literal alone, the
        // string would be empty.
        co_await c->send_binary(std::string("\x00\x01\xff", 3));
    }());
    auto session = venue.wait_ws("/ws");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->upgrade().headers.get("X-Api-Key"), "k1");
    EXPECT_EQ(session->upgrade().query, "streams=a");
    // The client may be done before the venue has read its last frame. Waiting for the binary
    // frame, which was sent second, means that both are recorded when frames() is read.
    ASSERT_TRUE(session->wait_for([](const WsFrame& f) { return f.type == WsFrameType::Binary; }));
    auto frames = session->frames();
    EXPECT_EQ(frames[0], (WsFrame{WsFrameType::Text, R"({"op":"subscribe"})", 0}));
    EXPECT_EQ(frames[1], (WsFrame{WsFrameType::Binary, std::string("\x00\x01\xff", 3), 0}));
}

TEST(WsClient, ServerFramesOfEveryKindReachTheReaderInOrder) {
    FakeVenue venue;
    std::vector<WsFrame> got;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/s");
        if (!c) co_return;
        // The fake's calls block until the frame is written, so they run off this thread.
        std::thread pusher([&] {
            auto s = venue.wait_ws("/s");
            s->send_text("hello");
            s->send_gzip_text(R"({"zipped":true})");
            s->ping("p1");
            // A pong that arrives after our Close would be discarded, so wait for it first.
            s->wait_for([](const WsFrame& f) { return f.type == WsFrameType::Pong && f.data == "p1"; });
            s->close(1001, "going away");
        });
        // A Close is delivered as a frame like the others, and the empty optional comes after it.
        // The failure path breaks out instead of returning, because a std::thread destroyed before
        // its join ends the process.
        for (;;) {
            auto f = co_await c->next();
            if (!f) {
                ADD_FAILURE() << f.error();
                break;
            }
            if (!*f) break;
            got.push_back(**f);
        }
        pusher.join();
    }());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (WsFrame{WsFrameType::Text, "hello", 0}));
    // The compressed text comes through as a binary frame, so only its type is compared here.
    EXPECT_EQ(got[1].type, WsFrameType::Binary);
    EXPECT_EQ(got[2], (WsFrame{WsFrameType::Ping, "p1", 0}));
    EXPECT_EQ(got[3], (WsFrame{WsFrameType::Close, "going away", 1001}));
    // The transport answered the ping with the same payload.
    auto session = venue.wait_ws("/s");
    EXPECT_TRUE(session->wait_for([](const WsFrame& f) { return f.type == WsFrameType::Pong && f.data == "p1"; }));
}

TEST(WsClient, ClientPingPongAndCloseReachTheServer) {
    FakeVenue venue;
    WsFrame pong_seen;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/p");
        if (!c) co_return;
        co_await c->send_ping("hb-7");
        // The venue's answer repeats the ping's payload, which ties this pong to that ping.
        pong_seen = co_await next_frame(*c);
        co_await c->send_pong();  // unsolicited and empty
        co_await c->close(1000, "bye");
        auto end = co_await c->next();
        // After the Close exchange only the end of the stream follows.
        while (end && *end && (*end)->type == WsFrameType::Close) end = co_await c->next();
        EXPECT_TRUE(end && !*end) << (end ? (*end ? (*end)->data : "") : end.error());
    }());
    EXPECT_EQ(pong_seen, (WsFrame{WsFrameType::Pong, "hb-7", 0}));
    auto s = venue.wait_ws("/p");
    // Waits for the close so that the client's Close frame is among the recorded ones before they
    // are indexed.
    ASSERT_TRUE(s->wait_closed());
    auto frames = s->frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], (WsFrame{WsFrameType::Ping, "hb-7", 0}));
    EXPECT_EQ(frames[1], (WsFrame{WsFrameType::Pong, "", 0}));
    EXPECT_EQ(frames[2], (WsFrame{WsFrameType::Close, "bye", 1000}));
}

TEST(WsClient, DroppedConnectionEndsTheReaderWithAnError) {
    FakeVenue venue;
    bool saw_error = false;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/d");
        if (!c) co_return;
        std::thread dropper([&] { venue.wait_ws("/d")->drop(); });
        auto f = co_await c->next();
        // The drop shows up once as an error. The read after it holds a value with an empty
        // optional inside, the same as an orderly end.
        saw_error = !f.has_value();
        auto after = co_await c->next();
        EXPECT_TRUE(after && !*after);
        // Writing to a dead connection fails instead of hanging.
        EXPECT_FALSE(co_await c->send_text("late"));
        dropper.join();
    }());
    EXPECT_TRUE(saw_error);
}

TEST(WsClient, ReaderAndWriterRunInSeparateCoroutines) {
    FakeVenue venue;
    constexpr int kCount = 200;
    venue.on_ws_text("/rw", [](const std::string& t) { return std::vector<std::string>{t}; });
    int received = 0;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/rw");
        if (!c) co_return;
        auto ex = co_await asio::this_coro::executor;
        // co_spawn keeps the closure alive for as long as the coroutine runs, so the captured
        // shared pointer holds the connection for the writer.
        asio::co_spawn(
            ex,
            [c]() -> asio::awaitable<void> {
                for (int i = 0; i < kCount; ++i) co_await c->send_text(std::to_string(i));
            },
            asio::detached);
        // The counter doubles as the expected text: after five frames the next one must be "5". A
        // failed read gives an empty frame, which matches no number, so the loop ends instead of
        // spinning on a dead connection.
        while (received < kCount) {
            auto f = co_await next_frame(*c);
            if (f.data != std::to_string(received)) {
                ADD_FAILURE() << "out of order: " << f.data;
                break;
            }
            ++received;
        }
    }());
    EXPECT_EQ(received, kCount);
}

// Writes from coroutines on other threads and on the connection's own context at once: every
// frame arrives once, and each writer's frames arrive in the order it sent them.
TEST(WsClient, WritesFromSeveralThreadsArriveOnceInEachWritersOrder) {
    FakeVenue venue;
    constexpr int kWriters = 6;
    constexpr int kEach = 150;
    tolvek::net::Runtime others(3);
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/many");
        if (!c) co_return;
        auto own = co_await asio::this_coro::executor;
        std::vector<std::future<int>> sent;
        for (int w = 0; w < kWriters; ++w) {
            // Arguments, not captures: the coroutine outlives this loop's closure.
            auto writer = [](Conn conn, int id) -> asio::awaitable<int> {
                int ok = 0;
                for (int k = 0; k < kEach; ++k)
                    if (co_await conn->send_text(std::to_string(id) + ":" + std::to_string(k))) ++ok;
                co_return ok;
            };
            // Writers 0, 2 and 4 run on the other runtime, and 1, 3 and 5 on the connection's own
            // executor, so sends from both kinds of place overlap.
            if (w % 2 == 0)
                sent.push_back(asio::co_spawn(others.context(), writer(c, w), asio::use_future));
            else
                sent.push_back(asio::co_spawn(own, writer(c, w), asio::use_future));
        }
        // Blocking in get() would stop the thread that also runs the odd writers and this
        // coroutine. The loop polls without waiting and sleeps in between, which lets them go on.
        for (auto& f : sent) {
            while (f.wait_for(0s) != std::future_status::ready) co_await tolvek::net::sleep_for(1ms);
            EXPECT_EQ(f.get(), kEach);
        }
    }());
    auto s = venue.wait_ws("/many");
    // 6 writers with 150 texts each make 900 that must arrive before the order is checked.
    ASSERT_TRUE(s && s->wait_for_texts(kWriters * kEach));
    std::vector<int> next(kWriters, 0);
    for (const auto& text : s->texts()) {
        const auto colon = text.find(':');
        const int w = std::stoi(text.substr(0, colon));
        const int k = std::stoi(text.substr(colon + 1));
        // Each text is "writer:number", and next holds the number due from that writer. After 0
        // and 1, a 3 is reported because 2 was due. Setting next to 4 then keeps that one gap from
        // failing the later texts too.
        EXPECT_EQ(k, next[w]) << "writer " << w;
        next[w] = k + 1;
    }
    // The last number from each writer is 149, so each entry ends at 150. This also catches a
    // writer whose final frames are missing.
    EXPECT_EQ(next, std::vector<int>(kWriters, kEach));
}

// Writes that cannot go out fail with their reason and leave the connection to the others: a
// control payload too long for its frame, and any write after the peer has gone.
TEST(WsClient, WritesThatCannotGoOutFailWithTheirReason) {
    FakeVenue venue;
    std::vector<std::string> errors;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/refuse");
        if (!c) co_return;
        // 126 bytes is one more than a control frame may carry. The send that follows must
        // succeed, which shows that the refusal left the connection usable.
        auto long_ping = co_await c->send_ping(std::string(126, 'p'));
        errors.push_back(long_ping ? std::string("sent") : long_ping.error());
        auto after = co_await c->send_text("still fine");
        errors.push_back(after ? std::string("sent") : after.error());
        // The peer goes once the frame written before has reached it.
        std::thread dropper([&] {
            auto session = venue.wait_ws("/refuse");
            session->wait_for_texts(1);
            session->drop();
        });
        // Returns only when the venue has dropped the connection, so the late write below meets a
        // connection already known to be gone.
        auto f = co_await c->next();
        EXPECT_FALSE(f.has_value());
        dropper.join();
        auto late = co_await c->send_text("late");
        errors.push_back(late ? std::string("sent") : late.error());
    }());
    EXPECT_EQ(errors, (std::vector<std::string>{"WebSocket control payload longer than 125 bytes", "sent",
                                                "WebSocket connection closed"}));
    auto s = venue.wait_ws("/refuse");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->texts(), std::vector<std::string>{"still fine"});
}

TEST(WsClient, ConnectFailuresAreErrors) {
    std::uint16_t closed_port;
    {
        // The venue picks a port and gives it up at the end of this block, which leaves a port
        // number that refuses connections.
        FakeVenue gone;
        closed_port = gone.port();
    }
    auto refused =
        run_local(tolvek::net::ws_connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/x?listenKey=s3"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, tolvek::net::WsConnectFailure::Connect);
    // The query can hold a key, so the error text must not repeat it.
    EXPECT_EQ(refused.error().message.find("listenKey"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(run_local(tolvek::net::ws_connect("http://127.0.0.1:1/")));
    EXPECT_FALSE(run_local(tolvek::net::ws_connect("not a url")));
}

TEST(WsClient, TlsWithTheGeneratedCaAndRefusalOfAWrongHostName) {
    FakeVenue venue({.tls = true});
    venue.on_ws_text("/tls", [](const std::string& t) { return std::vector<std::string>{t + "!"}; });
    run_local([&]() -> asio::awaitable<void> {
        WsConnectOptions trusting;
        trusting.extra_ca_pem = venue.ca_pem();
        trusting.ipv4_first = true;  // "localhost" may also resolve to ::1, where nothing listens
        auto c = co_await connect_or_fail(venue.ws_url() + "/tls", trusting);
        if (!c) co_return;
        co_await c->send_text("secure");
        EXPECT_EQ((co_await next_frame(*c)).data, "secure!");

        // Same venue, but without its CA in the options, so the certificate cannot be verified and
        // the connect must fail.
        auto untrusted = co_await tolvek::net::ws_connect(venue.ws_url() + "/tls");
        EXPECT_FALSE(untrusted);
    }());

    // The CA of this venue is given to the client, so the chain verifies and the host name is the
    // only thing left to refuse.
    FakeVenue wrong({.tls = true, .cert_names = {"other.example"}});
    WsConnectOptions options;
    options.extra_ca_pem = wrong.ca_pem();
    options.ipv4_first = true;
    auto refused = run_local(tolvek::net::ws_connect(wrong.ws_url() + "/tls", options));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("TLS"), std::string::npos) << refused.error().message;
}

}  // namespace

namespace {

using tolvek::net::WsConnectFailure;
using tolvek::net::WsConnectResult;
using tolvek::net::WsFrameView;
using tolvek::net::WsReadResult;

// One row of the failure table: what to connect to and with which options, then the kind of
// failure and the piece of message that must come back.
struct ConnectCase {
    std::string what;
    std::string url;
    WsConnectOptions options;
    WsConnectFailure kind;
    std::string fragment;  // part of the message
};

// Options that differ from the defaults only in the deadline and, if asked, in the address order.
WsConnectOptions with_timeout(std::chrono::milliseconds timeout, bool ipv4_first = false) {
    WsConnectOptions o;
    o.handshake_timeout = timeout;
    o.ipv4_first = ipv4_first;
    return o;
}

TEST(WsConnect, EveryFailureHasItsKind) {
    std::uint16_t closed_port;
    {
        FakeVenue gone;
        closed_port = gone.port();
    }
    FakeVenue refusing;
    testkit::Reply busy = testkit::Reply::json(R"({"msg":"slow down"})", 429);
    // The venue answers the upgrade itself with a 429, so the connection and the request succeed
    // and the failure belongs to the handshake step.
    refusing.refuse_ws("/ws", busy);
    FakeVenue tls_venue({.tls = true});
    testkit::SilentListener silent;
    testkit::BlackHoleListener hole;
    const std::string local = "127.0.0.1:";
    // The deadline of the cases that fail by themselves, far beyond what they take on a loaded
    // machine, so that none of them ends as a time-out instead.
    constexpr auto kGuard = 30s;
    WsConnectOptions bad_alpn = with_timeout(kGuard, true);
    bad_alpn.extra_ca_pem = tls_venue.ca_pem();
    // An ALPN name must have at least one byte, so the empty second entry makes the list invalid.
    // The venue's CA is set so that the certificate is not what fails.
    bad_alpn.alpn = {"http/1.1", ""};

    // The fragments also pin how much of the URL is shown. For the refused port the client
    // connects to "/x", while the message ends its address at "/".
    const std::vector<ConnectCase> cases = {
        {"no host", "wss:///swap-market", with_timeout(kGuard), WsConnectFailure::NoHost, "URL has no host"},
        {"not a URL", "not a url", with_timeout(kGuard), WsConnectFailure::BadUrl, "WebSocket URL error"},
        {"not a WebSocket scheme", "http://127.0.0.1:1/", with_timeout(kGuard), WsConnectFailure::BadUrl,
         "unsupported scheme http"},
        {"IPv6-only host with IPv4 first", "ws://[::1]:" + std::to_string(closed_port) + "/x",
         with_timeout(kGuard, true), WsConnectFailure::NoIpv4Address, "no usable address"},
        {"refused port", "ws://" + local + std::to_string(closed_port) + "/x", with_timeout(kGuard),
         WsConnectFailure::Connect, "WebSocket connect to ws://127.0.0.1:" + std::to_string(closed_port) + "/ failed"},
        {"upgrade refused with a status", refusing.ws_url() + "/ws?listenKey=secret", with_timeout(kGuard),
         WsConnectFailure::Handshake, "HTTP error: 429 Too Many Requests"},
        {"untrusted certificate", tls_venue.ws_url() + "/ws", with_timeout(kGuard, true), WsConnectFailure::Tls,
         "WebSocket TLS handshake with"},
        {"invalid ALPN name", tls_venue.ws_url() + "/ws", bad_alpn, WsConnectFailure::Tls,
         "invalid ALPN protocol name"},
        // The connect is the first step, so nothing else can run out of its deadline. The cases
        // that time out in a later step give the steps before it (a loopback connect, answered by
        // the kernel at once) a second, so that the step named is the one that never answers.
        {"SYN never answered", "ws://" + local + std::to_string(hole.port()) + "/x", with_timeout(150ms),
         WsConnectFailure::Timeout, "WebSocket connect to"},
        {"upgrade never answered", "ws://" + local + std::to_string(silent.port()) + "/x", with_timeout(1000ms),
         WsConnectFailure::Timeout, "WebSocket handshake with"},
        {"TLS handshake never answered", "wss://" + local + std::to_string(silent.port()) + "/x",
         with_timeout(1000ms), WsConnectFailure::Timeout, "WebSocket TLS handshake with"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        WsConnectResult r = run_local(tolvek::net::ws_connect(c.url, c.options));
        const auto took = std::chrono::steady_clock::now() - started;
        // Stops the test at the first connect that succeeds, since there would be no error to read
        // below.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind)
            << c.what << ": " << tolvek::net::connect_failure_name(r.error().kind) << " / " << r.error().message;
        EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << c.what << ": " << r.error().message;
        // Paths and queries can carry listen keys: never in the text.
        EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
        // One deadline for every step: the short ones end at the time it names, not at some
        // step's own limit, and never before it.
        if (c.kind == WsConnectFailure::Timeout) {
            const auto deadline = c.options.handshake_timeout;
            EXPECT_NE(r.error().message.find("timed out after " + std::to_string(deadline.count()) + " ms"),
                      std::string::npos)
                << r.error().message;
            // Only the lower bound is checked, because a busy machine can end a wait late but the
            // client must not give up early.
            EXPECT_GE(took, deadline) << c.what;
        }
    }
}

// An empty override leaves the built-in values in force. The expected values start with the on
// switch, and the other three follow the order of the override: 5 s, 2 s and 4 become 1, 5, 2, 4.
struct KeepAliveCase {
    const char* what;
    std::optional<tolvek::net::TcpKeepAlive> override_values;
    testkit::SocketKeepAlive expected;
};

TEST(WsConnect, TheClientSocketCarriesTcpKeepAlive) {
    const KeepAliveCase cases[] = {
        {"the constants", std::nullopt, {1, 60, 10, 3}},
        {"a test override", tolvek::net::TcpKeepAlive{5s, 2s, 4}, {1, 5, 2, 4}},
    };
    for (const auto& c : cases) {
        std::optional<tolvek::net::ScopedTcpKeepAlive> scoped;
        // Must be in place before the connect, because the socket gets its options while it is
        // being set up. It lives in the loop body, so an override does not reach the next case.
        if (c.override_values) scoped.emplace(*c.override_values);
        FakeVenue venue;
        run_local([&]() -> asio::awaitable<void> {
            auto conn = co_await connect_or_fail(venue.ws_url() + "/k");
            if (!conn) co_return;
            // The options are read from the kernel, through the process's own socket connected to
            // the venue's port. Each case has a new venue, so exactly one socket should match.
            const auto sockets = testkit::client_sockets_to(venue.port());
            EXPECT_EQ(sockets.size(), 1u) << c.what;
            if (!sockets.empty()) {
                EXPECT_EQ(testkit::keepalive_of(sockets[0]), c.expected) << c.what;
            }
            conn->drop();
        }());
    }
}

TEST(WsConnect, AlpnProtocolsOfferedOverTlsAreRecorded) {
    FakeVenue venue({.tls = true});
    venue.on("GET", "/rest", testkit::Reply::json("{}"));
    run_local([&]() -> asio::awaitable<void> {
        WsConnectOptions options;
        options.extra_ca_pem = venue.ca_pem();
        options.ipv4_first = true;
        options.alpn = {"http/1.1", "x-tolvek"};
        auto offering = co_await connect_or_fail(venue.ws_url() + "/alpn", options);
        // The first connect received its own copy of the options, so clearing the list affects
        // only the second connection, which must offer nothing.
        options.alpn.clear();
        auto plain = co_await connect_or_fail(venue.ws_url() + "/none", options);
        if (offering) offering->drop();
        if (plain) plain->drop();
    }());
    auto offering = venue.wait_ws("/alpn");
    auto plain = venue.wait_ws("/none");
    ASSERT_TRUE(offering && plain);
    EXPECT_EQ(offering->alpn_offered(), (std::vector<std::string>{"http/1.1", "x-tolvek"}));
    EXPECT_TRUE(plain->alpn_offered().empty());

    // HTTP requests carry what curl offered.
    tolvek::net::HttpClientOptions http;
    http.extra_ca_pem = venue.ca_pem();
    http.ipv4_only = true;
    ASSERT_TRUE(tolvek::net::HttpClient(http).send_blocking(tolvek::net::HttpRequest::get(venue.url("/rest"))));
    const auto seen = venue.requests("/rest");
    ASSERT_EQ(seen.size(), 1u);
    const auto& offered = seen[0].alpn_offered;
    // Only the presence of this name is checked, since curl decides which other protocols it
    // offers.
    EXPECT_NE(std::find(offered.begin(), offered.end(), "http/1.1"), offered.end());
    tolvek::net::shutdown_http_transfers();
}

// The view's bytes and the padding behind them, read in place by simdjson's on-demand parser.
std::optional<std::int64_t> read_n_in_place(simdjson::ondemand::parser& parser, const WsFrameView& view) {
    // simdjson may read past the end of the JSON, so the room behind it must really exist: the 7
    // bytes of {"n":3} need a capacity of 7 plus SIMDJSON_PADDING. A view that is too short gives
    // an empty result, which equals none of the expected numbers.
    if (view.capacity < view.data.size() + simdjson::SIMDJSON_PADDING) return std::nullopt;
    auto doc = parser.iterate(simdjson::padded_string_view(view.data.data(), view.data.size(), view.capacity));
    std::int64_t n = 0;
    // Errors from the parse and from the field lookup carry through to this one check.
    if (doc["n"].get_int64().get(n) != simdjson::SUCCESS) return std::nullopt;
    return n;
}

TEST(WsRead, DataFramesAreReadInPlaceWithTheirPadding) {
    // Ties the client's padding to the simdjson in use at compile time, so raising one without the
    // other breaks the build and not a read.
    static_assert(tolvek::net::kWsFramePadding >= simdjson::SIMDJSON_PADDING);
    FakeVenue venue;
    // The wrapper adds 22 bytes to the 1048576 of padding, 1048598 in all. The number stands last,
    // so the parser has to get through the whole frame to reach it.
    const std::string big = R"({"pad":")" + std::string(1u << 20, 'x') + R"(","n":1048576})";
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/r");
        if (!c) co_return;
        std::thread pusher([&] {
            auto s = venue.wait_ws("/r");
            s->send_text(R"({"n":1,"s":"BTCUSDT"})");
            s->send_binary(std::string("\x00\x01\xff", 3));
            s->send_text(big);
            s->send_text(R"({"n":3})");
        });
        simdjson::ondemand::parser parser;
        // Each view is used up before the next read starts, so nothing here depends on a view
        // outliving a later read.
        auto first = co_await c->read();
        EXPECT_TRUE(first && first->type == WsFrameType::Text && !first->end);
        if (first) {
            EXPECT_EQ(read_n_in_place(parser, *first), 1);
        }
        auto binary = co_await c->read();
        EXPECT_TRUE(binary && binary->type == WsFrameType::Binary);
        if (binary) {
            EXPECT_EQ(binary->data, std::string_view("\x00\x01\xff", 3));
        }
        auto large = co_await c->read();
        EXPECT_TRUE(large && large->data.size() == big.size());
        if (large) {
            EXPECT_EQ(read_n_in_place(parser, *large), 1048576);
        }
        auto last = co_await c->read();
        if (last) {
            EXPECT_EQ(read_n_in_place(parser, *last), 3);
        }
        pusher.join();
    }());
}

TEST(WsRead, ControlFramesComeAsTheyArriveAndTheEndIsNotAnError) {
    FakeVenue venue;
    std::vector<std::pair<WsFrameType, std::string>> got;
    std::vector<std::uint16_t> codes;
    bool ended_in_order = false;
    bool end_repeats = false;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/c");
        if (!c) co_return;
        // Taken before the venue sends anything, as the baseline that the later frames must move
        // forward.
        const auto connected_at = c->last_frame_at();
        std::thread pusher([&] {
            auto s = venue.wait_ws("/c");
            s->ping("p1");  // nothing follows it for now: the read must give it alone
            s->wait_for([](const WsFrame& f) { return f.type == WsFrameType::Pong && f.data == "p1"; });
            s->send_text("data");
            s->wait_for([](const WsFrame& f) { return f.type == WsFrameType::Ping && f.data == "mine"; });
            s->close(1001, "going away");
        });
        for (;;) {
            auto r = co_await c->read();
            if (!r) {
                ADD_FAILURE() << r.error();
                break;
            }
            if (r->end) {
                ended_in_order = true;
                break;
            }
            // The view's bytes are copied into a string because the list is compared long after
            // further reads.
            got.emplace_back(r->type, std::string(r->data));
            codes.push_back(r->close_code);
            // This ping is what the venue waits for before it closes. Each side moves only after
            // the other's last step, which is why one exact order of the four frames can be
            // expected.
            if (r->type == WsFrameType::Text) co_await c->send_ping("mine");
        }
        // Reading past the end must not hang or fail: it reports the end again.
        auto again = co_await c->read();
        end_repeats = again && again->end;
        EXPECT_GT(c->last_frame_at(), connected_at);
        pusher.join();
    }());
    const std::vector<std::pair<WsFrameType, std::string>> expected = {{WsFrameType::Ping, "p1"},
                                                                       {WsFrameType::Text, "data"},
                                                                       {WsFrameType::Pong, "mine"},
                                                                       {WsFrameType::Close, "going away"}};
    EXPECT_EQ(got, expected);
    // The index below needs four entries, so a shorter list has to stop the test here.
    ASSERT_EQ(codes.size(), 4u);
    EXPECT_EQ(codes[3], 1001);
    EXPECT_TRUE(ended_in_order);
    EXPECT_TRUE(end_repeats);
}

TEST(WsRead, AReadErrorIsAnErrorOnceThenTheEnd) {
    FakeVenue venue;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/e");
        if (!c) co_return;
        std::thread dropper([&] { venue.wait_ws("/e")->drop(); });
        auto failed = co_await c->read();
        EXPECT_FALSE(failed);
        // The message must say that the peer left without a Close, which sets this apart from an
        // orderly end.
        if (!failed) {
            EXPECT_NE(failed.error().find("without closing handshake"), std::string::npos) << failed.error();
        }
        auto after = co_await c->read();
        EXPECT_TRUE(after && after->end);
        dropper.join();
    }());
}

TEST(WsRead, ACancelledReadLeavesTheConnectionReadable) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeVenue venue;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/x");
        if (!c) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        auto read = c->read();
        auto wait = timer.async_wait(asio::use_awaitable);
        // The operator waits for whichever finishes first and cancels the other. Nothing has been
        // sent, so the timer wins after 30 ms with index 1, and the read is cancelled while it
        // waits.
        auto first = co_await (std::move(read) || std::move(wait));
        EXPECT_EQ(first.index(), 1u);
        std::thread pusher([&] { venue.wait_ws("/x")->send_text("later"); });
        // A fresh read on the same connection must still get the whole next frame.
        auto later = co_await c->read();
        EXPECT_TRUE(later && later->data == "later") << (later ? std::string(later->data) : later.error());
        pusher.join();
    }());
}

TEST(WsRead, PreEncodedFramesPushedAtOnceReadBackInOrder) {
    FakeVenue venue;
    // The lengths cover the three ways a WebSocket header states a size: 1 fits the 7-bit field,
    // 300 needs the 16-bit one, and 70000 is past 65535 and needs the 64-bit one.
    const std::vector<std::string> texts = {"a", std::string(300, 'b'), std::string(70000, 'c'), R"({"n":4})"};
    std::vector<std::string> got;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/raw");
        if (!c) co_return;
        // All four frames go out in one raw write, so several can reach the client together. It
        // has to find where each ends without losing the bytes of the next.
        std::thread pusher(
            [&] { EXPECT_TRUE(venue.wait_ws("/raw")->send_raw(testkit::encode_ws_text_frames(texts))); });
        while (got.size() < texts.size()) {
            auto r = co_await c->read();
            if (!r || r->end || r->type != WsFrameType::Text) {
                ADD_FAILURE() << "stream broke after " << got.size();
                break;
            }
            got.emplace_back(r->data);
        }
        pusher.join();
    }());
    EXPECT_EQ(got, texts);
}

TEST(FakeVenueStall, AStalledVenueAnswersNothingButKeepsTheConnection) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeVenue venue;
    run_local([&]() -> asio::awaitable<void> {
        auto c = co_await connect_or_fail(venue.ws_url() + "/st");
        if (!c) co_return;
        auto session = venue.wait_ws("/st");
        // From here on the venue neither sends nor answers, although its socket stays open.
        session->stall();
        EXPECT_FALSE(session->send_text("after the stall"));
        co_await c->send_ping("anyone?");
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        auto read = c->read();
        auto wait = timer.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(read) || std::move(wait));
        // Index 1 is the timer: 300 ms passed with neither a pong nor other data.
        EXPECT_EQ(first.index(), 1u) << "no pong and no frame from a stalled venue";
        EXPECT_EQ(testkit::client_sockets_to(venue.port()).size(), 1u) << "the TCP connection stays open";
        EXPECT_FALSE(session->closed());
        std::thread dropper([&] { session->drop(); });
        // The earlier read was cancelled by the timer, so this one also shows that the connection
        // stayed readable and still notices the drop.
        auto dropped = co_await c->read();
        EXPECT_FALSE(dropped) << "the venue's drop ends the connection";
        dropper.join();
    }());
}

}  // namespace

namespace {

// Sets or clears IFF_UP on the loopback device of the calling thread's network namespace.
bool set_loopback_up(bool up, std::string& error) {
    // No data goes through this socket. It only gives the ioctl calls a handle, and it belongs to
    // the network namespace of the thread that opens it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    // The struct starts zeroed and the last byte is left alone, so the name stays terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are fetched first so that only IFF_UP changes and the device's other flags
    // are written back as they were.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        if (up)
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        else
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    // The error text is built before the descriptor is closed, because close may change errno.
    if (!ok) error = std::string("loopback flags: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

// A peer that vanishes at the network level (its packets dropped, no FIN, no RST) and a client
// that sends nothing: only TCP keep-alive can find it. The test runs in a private network
// namespace of its own thread, where taking the loopback device down drops every packet.
TEST(WsKeepAlive, APeerThatVanishesIsFoundDeadByKeepAlive) {
    // A reason to skip is kept apart from a failure: the first means the machine does not allow
    // the set-up, the second that keep-alive did not do its work. The thread writes both, and they
    // are read only after the join.
    std::string skip;
    std::string failure;
    testkit::SocketKeepAlive in_force;
    std::thread isolated([&] {
        // This moves only the calling thread, so the rest of the process keeps its network.
        // Sockets and threads created from here on belong to the new namespace, so the venue must
        // be built after it. It needs privileges that a test run may lack, hence the skip.
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = std::string("no private network namespace here (unshare: ") + std::strerror(errno) + ")";
            return;
        }
        // A new network namespace starts with its loopback device down, so nothing could connect
        // to the venue before this.
        if (!set_loopback_up(true, skip)) return;
        // Shortest the kernel allows: first probe after 1 s, given up after one unanswered probe.
        const tolvek::net::ScopedTcpKeepAlive keepalive({1s, 1s, 1});
        FakeVenue venue;
        run_local([&]() -> asio::awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto c = co_await connect_or_fail(venue.ws_url() + "/gone");
            if (!c) co_return;
            if (!venue.wait_ws("/gone")) {
                failure = "no session";
                co_return;
            }
            const auto sockets = testkit::client_sockets_to(venue.port());
            if (sockets.size() != 1) {
                failure = "not one client socket";
                co_return;
            }
            // Read while the connection is still healthy, to show later which probe settings were
            // at work.
            in_force = testkit::keepalive_of(sockets[0]);
            std::string error;
            if (!set_loopback_up(false, error)) {
                failure = error;
                co_return;
            }
            // Nothing else ends the read: the kernel's own keep-alive would wait two hours.
            asio::steady_timer guard(co_await asio::this_coro::executor, testkit::kEventWait);
            auto read = c->read();
            auto wait = guard.async_wait(asio::use_awaitable);
            // Index 0 means that the read ended first. It must then hold an error that speaks of a
            // time-out, since a reset or an orderly end would mean the peer was not silent after
            // all.
            auto first = co_await (std::move(read) || std::move(wait));
            if (first.index() != 0)
                failure = "the dead peer was not found";
            else if (std::get<0>(first))
                failure = "a frame instead of a read error";
            else if (std::get<0>(first).error().find("timed out") == std::string::npos)
                failure = "unexpected error: " + std::get<0>(first).error();
        }());
    });
    isolated.join();
    // Comes before the checks, because after a skip the socket options were never read and would
    // not match.
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_TRUE(failure.empty()) << failure;
    // The probes that found it are the shortened ones (about two seconds), not the constants'.
    EXPECT_EQ(in_force, (testkit::SocketKeepAlive{1, 1, 1, 1}));
}

}  // namespace
