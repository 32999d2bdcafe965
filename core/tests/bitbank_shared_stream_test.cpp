// The Bitbank depth stream task against a fake Socket.IO server on loopback.
#include "base/log.hpp"
#include "bitbank/stream.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/channel.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::make_state;
using stream_test::tab;
using tolvek::EngineState;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::log::Level;

constexpr bool A = true;
constexpr bool B = false;
constexpr const char* kPath = "/socket.io/";
constexpr const char* kOpen = R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":20000})";
const std::string kJoinWhole = R"(42["join-room","depth_whole_btc_jpy"])";
const std::string kJoinDiff = R"(42["join-room","depth_diff_btc_jpy"])";

std::vector<std::string> joins(const std::string& pair) {
    return {fmt::format(R"(42["join-room","depth_whole_{}"])", pair),
            fmt::format(R"(42["join-room","depth_diff_{}"])", pair)};
}
std::vector<std::string> leaves(const std::string& pair) {
    return {fmt::format(R"(42["leave-room","depth_whole_{}"])", pair),
            fmt::format(R"(42["leave-room","depth_diff_{}"])", pair)};
}

std::string whole(const std::string& pair, const std::string& asks, const std::string& bids, int sequence) {
    return fmt::format(
        R"(42["message",{{"room_name":"depth_whole_{}","message":{{"data":{{"asks":{},"bids":{},"sequenceId":"{}","timestamp":1}}}}}}])",
        pair, asks, bids, sequence);
}
std::string diff(const std::string& pair, const std::string& asks, const std::string& bids, int sequence) {
    return fmt::format(
        R"(42["message",{{"room_name":"depth_diff_{}","message":{{"data":{{"a":{},"b":{},"t":1,"s":"{}"}}}}}}])", pair,
        asks, bids, sequence);
}

// Texts [from, from + n) a session received.
std::vector<std::string> texts_of(const testkit::FakeWsSession& session, std::size_t from, std::size_t n) {
    const std::vector<std::string> all = session.texts();
    if (all.size() < from + n) return {"<only " + std::to_string(all.size()) + " texts>"};
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                    all.begin() + static_cast<std::ptrdiff_t>(from + n));
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct BitbankSharedStream : testing::Test {
    stream_test::ShortTimings timings{100ms};
    // The server's 45 s limit becomes 4.5 s: longer than any test but the silence one.
    tolvek::stream::ScopedRatio scale{tolvek::kBitbankPingLimitScale, 0.1};
    tolvek::stream::ScopedTiming check{tolvek::kBitbankPingCheckInterval, 20ms};
    // What the server says on connect and to "40"; changed by the tests. It comes before the venue,
    // whose handlers read it, so that it outlives the venue's thread.
    std::mutex mutex;
    std::string greeting = kOpen;
    std::vector<std::string> ack{R"(40{"sid":"n1"})"};
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride ws{"BITBANK_WS_PUBLIC", venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state =
        make_state({tab(1, "btc_jpy", "btc_jpy"), tab(2, "btc_jpy", "eth_jpy"), tab(3, "xrp_jpy", "xrp_jpy")});
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::stop_source stop;
    std::optional<Job<void>> job;

    BitbankSharedStream() {
        state->lock()->usdjpy_rate = 150;
        venue.on_ws_connect(kPath, [this] {
            std::lock_guard lock(mutex);
            return std::vector<std::string>{greeting};
        });
        venue.on_ws_text(kPath, [this](const std::string& text) {
            std::lock_guard lock(mutex);
            return text == "40" ? ack : std::vector<std::string>{};
        });
    }
    ~BitbankSharedStream() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
    }

    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        job.emplace(tolvek::run_bitbank_shared_stream(
            state, tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token())));
    }
    void send(StreamCommand c) { commands->send(std::move(c)); }
    void set_server(std::string open, std::vector<std::string> answer) {
        std::lock_guard lock(mutex);
        greeting = std::move(open);
        ack = std::move(answer);
    }
    tolvek::LegBook leg(std::size_t index, bool side_a) {
        auto g = state->lock();
        return side_a ? g->tabs[index].book_a : g->tabs[index].book_b;
    }
};

TEST_F(BitbankSharedStream, HandshakeThenBothJoinsPerPairAndPongsToTheServersPing) {
    start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
    auto s = venue.wait_ws(kPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    EXPECT_EQ(s->upgrade().query, "EIO=4&transport=websocket");
    EXPECT_EQ(texts_of(*s, 0, 3), (std::vector<std::string>{"40", kJoinWhole, kJoinDiff}));
    EXPECT_TRUE(logs.contains(Level::info, "Bitbank socket.io: connected (1 subscriptions)"));
    EXPECT_TRUE(logs.contains(Level::info, "Bitbank EIO: pingInterval=25000ms, pingTimeout=20000ms, total=45000ms"));
    EXPECT_TRUE(logs.contains(Level::info, "Bitbank socket.io: namespace connected"));
    EXPECT_FALSE(logs.contains("+subscribe"));  // pairs joined at connect have no line of their own

    s->send_text("2");
    ASSERT_TRUE(s->wait_for_texts(4));
    EXPECT_EQ(s->texts()[3], "3");
}

TEST_F(BitbankSharedStream, ABrokenHandshakeIsLoggedAndTriedAgain) {
    struct Case {
        const char* name;
        std::string open;
        std::vector<std::string> ack;
    };
    const std::vector<Case> cases = {
        {"not an open packet", "0x", {"40"}},
        {"bare zero", "0", {"40"}},
        {"a ping before the acknowledgement", kOpen, {"2", "40"}},
        {"another event instead of the acknowledgement", kOpen, {R"(42["message",{}])"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        set_server(c.open, c.ack);
        stop = std::stop_source();
        const std::size_t before = venue.ws_sessions(kPath).size();
        start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
        ASSERT_TRUE(stream_test::wait_until([&] { return venue.ws_sessions(kPath).size() >= before + 2; }));
        EXPECT_TRUE(logs.contains(Level::error, "Bitbank socket.io: handshake failed"));
        EXPECT_FALSE(logs.contains("namespace connected"));
        auto first = venue.wait_ws(kPath, before);
        ASSERT_TRUE(first);
        for (const std::string& text : first->texts()) EXPECT_TRUE(text.find("join-room") == std::string::npos);
        stop.request_stop();
        ASSERT_TRUE(job->finished());
        job.reset();
    }
    // A server that answers again gets the joins.
    set_server(kOpen, {"40"});
    stop = std::stop_source();
    const std::size_t before = venue.ws_sessions(kPath).size();
    start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
    auto s = venue.wait_ws(kPath, before);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    EXPECT_EQ(texts_of(*s, 1, 2), joins("btc_jpy"));
}

TEST_F(BitbankSharedStream, NoPingWithinTheServersLimitReconnects) {
    struct Case {
        std::string open;
        const char* line;
        std::chrono::milliseconds least_wait;
    };
    // The limit the open packet names, or 60 s when its JSON is unreadable (scaled by 1/100 here).
    const std::vector<Case> cases = {
        {kOpen, "Bitbank socket.io: no ping from server in 45000ms, reconnecting", 430ms},
        {R"(0{"pingInterval":1000,"pingTimeout":500})",
         "Bitbank socket.io: no ping from server in 1500ms, reconnecting", 10ms},
        {"0{not json", "Bitbank socket.io: no ping from server in 60000ms, reconnecting", 580ms},
    };
    tolvek::stream::ScopedRatio faster{tolvek::kBitbankPingLimitScale, 0.01};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        logs.clear();
        set_server(c.open, {"40"});
        stop = std::stop_source();
        const std::size_t before = venue.ws_sessions(kPath).size();
        // Stamped before the stream starts, so before the server's limit starts counting.
        const auto joined_at = std::chrono::steady_clock::now();
        start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
        auto first = venue.wait_ws(kPath, before);
        ASSERT_TRUE(first && first->wait_for_texts(3));
        auto second = venue.wait_ws(kPath, before + 1);
        ASSERT_TRUE(second && second->wait_for_texts(3));
        EXPECT_GE(std::chrono::steady_clock::now() - joined_at, c.least_wait);
        EXPECT_EQ(texts_of(*second, 0, 3), concat({"40"}, joins("btc_jpy")));
        EXPECT_TRUE(logs.contains(Level::warn, c.line));
        EXPECT_TRUE(logs.contains(Level::warn, "Bitbank socket.io: reconnecting in 3s..."));
        EXPECT_EQ(logs.contains("Bitbank EIO:"), c.open != "0{not json");
        stop.request_stop();
        ASSERT_TRUE(job->finished());
        job.reset();
    }
}

TEST_F(BitbankSharedStream, ServerPingsKeepTheConnection) {
    // The server's own 45 s limit: no wait of this test comes near it, however loaded the machine,
    // so the connection stays for the whole test and the proof is in what the silence checks read.
    tolvek::stream::ScopedRatio unscaled{tolvek::kBitbankPingLimitScale, 1.0};
    tolvek::stream::ScopedSilenceRecord record;
    start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
    auto s = venue.wait_ws(kPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    // A check of the connection before any ping: its last sign of life is the connection's start.
    ASSERT_TRUE(stream_test::wait_until([&] { return !record.checks().empty(); }));
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("ping " + std::to_string(i));
        const auto sent_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(s->send_text("2"));
        ASSERT_TRUE(s->wait_for_texts(4 + i));
        EXPECT_EQ(s->texts().back(), "3");
        // The pong went out after the ping was taken in; the first check after the pong arrived
        // must count the ping as the last sign of life, not anything before it was sent.
        const auto answered_at = std::chrono::steady_clock::now();
        tolvek::stream::SilenceCheck after;
        ASSERT_TRUE(stream_test::wait_until([&] {
            for (const auto& c : record.checks())
                if (c.at > answered_at) {
                    after = c;
                    return true;
                }
            return false;
        }));
        EXPECT_TRUE(after.at - after.silent_for >= sent_at) << "a check read " << after.silent_for.count()
                                                         << " ms of silence since the connection's start";
    }
    for (const auto& c : record.checks()) {
        EXPECT_EQ(c.limit, 45000ms);
        EXPECT_FALSE(c.gave_up);
    }
    EXPECT_EQ(venue.ws_sessions(kPath).size(), 1u);
    EXPECT_FALSE(logs.contains("no ping from server"));
}

TEST_F(BitbankSharedStream, OnlyTheFirstAndLastSubscriberOfAPairGoOnTheWire) {
    start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
    auto s = venue.wait_ws(kPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));

    // A second subscriber sends nothing and logs nothing; a new pair joins both rooms.
    send(StreamCommand::subscribe("btc_jpy", "", 1, B));
    send(StreamCommand::subscribe("btc_jpy", "", 2, A));
    send(StreamCommand::subscribe("eth_jpy", "", 2, B));
    ASSERT_TRUE(s->wait_for_texts(5));
    EXPECT_EQ(texts_of(*s, 3, 2), joins("eth_jpy"));
    ASSERT_TRUE(
        stream_test::wait_until([&] { return logs.contains(Level::info, "Bitbank: +subscribe depth eth_jpy"); }));
    EXPECT_FALSE(logs.contains("+subscribe depth btc_jpy"));

    // The book reaches all three btc_jpy sides.
    s->send_text(whole("btc_jpy", R"([["15015000","0.25"]])", R"([["15000000","0.5"]])", 10));
    ASSERT_TRUE(stream_test::wait_until([&] { return leg(1, A).best_bid_price == 100000; }));
    EXPECT_EQ(leg(0, A).best_bid_size, 0.5);
    EXPECT_DOUBLE_EQ(leg(0, B).best_ask_price, 100100);
    EXPECT_EQ(leg(1, B).best_bid_price, 0);  // eth_jpy side

    // Removing two of three subscribers leaves the rooms joined.
    send(StreamCommand::remove_all(1, A));
    send(StreamCommand::remove_all(1, B));
    send(StreamCommand::subscribe("xrp_jpy", "", 3, A));  // a marker behind the removals
    ASSERT_TRUE(s->wait_for_texts(7));
    EXPECT_EQ(texts_of(*s, 5, 2), joins("xrp_jpy"));

    // The last one leaves both rooms in order and drops the book: a later diff writes nothing.
    send(StreamCommand::remove_all(2, A));
    ASSERT_TRUE(s->wait_for_texts(9));
    EXPECT_EQ(texts_of(*s, 7, 2), leaves("btc_jpy"));
    ASSERT_TRUE(
        stream_test::wait_until([&] { return logs.contains(Level::info, "Bitbank: -unsubscribe depth btc_jpy"); }));
    EXPECT_EQ(logs.count("-unsubscribe"), 1u);
    // Someone subscribes again: the old book must not come back, only a new snapshot counts.
    send(StreamCommand::subscribe("btc_jpy", "", 2, A));
    ASSERT_TRUE(s->wait_for_texts(11));
    EXPECT_EQ(texts_of(*s, 9, 2), joins("btc_jpy"));
    s->send_text(diff("btc_jpy", "[]", R"([["15150000","1"]])", 11));
    s->send_text(whole("xrp_jpy", R"([["151","1"]])", R"([["150","1"]])", 1));
    ASSERT_TRUE(stream_test::wait_until([&] { return leg(2, A).best_bid_price == 1; }));
    EXPECT_EQ(leg(1, A).best_bid_price, 100000);  // the diff waits for a snapshot of the new book
}

TEST_F(BitbankSharedStream, CommandsWhileDisconnectedAreJoinedAfterTheNextHandshake) {
    stream_test::ShortTimings slower{400ms};
    start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
    auto first = venue.wait_ws(kPath);
    ASSERT_TRUE(first && first->wait_for_texts(3));
    first->close();
    ASSERT_TRUE(stream_test::wait_until([&] { return logs.contains("Bitbank socket.io: reconnecting in 3s..."); }));
    send(StreamCommand::subscribe("eth_jpy", "", 2, B));
    send(StreamCommand::subscribe("xrp_jpy", "", 3, A));
    send(StreamCommand::remove_all(3, A));
    auto second = venue.wait_ws(kPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(5));
    EXPECT_EQ(first->texts().size(), 3u);  // nothing went to the closed connection
    EXPECT_TRUE(logs.contains("Bitbank socket.io: connected (2 subscriptions)"));
    const auto sent = texts_of(*second, 0, 5);
    EXPECT_EQ(sent[0], "40");
    std::vector<std::string> rooms(sent.begin() + 1, sent.end());
    std::sort(rooms.begin(), rooms.end());
    auto expected = concat(joins("btc_jpy"), joins("eth_jpy"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rooms, expected);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second->texts().size(), 5u);  // xrp_jpy came and went while down
}

TEST_F(BitbankSharedStream, BooksStartEmptyOnEveryConnectionAndNeedARate) {
    start({StreamCommand::subscribe("btc_jpy", "", 1, A), StreamCommand::subscribe("btc_jpy", "", 1, B)});
    auto first = venue.wait_ws(kPath);
    ASSERT_TRUE(first && first->wait_for_texts(3));
    first->send_text(whole("btc_jpy", R"([["15015000","0.25"]])", R"([["15000000","0.5"]])", 100));
    first->send_text(diff("btc_jpy", "[]", R"([["15000000","0.75"]])", 101));
    ASSERT_TRUE(stream_test::wait_until([&] { return leg(0, B).best_bid_size == 0.75; }));
    EXPECT_EQ(leg(0, A).best_bid_price, 100000);
    EXPECT_EQ(leg(0, B).best_bid_price, 100000);

    // A new connection: a diff before its snapshot writes nothing (the old book is gone).
    first->close();
    auto second = venue.wait_ws(kPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(3));
    second->send_text(diff("btc_jpy", "[]", R"([["15300000","1"]])", 5));
    second->send_text("2");
    ASSERT_TRUE(second->wait_for_texts(4));  // "3": the diff before it was read
    EXPECT_EQ(leg(0, A).best_bid_price, 100000);

    // At rate 0 a snapshot writes nothing.
    state->lock()->usdjpy_rate = 0;
    second->send_text(whole("btc_jpy", R"([["15315000","1"]])", R"([["15300000","1"]])", 6));
    second->send_text("2");
    ASSERT_TRUE(second->wait_for_texts(5));
    EXPECT_EQ(leg(0, A).best_bid_price, 100000);
    state->lock()->usdjpy_rate = 153;
    second->send_text(diff("btc_jpy", "[]", R"([["15300000","2"]])", 7));
    ASSERT_TRUE(stream_test::wait_until([&] { return leg(0, A).best_bid_size == 2; }));
    EXPECT_DOUBLE_EQ(leg(0, A).best_bid_price, 100000);
}

TEST_F(BitbankSharedStream, ConnectFailuresAreLoggedAndAClosedChannelEndsTheTask) {
    {
        tolvek::net::endpoints::ScopedOverride nowhere{"BITBANK_WS_PUBLIC", "ws://127.0.0.1:1"};
        start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
        ASSERT_TRUE(
            stream_test::wait_until([&] { return logs.contains(Level::error, "Bitbank socket.io connect error: "); }));
        stop.request_stop();
        ASSERT_TRUE(job->finished());
        job.reset();
    }
    stop = std::stop_source();
    start({StreamCommand::subscribe("btc_jpy", "", 1, A)});
    auto s = venue.wait_ws(kPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    commands.reset();
    ASSERT_TRUE(job->finished());
    EXPECT_TRUE(s->wait_closed());
}

TEST(BitbankSharedDispatch, TheBitbankRowRunsThisStream) {
    stream_test::ShortTimings timings{100ms};
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride ws{"BITBANK_WS_PUBLIC", venue.ws_url()};
    venue.on_ws_connect(kPath, [] { return std::vector<std::string>{kOpen}; });
    venue.on_ws_text(kPath, [](const std::string& text) {
        return text == "40" ? std::vector<std::string>{"40"} : std::vector<std::string>{};
    });
    auto state = make_state({tab(1, "btc_jpy", "btc_jpy")});
    EXPECT_EQ(tolvek::shared_stream_loop(tolvek::ExchangeType::Bitbank, true), tolvek::SharedStreamLoop::Bitbank);
    auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe("btc_jpy", "", 1, A));
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> sender(std::move(tx));
    Job<std::expected<void, std::string>> job(
        tolvek::run_shared_market_stream(state, std::move(rx), tolvek::ExchangeType::Bitbank, true));
    auto s = venue.wait_ws(kPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    EXPECT_EQ(texts_of(*s, 0, 3), (std::vector<std::string>{"40", kJoinWhole, kJoinDiff}));
    sender.reset();
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
}

}  // namespace
