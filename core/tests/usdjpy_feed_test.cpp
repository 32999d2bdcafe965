#include "usdjpy/feed.hpp"

#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "usdjpy/rate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tolvek::log::Level;

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(UsdjpyFeedFrames, SubscribeFrameAndAddress) {
    EXPECT_EQ(tolvek::usdjpy_subscribe_frame(), R"({"channel":"ticker","command":"subscribe","symbol":"USD_JPY"})");
    EXPECT_EQ(tolvek::usdjpy_ws_url("wss://fx.example"), "wss://fx.example/ws/public/v1");
}

TEST(UsdjpyLogExcerpt, CutsAtThreeHundredBytesBeforeASplitCharacter) {
    const std::string ascii(400, 'a');
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(ascii), std::string(300, 'a'));
    EXPECT_EQ(tolvek::usdjpy_log_excerpt("short"), "short");
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(std::string(300, 'b')), std::string(300, 'b'));

    // "円" is three bytes: starting at byte 299 it straddles the limit and is left out whole.
    const std::string straddle = std::string(299, 'a') + "円" + "tail";
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(straddle), std::string(299, 'a'));
    // Ending exactly at byte 300 it stays.
    const std::string fits = std::string(297, 'a') + "円" + "tail";
    EXPECT_EQ(tolvek::usdjpy_log_excerpt(fits), std::string(297, 'a') + "円");
    EXPECT_EQ(tolvek::usdjpy_log_excerpt("ab円", 3), "ab");
}

class UsdjpyTicker : public ::testing::Test {
protected:
    void SetUp() override { tolvek::last_usdjpy_rate.store(0.0); }
    void TearDown() override { tolvek::last_usdjpy_rate.store(0.0); }
};

struct TickCase {
    const char* frame;
    std::optional<double> mid;
};

TEST_F(UsdjpyTicker, AcceptedTicksWriteTheMidEverywhereOthersNothing) {
    const std::vector<TickCase> cases = {
        {R"({"symbol":"USD_JPY","ask":"150.10","bid":"150.00","timestamp":"2023-11-14T22:13:20.123Z","status":"OPEN"})",
         150.05},
        {R"({"bid":"149.00","status":"OPEN","ask":"149.02","symbol":"USD_JPY"})", 149.01},
        {R"({"symbol":"EUR_JPY","ask":"160.2","bid":"160.1"})", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":"150.10"})", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":150.10,"bid":150.00})", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":"150.10","bid":"-"})", std::nullopt},
        {R"({"error":"ERR-5003 Request too many."})", std::nullopt},
        {R"(["USD_JPY","150.10","150.00"])", std::nullopt},
        {R"("USD_JPY")", std::nullopt},
        {"not json", std::nullopt},
        {R"({"symbol":"USD_JPY","ask":"150.10","bid":"150.00")", std::nullopt},
    };
    testkit::TestClock clock(kNow);
    tolvek::UsdjpyTickerHandler handler;
    for (const auto& c : cases) {
        tolvek::last_usdjpy_rate.store(140.0);
        tolvek::Shared<tolvek::EngineState> state;
        {
            auto g = state.lock();
            g->usdjpy_rate = 140.0;
            g->usdjpy_updated_ms = 1;
        }
        const auto mid = handler.handle_text(c.frame, state);
        ASSERT_EQ(mid.has_value(), c.mid.has_value()) << c.frame;
        auto g = state.lock();
        if (c.mid) {
            EXPECT_DOUBLE_EQ(*mid, *c.mid) << c.frame;
            EXPECT_DOUBLE_EQ(g->usdjpy_rate, *c.mid) << c.frame;
            EXPECT_EQ(g->usdjpy_updated_ms, static_cast<std::uint64_t>(kNow)) << c.frame;
            EXPECT_DOUBLE_EQ(tolvek::last_usdjpy_rate.load(), *c.mid) << c.frame;
        } else {
            EXPECT_EQ(g->usdjpy_rate, 140.0) << c.frame;
            EXPECT_EQ(g->usdjpy_updated_ms, 1u) << c.frame;
            EXPECT_EQ(tolvek::last_usdjpy_rate.load(), 140.0) << c.frame;
        }
    }
}

TEST_F(UsdjpyTicker, EveryTextIsLoggedAtDebugLevelCutToItsExcerpt) {
    tolvek::log::Capture logs;
    tolvek::Shared<tolvek::EngineState> state;
    tolvek::UsdjpyTickerHandler handler;
    const std::string long_frame =
        R"({"symbol":"EUR_JPY","ask":"160.2","bid":"160.1","pad":")" + std::string(400, 'x') + R"("})";
    handler.handle_text(long_frame, state);
    handler.handle_text("not json", state);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::debug);
    EXPECT_EQ(records[0].target, "tolvek_core::usdjpy");
    EXPECT_EQ(records[0].text, "GMO FX WS recv: " + long_frame.substr(0, 300));
    EXPECT_EQ(records[1].text, "GMO FX WS recv: not json");
}

// ---- The feed against a fake FX service ----

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using testkit::Reply;
namespace net = tolvek::net;
namespace stream = tolvek::stream;

constexpr const char* kTickerPath = "/public/v1/ticker";
constexpr const char* kWsPath = "/ws/public/v1";

// Every captured line, for the message of a failed check.
std::string all_lines(const tolvek::log::Capture& logs) {
    std::string out;
    for (const auto& r : logs.records()) out += r.target + ": " + r.text + "\n";
    return out;
}

class UsdjpyFeed : public UsdjpyTicker {
protected:
    void TearDown() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        net::shutdown_http_transfers();
        UsdjpyTicker::TearDown();
    }
    void start() { job.emplace(tolvek::run_usdjpy_feed(state, stop.get_token())); }
    std::size_t rest_reads() const { return venue.requests(kTickerPath).size(); }
    // A WebSocket address where nothing listens any more: a stand-in's, once it is gone.
    static std::string dead_ws_url() {
        testkit::FakeVenue gone;
        return gone.ws_url();
    }
    // Stops the feed and tells whether it ended; where nothing but the stop can end what the feed
    // is waiting for within the wait, it ended by the stop.
    bool feed_ends_on_stop() {
        stop.request_stop();
        const bool ended = job->finished();
        if (ended) job.reset();
        return ended;
    }

    stream_test::ShortTimings timings{100ms};  // no jitter
    stream::ScopedTiming reconnect{tolvek::kUsdjpyReconnectDelay, 100ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride rest{tolvek::kGmoFxRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride ws{tolvek::kGmoFxWsEndpoint, venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = stream_test::make_state({});
    std::stop_source stop;
    std::optional<Job<void>> job;
};

TEST_F(UsdjpyFeed, ReadsOnceThenSubscribesEveryConnectionAndReconnectsAfterAReadError) {
    venue.on("GET", kTickerPath, Reply::json(R"({"data":[{"symbol":"USD_JPY","ask":"150.10","bid":"150.00"}]})"));
    start();
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    ASSERT_EQ(rest_reads(), 1u);
    EXPECT_LE(venue.requests(kTickerPath)[0].arrived, first->upgrade().arrived);  // before the first connect
    {
        auto g = state->lock();
        EXPECT_DOUBLE_EQ(g->usdjpy_rate, 150.05);
        EXPECT_EQ(g->usdjpy_updated_ms, static_cast<std::uint64_t>(kNow));
    }
    EXPECT_DOUBLE_EQ(tolvek::last_usdjpy_rate.load(), 150.05);
    EXPECT_TRUE(logs.contains(Level::info, "USD/JPY initial rate: 150.050"));
    EXPECT_TRUE(logs.contains(Level::info, "GMO FX WS: connected (USD/JPY)"));
    EXPECT_EQ(first->texts()[0], R"({"channel":"ticker","command":"subscribe","symbol":"USD_JPY"})");

    clock.advance(1000);
    first->send_text(R"({"symbol":"USD_JPY","ask":"151.00","bid":"150.90","status":"OPEN"})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->usdjpy_rate == 150.95; }));
    EXPECT_EQ(state->lock()->usdjpy_updated_ms, static_cast<std::uint64_t>(kNow + 1000));

    // A read error: its line, the reconnect line, a new connection subscribed again, no new REST read.
    const auto dropped_at = std::chrono::steady_clock::now();
    first->drop();
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(1));
    EXPECT_GE(second->upgrade().arrived - dropped_at, 90ms);
    EXPECT_TRUE(logs.contains(Level::error, "GMO FX WS read error: "));
    EXPECT_EQ(logs.count("GMO FX WS: reconnecting in 3s..."), 1u);
    EXPECT_TRUE(logs.contains(Level::warn, "GMO FX WS: reconnecting in 3s..."));
    EXPECT_EQ(second->texts()[0], tolvek::usdjpy_subscribe_frame());
    EXPECT_EQ(logs.count("GMO FX WS: connected (USD/JPY)"), 2u);

    // The venue's Close is no read error; the feed connects again all the same.
    logs.clear();
    second->close();
    auto third = venue.wait_ws(kWsPath, 2);
    ASSERT_TRUE(third && third->wait_for_texts(1));
    EXPECT_FALSE(logs.contains("read error"));
    EXPECT_EQ(logs.count("GMO FX WS: reconnecting in "), 1u);
    EXPECT_EQ(rest_reads(), 1u);
    // A live connection pings every 30 s and is silent for 90 s at the earliest: only the stop ends it.
    EXPECT_TRUE(feed_ends_on_stop());
    EXPECT_TRUE(third->wait_closed());
}

TEST_F(UsdjpyFeed, EmptyPingsKeepALiveConnectionAndAStalledOneIsLeftAfterTheLimit) {
    stream::ScopedTiming ping{tolvek::kUsdjpyPingInterval, 100ms};
    stream::ScopedTiming silence{tolvek::kUsdjpySilenceLimit, 350ms};
    venue.on("GET", kTickerPath, Reply::json(R"({"data":[]})"));
    start();
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    auto pings = [&] {
        std::size_t n = 0;
        for (const auto& f : first->frames()) {
            if (f.type != net::WsFrameType::Ping) continue;
            EXPECT_EQ(f.data, "");
            ++n;
        }
        return n;
    };
    EXPECT_TRUE(logs.contains(Level::warn, "USD/JPY REST fetch failed: USD_JPY not found in GMO FX response"));

    // The venue answers the pings: the connection outlives the silence limit.
    std::this_thread::sleep_until(first->upgrade().arrived + 500ms);
    EXPECT_GE(pings(), 3u);
    EXPECT_EQ(venue.ws_sessions(kWsPath).size(), 1u);
    EXPECT_FALSE(logs.contains("read error"));

    // A venue that hangs sends no pong: the feed leaves it after the limit and connects again. The
    // stall comes between two pings (the venue's transport stops answering for good only when it
    // is waiting for the next frame, not while it is still answering one).
    const std::size_t seen = pings();
    ASSERT_TRUE(wait_until([&] { return pings() > seen; }));
    std::this_thread::sleep_for(20ms);
    const auto stalled_at = std::chrono::steady_clock::now();
    first->stall();
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second) << all_lines(logs);
    ASSERT_TRUE(second->wait_for_texts(1)) << all_lines(logs);
    EXPECT_GE(second->upgrade().arrived - stalled_at, 250ms);
    EXPECT_TRUE(logs.contains(Level::error, "GMO FX WS read error: no frame for 0s"));
    EXPECT_TRUE(logs.contains(Level::warn, "GMO FX WS: reconnecting in 3s..."));
    EXPECT_EQ(rest_reads(), 1u);
}

TEST_F(UsdjpyFeed, FailedConnectsAreRetriedWithoutAReconnectLine) {
    venue.on("GET", kTickerPath, Reply::json(R"({"data":[]})"));
    net::endpoints::ScopedOverride nowhere{tolvek::kGmoFxWsEndpoint, dead_ws_url()};
    start();
    // The first failure is told at once; the retries within the minute are not.
    ASSERT_TRUE(wait_until([&] { return logs.count("GMO FX WS connect error: ") == 1; }));
    EXPECT_TRUE(logs.contains(Level::warn, "GMO FX WS connect error: "));
    // A minute on, the next failed retry is told with the count so far.
    clock.advance(60'000);
    ASSERT_TRUE(wait_until([&] { return logs.count("failures in a row") == 1; })) << all_lines(logs);
    EXPECT_EQ(logs.count("GMO FX WS connect error: "), 2u);
    EXPECT_FALSE(logs.contains("reconnecting"));
    EXPECT_FALSE(logs.contains("connected (USD/JPY)"));
    EXPECT_EQ(rest_reads(), 1u);
    EXPECT_TRUE(feed_ends_on_stop());
}

TEST_F(UsdjpyFeed, TheStopEndsTheWaitBetweenTwoConnectAttempts) {
    // An hour between attempts: only the stop ends the wait after the first failure.
    stream::ScopedTiming hour{tolvek::kUsdjpyReconnectDelay, 1h};
    venue.on("GET", kTickerPath, Reply::json(R"({"data":[]})"));
    net::endpoints::ScopedOverride nowhere{tolvek::kGmoFxWsEndpoint, dead_ws_url()};
    start();
    ASSERT_TRUE(wait_until([&] { return logs.count("GMO FX WS connect error: ") == 1; }));
    EXPECT_TRUE(feed_ends_on_stop());
    EXPECT_EQ(logs.count("GMO FX WS connect error: "), 1u);
}

TEST_F(UsdjpyFeed, TheStopEndsItWhileTheFirstReadHangs) {
    // An hour for the read: only the stop ends it within the wait.
    stream::ScopedTiming hour{tolvek::kUsdjpyRequestTimeout, 1h};
    venue.on("GET", kTickerPath, Reply::no_answer());
    start();
    ASSERT_TRUE(wait_until([&] { return rest_reads() == 1; }));
    EXPECT_TRUE(feed_ends_on_stop());
    EXPECT_TRUE(venue.ws_sessions(kWsPath).empty());
}

}  // namespace
