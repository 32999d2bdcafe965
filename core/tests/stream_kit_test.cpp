#include "stream/kit.hpp"
#include "stream/pace_record.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "binance/stream.hpp"
#include "binance_spot/stream.hpp"
#include "bybit/private_stream.hpp"
#include "bybit/stream.hpp"
#include "engine/tasks/streams.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "net/socket_options.hpp"
#include "stream_test_support.hpp"
#include "testkit/fake_venue.hpp"
#include "testkit/sockets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using tolvek::StreamCommand;
namespace stream = tolvek::stream;
namespace net = tolvek::net;

// ---- Backoff ----

TEST(StreamBackoff, DoublesToTheCapWithJitterAndNamesTheNominalStep) {
    stream::BackoffPolicy policy;  // 3 s, ×2, 60 s cap, ±20 %
    for (std::uint32_t seed : {1u, 2u, 99u}) {
        stream::Backoff backoff(policy, seed);
        const std::vector<std::int64_t> nominal = {3, 6, 12, 24, 48, 60, 60, 60, 60, 60};
        std::set<std::int64_t> waits;
        for (std::int64_t step : nominal) {
            const auto s = backoff.next();
            EXPECT_EQ(s.nominal_s, step) << "seed " << seed;
            EXPECT_GE(s.wait.count(), step * 800) << step;
            EXPECT_LE(s.wait.count(), step * 1200) << step;
            waits.insert(s.wait.count());
        }
        EXPECT_GT(waits.size(), 5u) << "jitter spreads the waits";
    }
}

TEST(StreamBackoff, ScaledTimingsShortenTheWaitsButNotTheNamedSteps) {
    stream::ScopedTiming first{stream::kReconnectDelay, 30ms};
    stream::ScopedTiming cap{stream::kBackoffCap, 600ms};
    stream::ScopedRatio jitter{stream::kBackoffJitter, 0.0};
    stream::Backoff backoff(stream::BackoffPolicy::standard());
    const std::vector<std::pair<std::int64_t, std::int64_t>> steps = {{30, 3},   {60, 6},   {120, 12}, {240, 24},
                                                                      {480, 48}, {600, 60}, {600, 60}};
    for (const auto& [wait, nominal] : steps) {
        const auto s = backoff.next();
        EXPECT_EQ(s.wait.count(), wait);
        EXPECT_EQ(s.nominal_s, nominal);
    }
}

TEST(StreamBackoff, OnlyAConnectionUpForTheResetTimeStartsOver) {
    stream::BackoffPolicy policy;
    policy.jitter = 0;
    stream::Backoff backoff(policy);
    const auto t0 = std::chrono::steady_clock::now();
    backoff.next();
    backoff.next();
    backoff.connected(t0);
    backoff.disconnected(t0 + 59s);
    EXPECT_EQ(backoff.next().nominal_s, 12);  // 59 s up is not enough
    backoff.connected(t0);
    backoff.disconnected(t0 + 60s);
    EXPECT_EQ(backoff.next().nominal_s, 3);
}

// ---- Pacer ----

TEST(StreamPacer, AtMostTheLimitInAnyWindow) {
    stream::Pacer pacer(5, 100ms);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pacer.allows(t0 + std::chrono::milliseconds(i)));
        pacer.record(t0 + std::chrono::milliseconds(i));
    }
    EXPECT_FALSE(pacer.allows(t0 + 50ms));
    EXPECT_EQ(pacer.next_free(t0 + 50ms), t0 + 100ms);
    EXPECT_TRUE(pacer.allows(t0 + 100ms));  // the first frame left the window
    pacer.record(t0 + 100ms);
    EXPECT_FALSE(pacer.allows(t0 + 100ms));
    EXPECT_EQ(pacer.next_free(t0 + 100ms), t0 + 101ms);
}

// ---- Timer ----

TEST(StreamTimer, OncePeriodicAndCancel) {
    struct Seen {
        std::vector<int> fired;
        std::chrono::steady_clock::duration until_fourth_tick{};  // or the first wake-up after it
    };
    // Runs until the periodic timer fired four times (or a generous deadline passed, which fails
    // below): no count is taken over a window of wall-clock time, which a loaded machine stretches.
    auto job = [](std::chrono::milliseconds wait) -> net::awaitable<Seen> {
        auto ex = co_await net::asio::this_coro::executor;
        auto wake = std::make_shared<net::AsyncNotify>(ex);
        const auto started = std::chrono::steady_clock::now();
        stream::Timer once(ex, wake);
        stream::Timer ticks(ex, wake);
        stream::Timer cancelled(ex, wake);
        once.once(wait);
        ticks.periodic(wait);
        cancelled.once(wait);
        cancelled.cancel();
        stream::Timer deadline(ex, wake);
        deadline.once(30s);
        Seen seen{std::vector<int>(3, 0)};
        while (seen.fired[1] < 4 && !deadline.take()) {
            co_await wake->wait();
            while (once.take()) ++seen.fired[0];
            while (ticks.take()) ++seen.fired[1];
            while (cancelled.take()) ++seen.fired[2];
        }
        seen.until_fourth_tick = std::chrono::steady_clock::now() - started;
        co_return seen;
    };
    const auto seen = net::run_local(job(40ms));
    // The one-shot timer (due at one period) fired before the fourth tick, once; the cancelled one
    // never; and no tick came early: n ticks take at least n periods from the start.
    EXPECT_EQ(seen.fired[0], 1);
    EXPECT_GE(seen.fired[1], 4);
    EXPECT_EQ(seen.fired[2], 0);
    EXPECT_GE(seen.until_fourth_tick, seen.fired[1] * 40ms);
}

// ---- Shared streams against a fake venue ----

struct BybitKit : testing::Test {
    stream_test::ShortTimings timings{60ms};
    stream::ScopedTiming ping{tolvek::kBybitPingInterval, 100ms};
    testkit::FakeVenue venue;
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state =
        stream_test::make_state({stream_test::tab(1), stream_test::tab(2, "ETHUSDT", "ETHUSDT")});
    std::optional<net::UnboundedSender<StreamCommand>> commands;
    std::optional<Job<void>> job;

    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        job.emplace(tolvek::run_bybit_shared_stream(venue.ws_url() + "/v5/public/linear", "linear", state,
                                                    stream::SharedStreamInput(std::move(rx))));
    }
};

std::vector<std::string> sorted_subscribes(const testkit::FakeWsSession& session) {
    std::vector<std::string> out;
    for (const std::string& t : session.texts())
        if (t.find("subscribe") != std::string::npos) out.push_back(t);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(BybitKit, AVenueThatGoesSilentIsDroppedAfterThreePingIntervalsAndEveryKeyIsSubscribedAgain) {
    // Stamped before the stream starts, so before any timer of it: the lower bound holds however
    // late this thread sees the frames.
    const auto started = std::chrono::steady_clock::now();
    stream::ScopedSilenceRecord checks;
    start({StreamCommand::subscribe("BTCUSDT", "", 1, true), StreamCommand::subscribe("ETHUSDT", "", 2, true)});
    auto first = venue.wait_ws("/v5/public/linear");
    ASSERT_TRUE(first && first->wait_for_texts(2));
    // The venue answers nothing, not even the pings: three ping intervals later the stream gives up.
    auto second = venue.wait_ws("/v5/public/linear", 1);
    ASSERT_TRUE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 280ms);
    // Given up by the first check that read three intervals of silence, not later.
    EXPECT_EQ(stream_test::silence_rule_broken(checks.checks(), 300ms), "");
    EXPECT_TRUE(first->wait_closed());
    const auto sent = first->texts();
    EXPECT_GE(std::count(sent.begin(), sent.end(), R"({"op":"ping"})"), 2);
    ASSERT_TRUE(wait_until([&] { return sorted_subscribes(*second).size() == 2; }));
    EXPECT_EQ(sorted_subscribes(*second),
              (std::vector<std::string>{R"({"args":["tickers.BTCUSDT"],"op":"subscribe"})",
                                        R"({"args":["tickers.ETHUSDT"],"op":"subscribe"})"}));
    EXPECT_TRUE(logs.contains("Bybit shared WS: reconnecting in 3s..."));

    // A venue that answers every ping keeps the connection.
    venue.on_ws_text("/v5/public/linear", [](const std::string& text) {
        if (text == R"({"op":"ping"})") return std::vector<std::string>{R"({"op":"pong","success":true})"};
        return std::vector<std::string>{};
    });
    auto third = venue.wait_ws("/v5/public/linear", 2);
    ASSERT_TRUE(third && third->wait_for_texts(2));
    // The checks from here on are the answering connections' (the silent one was given up before
    // the third came). Two checks in a row keep one connection past twice the limit, which only
    // pongs can do: without frames the first check gives up. Each applies the rule; a pong late on
    // a loaded machine may rightly cost a connection, and the next one is judged.
    const std::size_t from = checks.checks().size();
    ASSERT_TRUE(wait_until([&] {
        const auto all = checks.checks();
        for (std::size_t i = from + 1; i < all.size(); ++i)
            if (!all[i - 1].gave_up && !all[i].gave_up) return true;
        return false;
    }));
    const auto all = checks.checks();
    for (std::size_t i = from; i < all.size(); ++i) {
        SCOPED_TRACE("check " + std::to_string(i) + " read " + std::to_string(all[i].silent_for.count()) + " ms");
        EXPECT_EQ(all[i].limit, 300ms);
        EXPECT_EQ(all[i].gave_up, all[i].silent_for >= 300ms);
    }
    commands.reset();
    EXPECT_TRUE(job->finished());
}

TEST_F(BybitKit, AStalledVenueIsDroppedAfterThreePingIntervalsAndEveryKeyIsSubscribedAgain) {
    // A live venue answers every ping, so the connection stays over many ping intervals.
    venue.on_ws_text("/v5/public/linear", [](const std::string& text) {
        if (text == R"({"op":"ping"})") return std::vector<std::string>{R"({"op":"pong","success":true})"};
        return std::vector<std::string>{};
    });
    start({StreamCommand::subscribe("BTCUSDT", "", 1, true), StreamCommand::subscribe("ETHUSDT", "", 2, true)});
    auto first = venue.wait_ws("/v5/public/linear");
    ASSERT_TRUE(first && first->wait_for_texts(2));
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(venue.ws_sessions("/v5/public/linear").size(), 1u);
    first->send_text(R"({"topic":"tickers.BTCUSDT","data":{"symbol":"BTCUSDT","markPrice":"50000"}})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.mark_price == 50000; }));

    // The venue hangs with the TCP connection open: no pong, no read, no Close answer.
    stream::ScopedSilenceRecord checks;
    const auto stalled_at = std::chrono::steady_clock::now();
    first->stall();
    auto second = venue.wait_ws("/v5/public/linear", 1);
    ASSERT_TRUE(second);
    const auto waited = std::chrono::steady_clock::now() - stalled_at;
    EXPECT_GE(waited, 190ms);  // three intervals from the last pong, which came at most one before
    // Given up by the first check that read three intervals of silence, not later.
    EXPECT_EQ(stream_test::silence_rule_broken(checks.checks(), 300ms), "");
    // The client closed its end of the stalled connection: one socket left, the new one.
    EXPECT_TRUE(wait_until([&] { return testkit::client_sockets_to(venue.port()).size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return sorted_subscribes(*second).size() == 2; }));
    EXPECT_EQ(sorted_subscribes(*second),
              (std::vector<std::string>{R"({"args":["tickers.BTCUSDT"],"op":"subscribe"})",
                                        R"({"args":["tickers.ETHUSDT"],"op":"subscribe"})"}));
    EXPECT_TRUE(logs.contains("Bybit shared WS: reconnecting in 3s..."));
    second->send_text(R"({"topic":"tickers.ETHUSDT","data":{"symbol":"ETHUSDT","markPrice":"3000"}})");
    EXPECT_TRUE(wait_until([&] { return state->lock()->tabs[1].book_a.mark_price == 3000; }));
    commands.reset();
    EXPECT_TRUE(job->finished());
}

// A WebSocket peer on 127.0.0.1 that takes one connection, answers its upgrade, waits for the
// client's first frame and then vanishes: its end of the TCP connection is removed without FIN or
// RST (TCP_REPAIR), as when the peer's host lost the connection. The client learns of it only
// from its own keep-alive probe, which the peer's kernel then answers with a reset.
class VanishingPeer {
public:
    VanishingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~VanishingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Waits for the vanishing: true when it happened, false when the system does not allow it.
    std::optional<bool> vanished(std::chrono::milliseconds timeout = 3s) {
        auto f = result_.get_future();
        if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return f.get();
    }
    std::chrono::steady_clock::time_point vanished_at() const { return at_; }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return result_.set_value(false);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto at = request.find("Sec-WebSocket-Key: ");
        const auto end = request.find("\r\n", at);
        const std::string text = request.substr(at + 19, end - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        const std::string answer = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: {}\r\n\r\n",
            tolvek::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
        if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
            ::close(fd);
            return result_.set_value(false);
        }
        const int quick = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
        if (::read(fd, buffer, sizeof buffer) <= 0) {  // the client's subscribe frame
            ::close(fd);
            return result_.set_value(false);
        }
        // Its acknowledgement goes out first: a segment the client still had to send again would
        // find the peer gone without any keep-alive.
        std::this_thread::sleep_for(100ms);
        const int on = 1;
        const bool repair = ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0;
        at_ = std::chrono::steady_clock::now();
        ::close(fd);  // in repair mode: gone without a word
        result_.set_value(repair);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::promise<bool> result_;
    std::chrono::steady_clock::time_point at_;
};

// Keep-alive is what finds a peer that vanished where the stream sends nothing and the venue
// pings nothing (no silence limit applies). A peer that only hangs with its TCP connection open
// is not found this way: its kernel answers the probes; streams with pings have the silence
// limit for that (see the stalled Bybit venue above).
TEST(StreamKitKeepAlive, APeerThatVanishedIsFoundByTheSocketsKeepAliveAndEveryKeyIsSubscribedAgain) {
    stream_test::ShortTimings timings{60ms};
    // The shortest the kernel takes: the first probe after one idle second.
    net::ScopedTcpKeepAlive keepalive({std::chrono::seconds(1), std::chrono::seconds(1), 1});
    VanishingPeer peer;
    ASSERT_NE(peer.port(), 0);
    testkit::FakeVenue venue;
    auto moved = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> read_errors{0};
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    const std::string first_url = fmt::format("ws://127.0.0.1:{}/feed", peer.port());
    const std::string second_url = venue.ws_url() + "/feed";
    link.url = [=](const std::vector<std::string>&) { return moved->exchange(true) ? second_url : first_url; };
    link.subscribe = [](std::span<const std::string> keys, std::uint64_t) { return "sub " + keys.front(); };
    plan.links.push_back(std::move(link));
    plan.handler = [](const stream::Frame&, stream::FrameContext&) {};
    plan.log.read_error = [&read_errors](std::size_t, std::string_view) { ++read_errors; };
    auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe("a", "", 1, true));
    Job<void> job(stream::run_shared_stream(std::move(plan), stream::SharedStreamInput(std::move(rx))));
    const auto vanished = peer.vanished();
    ASSERT_TRUE(vanished.has_value());
    if (!*vanished) {
        { auto last = std::move(tx); }
        GTEST_SKIP() << "TCP_REPAIR is not allowed here (needs CAP_NET_ADMIN)";
    }
    // Found by the shortened probes: the default ones would first probe after a minute, beyond
    // this wait.
    auto second = venue.wait_ws("/feed");
    ASSERT_TRUE(second);
    const auto found_after = second->upgrade().arrived - peer.vanished_at();
    EXPECT_GE(found_after, 900ms);  // nothing before the first probe
    EXPECT_EQ(read_errors.load(), 1);
    ASSERT_TRUE(second->wait_for_texts(1));
    EXPECT_EQ(second->texts()[0], "sub a");
    { auto last = std::move(tx); }
    EXPECT_TRUE(job.finished());
}

TEST(StreamKitBackoff, FailedAttemptsBackOffAndAConnectionThatStayedUpStartsOver) {
    stream_test::ShortTimings timings{20ms};
    stream::ScopedTiming cap{stream::kBackoffCap, 160ms};
    stream::ScopedTiming reset{stream::kBackoffReset, 250ms};
    tolvek::log::Capture logs;
    testkit::FakeVenue venue;
    auto state = stream_test::make_state({stream_test::tab(1)});
    auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
    Job<void> job(tolvek::run_bybit_shared_stream(venue.ws_url() + "/v5/public/linear", "linear", state,
                                                  stream::SharedStreamInput(std::move(rx))));
    // Ten connections that the venue closes at once: 20, 40, 80, 160, 160 ... ms apart.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (std::size_t i = 0; i < 10; ++i) {
        auto s = venue.wait_ws("/v5/public/linear", i);
        ASSERT_TRUE(s) << i;
        arrivals.push_back(s->upgrade().arrived);
        s->close();
    }
    // Each wait began after the connection before it arrived, so the gaps are at least the waits;
    // how long the waits were is in the reconnect lines below, not in a wall-clock window.
    const std::vector<std::int64_t> scaled = {20, 40, 80, 160, 160, 160, 160, 160, 160};
    for (std::size_t i = 0; i < scaled.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i + 1] - arrivals[i]).count();
        EXPECT_GE(gap, scaled[i]) << i;
    }
    std::vector<std::string> steps;
    for (const auto& record : logs.records()) {
        const std::string& line = record.text;
        if (line.find("reconnecting in ") != std::string::npos) steps.push_back(line.substr(line.find("in ") + 3));
    }
    ASSERT_GE(steps.size(), 9u);
    const std::vector<std::string> named = {"3s...", "6s...", "12s...", "24s...", "48s...", "60s...", "60s..."};
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 7), named);

    // The eleventh stays up past the reset time: the next wait is the first step again.
    auto up = venue.wait_ws("/v5/public/linear", 10);
    ASSERT_TRUE(up);
    std::this_thread::sleep_for(300ms);
    logs.clear();
    up->close();
    auto next = venue.wait_ws("/v5/public/linear", 11);
    ASSERT_TRUE(next);
    // The wait before it was the first step again.
    EXPECT_TRUE(logs.contains("Bybit shared WS: reconnecting in 3s..."));
    EXPECT_FALSE(logs.contains("reconnecting in 6s"));
    { auto last = std::move(tx); }
    EXPECT_TRUE(job.finished());
}

TEST(StreamKitPacing, AThousandKeysReachABinanceSpotConnectionPacedAndBatched) {
    stream_test::ShortTimings timings{100ms};
    stream::ScopedTiming window{stream::kPacingWindow, 100ms};
    stream::ScopedPaceRecord pace;
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride ws{tolvek::kBinanceSpotWsEndpoint, venue.ws_url()};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    venue.on_ws_text("/ws/dummy", [&](const std::string&) {
        std::lock_guard lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
        return std::vector<std::string>{};
    });
    auto state = stream_test::make_state({});
    auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
    Job<void> job(tolvek::run_binance_spot_shared_stream(state, stream::SharedStreamInput(std::move(rx))));
    auto session = venue.wait_ws("/ws/dummy");
    ASSERT_TRUE(session);
    std::set<std::string> wanted;
    for (int i = 0; i < 1000; ++i) {
        const std::string symbol = "S" + std::to_string(i) + "USDT";
        wanted.insert(tolvek::binance_book_ticker_stream(symbol));
        tx.send(StreamCommand::subscribe(symbol, "", static_cast<std::uint64_t>(i + 1), true));
        if (i % 10 == 9) std::this_thread::sleep_for(2ms);  // keys keep coming while frames go out
    }
    std::vector<std::string> names;
    ASSERT_TRUE(wait_until(
        [&] {
            names = stream_test::control_names(session->texts(), "SUBSCRIBE");
            return names.size() >= 1000;
        },
        5s));
    EXPECT_EQ(names.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), wanted);  // every name, once
    for (const std::string& text : session->texts())
        EXPECT_LE(stream_test::control_names({text}, "SUBSCRIBE").size(), 200u);
    std::lock_guard lock(mutex);
    ASSERT_GT(arrivals.size(), 5u) << "the keys must have needed more than one window";
    // No more than five frames in any window, on the times the pace let each frame out (arrival
    // times carry the delivery jitter of a loaded machine). Every frame that came was counted.
    const auto paced = pace.times();
    EXPECT_EQ(paced.size(), session->texts().size());
    for (std::size_t i = 0; i + 5 < paced.size(); ++i) EXPECT_GE(paced[i + 5] - paced[i], 100ms) << i;
    EXPECT_FALSE(session->closed());
    { auto last = std::move(tx); }
    EXPECT_TRUE(job.finished());
}

// A venue whose stream is rebuilt for every change of its key set, with a server text ping that
// the handler answers: the rebuild is planned (no backoff, no reconnect line) and the new address
// lists the keys.
TEST(StreamKitShapes, RebuiltConnectionsAndHandlerReplies) {
    // A rebuild that waited for the reconnect delay would not connect again within the wait for
    // the second connection (seconds), so its coming at all shows there was no delay.
    stream_test::ShortTimings timings{60s};
    tolvek::log::Capture logs;
    testkit::FakeVenue venue;
    venue.on_ws_connect("/book", [] { return std::vector<std::string>{"ping"}; });
    std::atomic<int> frames{0};
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    const std::string base = venue.ws_url();
    link.url = [base](const std::vector<std::string>& keys) {
        std::vector<std::string> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        std::string url = base + "/book?pairs=";
        for (const auto& k : sorted) url += k + ",";
        return url;
    };
    plan.links.push_back(link);
    plan.keys_in_url = true;
    plan.rebuild_on_change = true;
    plan.handler = [&frames](const stream::Frame& frame, stream::FrameContext& context) {
        ++frames;
        if (frame.data == "ping") context.reply_text("pong");
    };
    plan.log.reconnecting = [](std::int64_t s) { tolvek::log::warn("test", "reconnecting in {}s...", s); };
    auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe("btc", "", 1, true));
    Job<void> job(stream::run_shared_stream(std::move(plan), stream::SharedStreamInput(std::move(rx))));
    auto first = venue.wait_ws("/book");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->upgrade().target, "/book?pairs=btc,");
    ASSERT_TRUE(first->wait_for_texts(1));
    EXPECT_EQ(first->texts()[0], "pong");

    tx.send(StreamCommand::subscribe("eth", "", 2, true));
    auto second = venue.wait_ws("/book", 1);
    ASSERT_TRUE(second) << "no reconnect delay";
    EXPECT_EQ(second->upgrade().target, "/book?pairs=btc,eth,");
    EXPECT_TRUE(first->wait_closed());
    EXPECT_FALSE(logs.contains("reconnecting in"));
    EXPECT_TRUE(second->wait_for_texts(1));
    { auto last = std::move(tx); }
    EXPECT_TRUE(job.finished());
    EXPECT_GE(frames.load(), 2);
}

// ---- Several frames or none per batch, hooks at connect and on removal ----

// The id a test frame names at its end ("... id=N"); 0 when it names none.
std::uint64_t frame_id(const std::string& text) {
    const auto at = text.rfind(" id=");
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + 4));
}

net::awaitable<std::expected<void, std::string>> say_hello(stream::OpenContext& open) {
    const std::uint64_t id = open.next_id();
    std::string hello = fmt::format("hello id={}", id);
    co_return co_await open.send_text(std::move(hello));
}

// A venue that takes one channel per frame: two frames per key ("book", then "ctx"), none for a
// key named "quiet..."; an unsubscribe only when no other key of the registry has the same
// lower-case form (the venue treats "btc" and "BTC" as one channel).
struct MultiFrameKit : testing::Test {
    stream_test::ShortTimings timings{60ms};
    // What the venue's handlers use comes first, so that it outlives the venue's thread.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::string> hooks;  // the log hooks' calls, in order
    testkit::FakeVenue venue;
    std::optional<net::UnboundedSender<StreamCommand>> commands;
    std::optional<Job<void>> job;

    void record(std::string line) {
        std::lock_guard lock(mutex);
        hooks.push_back(std::move(line));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return hooks;
    }

    stream::SharedStreamPlan plan() {
        venue.on_ws_text("/multi", [this](const std::string&) {
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
            return std::vector<std::string>{};
        });
        stream::SharedStreamPlan plan;
        stream::LinkPlan link;
        const std::string url = venue.ws_url() + "/multi";
        link.url = [url](const std::vector<std::string>&) { return url; };
        link.open = [](stream::OpenContext& open) { return say_hello(open); };
        link.subscribe_frames = [](const stream::KeyBatch& batch) {
            std::vector<stream::Outgoing> frames;
            for (const std::string& key : batch.keys) {
                if (key.starts_with("quiet")) continue;
                for (const char* channel : {"book", "ctx"})
                    frames.push_back(stream::Outgoing::text(
                        fmt::format("sub {} {} id={}", key, channel, batch.first_id + frames.size())));
            }
            return frames;
        };
        link.unsubscribe_frames = [](const stream::KeyBatch& batch) {
            std::vector<stream::Outgoing> frames;
            for (const std::string& key : batch.keys) {
                const bool shared = std::any_of(batch.registry->begin(), batch.registry->end(), [&](const auto& entry) {
                    return tolvek::ascii_iequals(entry.first, key);
                });
                if (!shared)
                    frames.push_back(stream::Outgoing::text(fmt::format("unsub {} id={}", key, batch.first_id)));
            }
            return frames;
        };
        plan.links.push_back(std::move(link));
        plan.handler = [](const stream::Frame&, stream::FrameContext&) {};
        plan.log.subscribed_at_connect = [this](const std::string& key) { record("connect " + key); };
        plan.log.subscribed = [this](const std::string& key) { record("+" + key); };
        plan.log.unsubscribed = [this](const std::string& key) { record("-" + key); };
        return plan;
    }

    void start(stream::SharedStreamPlan plan, std::vector<StreamCommand> queued) {
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        job.emplace(stream::run_shared_stream(std::move(plan), stream::SharedStreamInput(std::move(rx))));
    }

    void TearDown() override {
        commands.reset();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
    }
};

TEST_F(MultiFrameKit, FramesOfABatchArePacedAndEveryFrameAndPingTakesTheNextId) {
    stream::ScopedTiming window{stream::kPacingWindow, 100ms};
    auto s = plan();
    s.frames_per_second = 3;
    s.ping.interval = 130ms;
    s.ping.numbered_frame = [](std::uint64_t id) { return stream::Outgoing::text(fmt::format("ping id={}", id)); };
    start(std::move(s), {StreamCommand::subscribe("a", "", 1, true), StreamCommand::subscribe("b", "", 2, true),
                         StreamCommand::subscribe("quiet1", "", 3, true), StreamCommand::subscribe("c", "", 4, true)});
    auto session = venue.wait_ws("/multi");
    ASSERT_TRUE(session && session->wait_for_texts(7));
    commands->send(StreamCommand::subscribe("quiet2", "", 5, true));
    commands->send(StreamCommand::subscribe("d", "", 6, true));
    ASSERT_TRUE(session->wait_for([](const net::WsFrame& f) { return f.data.starts_with("sub d ctx"); }));
    ASSERT_TRUE(session->wait_for([](const net::WsFrame& f) { return f.data.starts_with("ping"); }));

    const auto texts = session->texts();
    EXPECT_EQ(texts.front(), "hello id=1");  // the opening step numbers from the same counter
    // Every frame, pings included, carries the next id in the order the venue got them.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(frame_id(texts[i]), i + 1) << texts[i];
    }
    std::vector<std::string> subscribes;
    for (const auto& t : texts)
        if (t.starts_with("sub ")) subscribes.push_back(t.substr(0, t.rfind(" id=")));
    ASSERT_EQ(subscribes.size(), 8u);  // two per key, nothing for the quiet ones
    for (std::size_t k = 0; k < subscribes.size(); k += 2) {
        const std::string key = subscribes[k].substr(4, subscribes[k].find(' ', 4) - 4);
        EXPECT_EQ(subscribes[k], "sub " + key + " book");
        EXPECT_EQ(subscribes[k + 1], "sub " + key + " ctx");
    }
    EXPECT_EQ(subscribes.back(), "sub d ctx");
    std::lock_guard lock(mutex);
    // The opening step's frame is no control frame; every one after it keeps to 3 per window
    // (arrivals may look up to half a window closer on a loaded machine; unpaced ones come
    // within a few milliseconds).
    ASSERT_GE(arrivals.size(), 9u);
    for (std::size_t i = 1; i + 3 < arrivals.size(); ++i) EXPECT_GE(arrivals[i + 3] - arrivals[i], 50ms) << i;
}

TEST_F(MultiFrameKit, KeysAreAnnouncedAtConnectAndAfterTheirFramesAndUnsubscribesSeeTheRegistry) {
    start(plan(), {StreamCommand::subscribe("btc", "", 1, true), StreamCommand::subscribe("eth", "", 2, true),
                   StreamCommand::subscribe("quiet1", "", 3, true)});
    auto session = venue.wait_ws("/multi");
    ASSERT_TRUE(session && session->wait_for_texts(5));
    // At connect: every key once, in the order its frames went out; no "+" line for them.
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 3; }));
    std::vector<std::string> wire_order;
    for (const auto& t : session->texts())
        if (t.starts_with("sub ") && t.find(" book ") != std::string::npos)
            wire_order.push_back(t.substr(4, t.find(' ', 4) - 4));
    ASSERT_EQ(wire_order.size(), 2u);
    const auto at_connect = recorded();
    const auto quiet_at = std::find(at_connect.begin(), at_connect.end(), "connect quiet1");
    ASSERT_NE(quiet_at, at_connect.end());  // announced even though nothing was sent for it
    std::vector<std::string> framed(at_connect.begin(), at_connect.end());
    framed.erase(framed.begin() + (quiet_at - at_connect.begin()));
    EXPECT_EQ(framed, (std::vector<std::string>{"connect " + wire_order[0], "connect " + wire_order[1]}));

    // Joining keys: announced after their frames, or when the builder had none for them.
    commands->send(StreamCommand::subscribe("BTC", "", 4, true));
    commands->send(StreamCommand::subscribe("quiet2", "", 5, true));
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 5; }));
    const auto joined = recorded();
    EXPECT_EQ(std::vector<std::string>(joined.begin() + 3, joined.end()),
              (std::vector<std::string>{"+BTC", "+quiet2"}));
    ASSERT_TRUE(session->wait_for([](const net::WsFrame& f) { return f.data.starts_with("sub BTC ctx"); }));

    // "BTC" leaves while "btc" stays: the builder sees it and sends nothing, the key is still
    // announced. Then "btc" leaves too: now its frame goes out.
    commands->send(StreamCommand::remove_all(4, true));
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 6; }));
    EXPECT_EQ(recorded().back(), "-BTC");
    commands->send(StreamCommand::remove_all(1, true));
    ASSERT_TRUE(session->wait_for([](const net::WsFrame& f) { return f.data.starts_with("unsub "); }));
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 7; }));
    EXPECT_EQ(recorded().back(), "-btc");
    std::vector<std::string> unsubscribes;
    for (const auto& t : session->texts())
        if (t.starts_with("unsub ")) unsubscribes.push_back(t.substr(0, t.rfind(" id=")));
    EXPECT_EQ(unsubscribes, (std::vector<std::string>{"unsub btc"}));
}

// Keys that left the registry reach the venue's hook once, connected or not; a key that left and
// came back within the same commands, or one that came and went, did not leave.
TEST(StreamKitRemovedKeys, TheHookSeesKeysThatLeftTheRegistryConnectedOrNot) {
    stream_test::ShortTimings timings{60ms};
    testkit::FakeVenue venue;
    venue.refuse_ws("/down", testkit::Reply::text("no", 503));
    auto up = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::vector<std::vector<std::string>> removed;
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return removed;
    };
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    const std::string base = venue.ws_url();
    link.url = [base, up](const std::vector<std::string>&) { return base + (up->load() ? "/up" : "/down"); };
    plan.links.push_back(std::move(link));
    plan.handler = [](const stream::Frame&, stream::FrameContext&) {};
    plan.on_keys_removed = [&](const std::vector<std::string>& keys) {
        std::lock_guard lock(mutex);
        removed.push_back(keys);
    };
    auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
    // Queued before the task starts, so that the task applies them together.
    tx.send(StreamCommand::remove_all(1, true));
    tx.send(StreamCommand::subscribe("a", "", 1, true));  // "a" left and came back
    tx.send(StreamCommand::subscribe("b", "", 2, true));
    tx.send(StreamCommand::remove_all(2, true));  // "b" came and went
    std::vector<StreamCommand> initial = {StreamCommand::subscribe("a", "", 1, true),
                                          StreamCommand::subscribe("k", "", 3, true)};
    auto receiver = std::make_shared<net::UnboundedReceiver<StreamCommand>>(std::move(rx));
    Job<void> job(stream::run_shared_stream(
        std::move(plan), stream::SharedStreamInput(receiver, std::move(initial), std::stop_token())));
    ASSERT_TRUE(venue.wait_for_requests(2));  // refused twice: the task waits between attempts
    EXPECT_TRUE(seen().empty());

    tx.send(StreamCommand::remove_all(3, true));  // while disconnected
    ASSERT_TRUE(wait_until([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen()[0], (std::vector<std::string>{"k"}));

    up->store(true);
    auto session = venue.wait_ws("/up");
    ASSERT_TRUE(session);
    tx.send(StreamCommand::subscribe("x", "", 4, true));
    tx.send(StreamCommand::subscribe("x", "", 5, true));
    tx.send(StreamCommand::remove_all(4, true));  // one subscriber of two: "x" stays
    tx.send(StreamCommand::remove_all(1, true));
    ASSERT_TRUE(wait_until([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen()[1], (std::vector<std::string>{"a"}));
    tx.send(StreamCommand::remove_all(5, true));
    ASSERT_TRUE(wait_until([&] { return seen().size() == 3; }));
    EXPECT_EQ(seen()[2], (std::vector<std::string>{"x"}));
    { auto last = std::move(tx); }
    EXPECT_TRUE(job.finished());
}

// ---- Private streams ----

struct BybitPrivateKit : testing::Test {
    stream_test::ShortTimings timings{50ms};
    stream::ScopedTiming login{stream::kLoginTimeout, 200ms};
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride endpoint{"BYBIT_WS_PRIVATE", venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = stream_test::make_state({});
};

TEST_F(BybitPrivateKit, AnUnansweredLoginEndsWithTheTimeoutError) {
    const auto started = std::chrono::steady_clock::now();
    Job<std::expected<void, std::string>> job(tolvek::run_bybit_private_stream("acc1", "K", "S", state));
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bybit private WS auth timeout (10s)");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
    auto s = venue.wait_ws("/v5/private");
    ASSERT_TRUE(s && s->wait_closed());
    EXPECT_EQ(s->texts().size(), 1u);  // the login only: nothing subscribed
    EXPECT_FALSE(logs.contains("Bybit private WS: subscribed"));
}

TEST_F(BybitPrivateKit, ASilentSubscribedConnectionIsAnErrorAndTheStopIsAnOrderlyEnd) {
    stream::ScopedTiming ping{tolvek::kBybitPingInterval, 80ms};
    venue.on_ws_text("/v5/private", [](const std::string& text) {
        if (text.find(R"("op":"auth")") == std::string::npos) return std::vector<std::string>{};
        return std::vector<std::string>{R"({"success":true,"op":"auth"})"};
    });
    Job<std::expected<void, std::string>> silent(tolvek::run_bybit_private_stream("acc1", "K", "S", state));
    ASSERT_TRUE(silent.finished());
    auto result = silent.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bybit private WS: no frame for 0s");  // 3 × 80 ms, in whole seconds

    // The stop, with every timer of the pass a minute or more away: only the stop can end it in
    // the wait below, and it ends it in order.
    stream::ScopedTiming slow_ping{tolvek::kBybitPingInterval, 60s};
    std::stop_source stop;
    Job<std::expected<void, std::string>> stopped(
        tolvek::run_bybit_private_stream("acc1", "K", "S", state, stop.get_token()));
    auto s = venue.wait_ws("/v5/private", 1);
    ASSERT_TRUE(s && s->wait_for_texts(2));
    stop.request_stop();
    ASSERT_TRUE(stopped.finished(10s));
    EXPECT_TRUE(stopped.done.get());
    EXPECT_TRUE(s->wait_closed());
}

TEST(StreamKitForever, TheHooksRunInTheirOrderAndAWaitForReadinessIsNoBackoffStep) {
    stream_test::ShortTimings timings{1ms};
    // Every hook and the pass run one after another on the loop's coroutine.
    std::vector<std::string> calls;
    int passes = 0;
    int ready_asks = 0;
    stream::ForeverHooks hooks;
    hooks.keep_going = [&] {
        calls.emplace_back("keep_going");
        return passes < 2;
    };
    hooks.ready = [&] {
        calls.emplace_back("ready");
        return ++ready_asks != 1;  // not ready at the first ask
    };
    hooks.on_pass_end = [&](const std::expected<void, std::string>& result) {
        calls.push_back(result ? std::string("end") : "end: " + result.error());
    };
    hooks.reconnecting = [&](std::int64_t seconds) { calls.push_back(fmt::format("reconnecting {}s", seconds)); };
    stream::ForeverPass pass = [&](std::stop_token) -> net::awaitable<std::expected<void, std::string>> {
        ++passes;
        calls.emplace_back("pass");
        co_return std::unexpected(std::string("down"));
    };
    tolvek::net::Runtime runtime(1);
    tolvek::net::block_on(runtime.context(), stream::run_forever(std::move(pass), std::move(hooks), {}));
    // The wait for readiness took no backoff step: the first reconnect still names the first delay.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"keep_going", "ready", "keep_going", "ready", "pass", "end: down", "keep_going",
                                        "reconnecting 3s", "keep_going", "ready", "pass", "end: down", "keep_going"}));
}

TEST(StreamKitPrivate, APlannedEndAfterItsDurationIsASuccess) {
    testkit::FakeVenue venue;
    stream::PrivateStreamPlan plan;
    const std::string url = venue.ws_url() + "/positions";
    plan.link.url = [url](const std::vector<std::string>&) { return url; };
    plan.handler = [](const stream::Frame&, stream::FrameContext&) {};
    plan.max_duration = 150ms;
    const auto started = std::chrono::steady_clock::now();
    auto result = net::run_local(stream::run_private_stream(std::move(plan), std::stop_token()));
    EXPECT_TRUE(result) << result.error();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
}

// A venue can word the peer's orderly end as the pass's error and tell a Close frame from a failed
// read; without the hook a Close stays a success.
TEST(StreamKitPrivate, APeerEndWordedByTheVenueTellsACloseFrameFromAFailedRead) {
    testkit::FakeVenue venue;
    const std::string url = venue.ws_url() + "/account";
    auto plan = [url](bool worded) {
        stream::PrivateStreamPlan s;
        s.link.url = [url](const std::vector<std::string>&) { return url; };
        s.handler = [](const stream::Frame&, stream::FrameContext&) {};
        s.read_error = [](std::string_view e) { return "read: " + std::string(e); };
        if (worded)
            s.peer_end_error = [](stream::PeerEnd end) {
                return std::string(end == stream::PeerEnd::CloseFrame ? "closed by the peer" : "stream ended");
            };
        return s;
    };
    struct Case {
        bool worded;
        bool drop;  // else the venue sends Close
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {true, false, "closed by the peer"}, {true, true, "read: "}, {false, false, std::nullopt}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Job<std::expected<void, std::string>> job(stream::run_private_stream(plan(c.worded), std::stop_token()));
        auto session = venue.wait_ws("/account", i);
        ASSERT_TRUE(session) << i;
        if (c.drop)
            session->drop();
        else
            session->close();
        ASSERT_TRUE(job.finished()) << i;
        auto result = job.done.get();
        if (!c.error) {
            EXPECT_TRUE(result) << i << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result) << i;
        if (c.drop) {
            // The transport's text follows the venue's words for a failed read.
            EXPECT_TRUE(result.error().starts_with(*c.error)) << i << ": " << result.error();
            EXPECT_GT(result.error().size(), c.error->size()) << i;
        } else {
            EXPECT_EQ(result.error(), *c.error) << i;
        }
    }
}

// An opening step that reads the server's first frame, "limit=<ms>" or anything else, and sets
// the connection's silence limit from it.
net::awaitable<std::expected<void, std::string>> read_limit(stream::OpenContext& open) {
    auto first = co_await open.next(std::chrono::steady_clock::now() + 2s);
    if (first.kind != stream::OpenRead::Kind::Frame) co_return std::unexpected(std::string("no open packet"));
    const std::string text(first.frame.data);
    if (text.starts_with("limit=")) open.set_silence_limit(std::chrono::milliseconds(std::stoi(text.substr(6))));
    co_return std::expected<void, std::string>{};
}

TEST(StreamKitSilence, ALimitLearnedWhileOpeningReplacesTheStreamsRule) {
    stream_test::ShortTimings timings{60ms};
    testkit::FakeVenue venue;
    std::atomic<int> greeted{0};
    // The first connection announces 150 ms, the second nothing.
    venue.on_ws_connect("/eio",
                        [&greeted] { return std::vector<std::string>{greeted++ == 0 ? "limit=150" : "hello"}; });
    std::atomic<int> silent{0};
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    const std::string url = venue.ws_url() + "/eio";
    link.url = [url](const std::vector<std::string>&) { return url; };
    link.open = [](stream::OpenContext& open) { return read_limit(open); };
    plan.links.push_back(std::move(link));
    plan.handler = [](const stream::Frame&, stream::FrameContext&) {};
    plan.silence.on_silent = [&silent](std::size_t) { ++silent; };  // no pings: no limit of its own
    auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
    Job<void> job(stream::run_shared_stream(std::move(plan), stream::SharedStreamInput(std::move(rx))));
    auto first = venue.wait_ws("/eio");
    // The plan has no limit of its own, so only the learned one can close this quiet connection.
    ASSERT_TRUE(first && first->wait_closed());
    const auto lived = std::chrono::steady_clock::now() - first->upgrade().arrived;
    EXPECT_GE(lived, 140ms);
    EXPECT_EQ(silent.load(), 1);
    // Without a learned limit the stream has none: the quiet connection stays.
    auto second = venue.wait_ws("/eio", 1);
    ASSERT_TRUE(second);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(silent.load(), 1);
    { auto last = std::move(tx); }
    EXPECT_TRUE(job.finished());

    // A private pass: the learned limit replaces the plan's and is the one its error names.
    venue.on_ws_connect("/private", [] { return std::vector<std::string>{"limit=120"}; });
    stream::PrivateStreamPlan pass;
    const std::string private_url = venue.ws_url() + "/private";
    pass.link.url = [private_url](const std::vector<std::string>&) { return private_url; };
    pass.link.open = [](stream::OpenContext& open) { return read_limit(open); };
    pass.handler = [](const stream::Frame&, stream::FrameContext&) {};
    // The plan's own limit is an hour: a pass that kept it would outlast the wait below.
    pass.silence.limit = 1h;
    pass.silence_error = [](stream::Millis limit) { return fmt::format("no frame for {}ms", limit.count()); };
    Job<std::expected<void, std::string>> private_job(stream::run_private_stream(std::move(pass), std::stop_token()));
    ASSERT_TRUE(private_job.finished());
    auto result = private_job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no frame for 120ms");
}

TEST(StreamKitPrivate, AReadErrorIsAnErrorUnlessTheStreamCountsItAsTheEnd) {
    struct Case {
        bool read_error_is_end;
        bool success;
        int closed_lines;
    };
    for (const Case c : {Case{false, false, 0}, Case{true, true, 1}}) {
        testkit::FakeVenue venue;
        venue.on_ws_connect("/acct", [] { return std::vector<std::string>{"welcome"}; });
        auto closed = std::make_shared<std::atomic<int>>(0);
        auto got = std::make_shared<std::atomic<int>>(0);
        stream::PrivateStreamPlan plan;
        const std::string url = venue.ws_url() + "/acct";
        plan.link.url = [url](const std::vector<std::string>&) { return url; };
        plan.handler = [got](const stream::Frame&, stream::FrameContext&) { ++*got; };
        plan.read_error = [](std::string_view e) { return fmt::format("read: {}", e); };
        plan.log.closed = [closed] { ++*closed; };
        plan.read_error_is_end = c.read_error_is_end;
        Job<std::expected<void, std::string>> job(stream::run_private_stream(std::move(plan), std::stop_token()));
        auto session = venue.wait_ws("/acct");
        ASSERT_TRUE(session);
        ASSERT_TRUE(wait_until([&] { return got->load() == 1; }));
        session->drop();  // the TCP connection breaks without a Close frame
        ASSERT_TRUE(job.finished());
        auto result = job.done.get();
        EXPECT_EQ(result.has_value(), c.success) << c.read_error_is_end;
        if (!result) {
            EXPECT_TRUE(result.error().starts_with("read: ")) << result.error();
        }
        EXPECT_EQ(closed->load(), c.closed_lines) << c.read_error_is_end;
    }
}

// ---- Engine stop and restarts ----

net::awaitable<std::expected<bool, std::string>> long_poll(std::string url, std::shared_ptr<std::atomic<int>> polls) {
    ++*polls;
    net::HttpRequest request = net::HttpRequest::get(std::move(url));
    request.timeout = std::chrono::milliseconds(310000);
    auto answer = co_await net::HttpClient().send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    co_return true;
}

TEST(EngineStop, EveryStreamAndAccountThreadEndsOnTheStop) {
    stream_test::ShortTimings timings{50ms};
    // The login wait runs for an hour and the poll for 310 s: only the stop can end them in time.
    tolvek::stream::ScopedTiming login{tolvek::stream::kLoginTimeout, 1h};
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride linear("BYBIT_WS_LINEAR", venue.ws_url());
    net::endpoints::ScopedOverride spot("BYBIT_WS_SPOT", venue.ws_url());
    net::endpoints::ScopedOverride priv("BYBIT_WS_PRIVATE", venue.ws_url());
    venue.on("GET", "/poll", testkit::Reply::no_answer());
    tolvek::Engine engine;
    engine.runtime = std::make_shared<net::Runtime>(2);
    tolvek::ws_subscribe(engine, tolvek::ExchangeType::Bybit, "BTCUSDT", 1, true, "USDT-FUTURES");
    tolvek::ws_subscribe(engine, tolvek::ExchangeType::Bybit, "ETHUSDT", 1, false, "SPOT");
    // One account waits for its login answer (the venue never gives one).
    tolvek::AccountCredentials account{"acc1", "bybit", "Main", {{"api_key", "K"}, {"secret_key", "S"}}};
    engine.state->lock()->credentials.put_account(account);
    tolvek::spawn_account_private_stream(engine, account, tolvek::ExchangeType::Bybit);
    // One channel waits in a long poll the venue never answers.
    auto polls = std::make_shared<std::atomic<int>>(0);
    const std::string poll_url = venue.url("/poll");
    engine.threads->start("long poll", [runtime = engine.runtime, poll_url, polls](std::stop_token stop) {
        stream::PollStep step = [poll_url, polls](std::stop_token) { return long_poll(poll_url, polls); };
        net::block_on(runtime->context(), stream::run_long_poll(std::move(step), stream::LongPollHooks(), stop));
    });
    ASSERT_TRUE(venue.wait_ws("/v5/public/linear") && venue.wait_ws("/v5/public/spot"));
    ASSERT_TRUE(venue.wait_ws("/v5/private"));
    ASSERT_TRUE(venue.wait_for_requests(1));
    ASSERT_EQ(engine.threads->running(), 4u);
    EXPECT_EQ(net::http_transfers_in_flight(), 1u);

    // A long join limit: the threads end on the stop however slowly a loaded machine runs them.
    const auto left = tolvek::stop_engine_tasks(engine, testkit::kEventWait);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(engine.threads->running(), 0u);
    EXPECT_EQ(polls->load(), 1);
    // The poll's request was removed, not left to run out its 310 s (the step took no stop itself).
    EXPECT_TRUE(wait_until([] { return net::http_transfers_in_flight() == 0; }));
    for (const auto& path : {"/v5/public/linear", "/v5/public/spot", "/v5/private"})
        EXPECT_TRUE(venue.wait_ws(path)->wait_closed()) << path;
    EXPECT_FALSE(engine.threads->start("late", [](std::stop_token) {}));
    net::shutdown_http_transfers();
}

// Requests that nothing answers and that take no stop of their own: only the kit can end them.
net::awaitable<void> hanging_seed(std::string url, std::shared_ptr<std::promise<std::string>> ended) {
    net::HttpRequest request = net::HttpRequest::get(std::move(url));
    request.timeout = std::chrono::milliseconds(310000);
    auto answer = co_await net::HttpClient().send(std::move(request));
    ended->set_value(answer ? std::string("answered") : answer.error());
}

net::awaitable<std::expected<stream::Prepared, std::string>> hanging_token(std::string url) {
    net::HttpRequest request = net::HttpRequest::get(std::move(url));
    request.timeout = std::chrono::milliseconds(310000);
    auto answer = co_await net::HttpClient().send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    co_return stream::Prepared{};
}

// A side job that ran out of time and a pre-connect step cut short by the stop leave no transfer
// behind: the kit cancels what it waited for instead of abandoning it.
TEST(StreamKitCancel, ATimedOutSideJobAndAStoppedPrepareStepEndTheirRequests) {
    stream_test::ShortTimings timings{60ms};
    stream::ScopedTiming side{stream::kSideJobTimeout, 150ms};
    testkit::FakeVenue venue;
    venue.on("GET", "/seed", testkit::Reply::no_answer());
    venue.on("GET", "/token", testkit::Reply::no_answer());
    auto ended = std::make_shared<std::promise<std::string>>();
    auto outcome = ended->get_future();
    {
        stream::SharedStreamPlan plan;
        stream::LinkPlan link;
        const std::string url = venue.ws_url() + "/book";
        link.url = [url](const std::vector<std::string>&) { return url; };
        plan.links.push_back(std::move(link));
        plan.handler = [](const stream::Frame&, stream::FrameContext&) {};
        const std::string seed = venue.url("/seed");
        plan.on_new_keys = [seed, ended](const std::vector<std::string>& keys, const tolvek::SubscriptionRegistry&,
                                         stream::SideJobs& jobs) {
            if (!keys.empty()) jobs.spawn(hanging_seed(seed, ended));
        };
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        tx.send(StreamCommand::subscribe("a", "", 1, true));
        Job<void> job(stream::run_shared_stream(std::move(plan), stream::SharedStreamInput(std::move(rx))));
        ASSERT_TRUE(venue.wait_for_requests(1));
        EXPECT_EQ(net::http_transfers_in_flight(), 1u);
        // The job's request came back cancelled once its time was up, and its transfer is gone.
        ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(outcome.get(), "HTTP request cancelled");
        EXPECT_TRUE(wait_until([] { return net::http_transfers_in_flight() == 0; }, 500ms));
        { auto last = std::move(tx); }
        EXPECT_TRUE(job.finished());
    }
    {
        stream::SharedStreamPlan plan;
        stream::LinkPlan link;
        link.url = [](const std::vector<std::string>&) { return std::string("ws://127.0.0.1:1/never"); };
        plan.links.push_back(std::move(link));
        plan.handler = [](const stream::Frame&, stream::FrameContext&) {};
        const std::string token = venue.url("/token");
        plan.prepare = [token](std::stop_token) { return hanging_token(token); };
        std::stop_source stop;
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        Job<void> job(
            stream::run_shared_stream(std::move(plan), stream::SharedStreamInput(std::move(rx), stop.get_token())));
        ASSERT_TRUE(venue.wait_for_requests(2));
        EXPECT_EQ(net::http_transfers_in_flight(), 1u);
        stop.request_stop();
        ASSERT_TRUE(job.finished(1s));
        EXPECT_TRUE(wait_until([] { return net::http_transfers_in_flight() == 0; }, 500ms));
    }
}

TEST(SharedStreamThread, ATaskThatReturnsRunsAgainAfterTheBackoffWithEveryLiveTabSide) {
    stream_test::ShortTimings timings{60ms};
    stream::ScopedTiming ping{tolvek::kBybitPingInterval, 10s};
    tolvek::log::Capture logs;
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride linear("BYBIT_WS_LINEAR", venue.ws_url());
    auto state =
        stream_test::make_state({stream_test::tab(1, "BTCUSDT", "ETHUSDT"), stream_test::tab(2, "SOLUSDT", "XRPUSDT")});
    {
        auto g = state->lock();
        for (auto& t : g->tabs) {
            t.exchange_type_a = "bybit";
            t.exchange_type_b = t.id == 1 ? "bybit" : "okx";  // XRPUSDT trades elsewhere
        }
    }
    net::Runtime runtime(2);
    auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
    auto receiver = std::make_shared<net::UnboundedReceiver<StreamCommand>>(std::move(rx));
    std::atomic<int> runs{0};
    std::vector<StreamCommand> first_initial;
    tolvek::SharedStreamThreadTask task = [&](stream::SharedStreamInput input) -> net::awaitable<void> {
        if (runs++ == 0) {
            first_initial = input.initial;
            co_return;  // ends by itself, as a failing venue task might
        }
        co_await tolvek::run_bybit_shared_stream(venue.ws_url() + "/v5/public/linear", "linear", state,
                                                 std::move(input));
    };
    std::stop_source stop;
    std::thread thread([&] {
        tolvek::run_shared_stream_thread(runtime, state, receiver, tolvek::ExchangeType::Bybit, false, stop.get_token(),
                                         task);
    });
    auto session = venue.wait_ws("/v5/public/linear");
    ASSERT_TRUE(session);
    EXPECT_TRUE(first_initial.empty());
    EXPECT_TRUE(logs.contains("restarting in 3s..."));
    ASSERT_TRUE(wait_until([&] { return sorted_subscribes(*session).size() == 3; }));
    EXPECT_EQ(sorted_subscribes(*session),
              (std::vector<std::string>{R"({"args":["tickers.BTCUSDT"],"op":"subscribe"})",
                                        R"({"args":["tickers.ETHUSDT"],"op":"subscribe"})",
                                        R"({"args":["tickers.SOLUSDT"],"op":"subscribe"})"}));
    session->send_text(R"({"topic":"tickers.ETHUSDT","data":{"markPrice":"3000"}})");
    session->send_text(R"({"topic":"tickers.SOLUSDT","data":{"markPrice":"150"}})");
    EXPECT_TRUE(wait_until([&] {
        auto g = state->lock();
        return g->tabs[0].book_b.mark_price == 3000 && g->tabs[1].book_a.mark_price == 150;
    }));
    stop.request_stop();
    thread.join();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(session->wait_closed());
}

}  // namespace
