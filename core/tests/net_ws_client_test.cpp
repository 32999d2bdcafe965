#include "net/async.hpp"
#include "net/ws_client.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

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

asio::awaitable<Conn> connect_or_fail(std::string url, WsConnectOptions options) {
    auto c = co_await tolvek::net::ws_connect(std::move(url), std::move(options));
    if (!c) {
        ADD_FAILURE() << c.error();
        co_return nullptr;
    }
    co_return *c;
}

asio::awaitable<Conn> connect_or_fail(std::string url) {
    return connect_or_fail(std::move(url), WsConnectOptions());
}

// The next frame, failing the test on an error or the end of the stream.
asio::awaitable<WsFrame> next_frame(WsConnection& c) {
    auto f = co_await c.next();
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
        co_await c->send_binary(std::string("\x00\x01\xff", 3));
    }());
    auto session = venue.wait_ws("/ws");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->upgrade().headers.get("X-Api-Key"), "k1");
    EXPECT_EQ(session->upgrade().query, "streams=a");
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
        asio::co_spawn(
            ex,
            [c]() -> asio::awaitable<void> {
                for (int i = 0; i < kCount; ++i) co_await c->send_text(std::to_string(i));
            },
            asio::detached);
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

TEST(WsClient, ConnectFailuresAreErrors) {
    std::uint16_t closed_port;
    {
        FakeVenue gone;
        closed_port = gone.port();
    }
    auto refused =
        run_local(tolvek::net::ws_connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/x?listenKey=s3"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("listenKey"), std::string::npos) << refused.error();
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

        auto untrusted = co_await tolvek::net::ws_connect(venue.ws_url() + "/tls");
        EXPECT_FALSE(untrusted);
    }());

    FakeVenue wrong({.tls = true, .cert_names = {"other.example"}});
    WsConnectOptions options;
    options.extra_ca_pem = wrong.ca_pem();
    options.ipv4_first = true;
    auto refused = run_local(tolvek::net::ws_connect(wrong.ws_url() + "/tls", options));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("TLS"), std::string::npos) << refused.error();
}

}  // namespace
