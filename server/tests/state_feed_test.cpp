// The feed loop: first frame, forwarding, lag, and its ends, on a stand-in browser driven step by
// step and on real WebSocket connections.
#include "api/state_feed.hpp"

#include "net/async.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace net = tolvek::net;
using namespace std::chrono_literals;

// A browser whose writes the test can hold and whose close the test decides. Everything runs on
// one io_context that the test polls, so each step is exact.
struct StandInBrowser {
    explicit StandInBrowser(asio::io_context& ctx) : release(ctx.get_executor()), closed(ctx.get_executor()) {}

    net::AsyncNotify release;  // lets a held write finish
    net::AsyncNotify closed;   // the browser's close (or our drop) reaches the reader
    bool hold = false;
    int fail_from = -1;  // the send with this index and later ones fail
    int sends_started = 0;
    std::vector<std::size_t> receivers_at_send;
    std::vector<std::string> written;
    bool dropped = false;
    net::Broadcast<std::string>* broadcast = nullptr;

    tolvek::FeedPeer peer() {
        tolvek::FeedPeer p;
        p.send_text = [this](std::string text) -> net::awaitable<std::expected<void, std::string>> {
            const int index = sends_started++;
            if (broadcast) receivers_at_send.push_back(broadcast->receiver_count());
            if (hold) co_await release.wait();
            if (fail_from >= 0 && index >= fail_from) co_return std::unexpected("broken pipe");
            written.push_back(std::move(text));
            co_return std::expected<void, std::string>{};
        };
        p.read_until_closed = [this]() -> net::awaitable<void> { co_await closed.wait(); };
        p.drop = [this] {
            dropped = true;
            closed.notify();
        };
        return p;
    }
};

struct FeedLoop : testing::Test {
    asio::io_context ctx;
    net::Broadcast<std::string> broadcast{4};
    StandInBrowser browser{ctx};
    bool ended = false;

    void start(std::optional<std::string> first) {
        browser.broadcast = &broadcast;
        asio::co_spawn(ctx, tolvek::run_feed(browser.peer(), std::move(first), broadcast),
                       [this](std::exception_ptr e) {
                           ended = true;
                           if (e) std::rethrow_exception(e);
                       });
        ctx.poll();
    }
    void send(const std::string& text) {
        broadcast.send(text);
        ctx.poll();
    }
    using Texts = std::vector<std::string>;
};

TEST_F(FeedLoop, FirstTheSnapshotThenEveryBroadcastAfterSubscribing) {
    broadcast.send("before anyone listens");
    start("snapshot");
    EXPECT_EQ(browser.written, Texts{"snapshot"});
    // The first frame goes out before the feed counts as a receiver.
    EXPECT_EQ(browser.receivers_at_send, std::vector<std::size_t>{0});
    EXPECT_EQ(broadcast.receiver_count(), 1u);
    send("m1");
    send("m2");
    EXPECT_EQ(browser.written, (Texts{"snapshot", "m1", "m2"}));
    EXPECT_FALSE(ended);
}

TEST_F(FeedLoop, AFeedHeldThroughSixBroadcastsGoesOnWithTheFourKept) {
    start("snapshot");
    browser.hold = true;
    send("m0");  // its write is held
    for (int i = 1; i <= 6; ++i) send("m" + std::to_string(i));
    EXPECT_EQ(browser.written, Texts{"snapshot"});
    browser.hold = false;
    browser.release.notify();
    ctx.poll();
    EXPECT_EQ(browser.written, (Texts{"snapshot", "m0", "m3", "m4", "m5", "m6"}));
    send("m7");
    EXPECT_EQ(browser.written, (Texts{"snapshot", "m0", "m3", "m4", "m5", "m6", "m7"}));
}

TEST_F(FeedLoop, WithoutAFirstSnapshotItStillForwards) {
    start(std::nullopt);
    EXPECT_TRUE(browser.written.empty());
    EXPECT_EQ(broadcast.receiver_count(), 1u);
    send("m1");
    EXPECT_EQ(browser.written, Texts{"m1"});
}

TEST_F(FeedLoop, AFailedFirstSendEndsTheFeedWithoutSubscribing) {
    browser.fail_from = 0;
    start("snapshot");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(browser.dropped);
    EXPECT_EQ(broadcast.receiver_count(), 0u);
    EXPECT_EQ(broadcast.send("m1"), 0u);  // nobody was ever there to take it
    ctx.poll();
    EXPECT_EQ(browser.sends_started, 1);
}

TEST(FeedEnds, EachEndReleasesTheReceiver) {
    struct Case {
        const char* name;
        std::function<void(StandInBrowser&, net::Broadcast<std::string>&)> end;
        bool dropped;  // the feed ended the connection itself
    };
    const Case cases[] = {
        {"the browser closed", [](StandInBrowser& br, net::Broadcast<std::string>&) { br.closed.notify(); }, false},
        {"a send failed",
         [](StandInBrowser& br, net::Broadcast<std::string>& b) {
             br.fail_from = 1;
             b.send("m1");
         },
         true},
    };
    for (const Case& c : cases) {
        asio::io_context ctx;
        net::Broadcast<std::string> b{4};
        StandInBrowser br{ctx};
        bool done = false;
        asio::co_spawn(ctx, tolvek::run_feed(br.peer(), "snapshot", b), [&](std::exception_ptr) { done = true; });
        ctx.poll();
        ASSERT_EQ(b.receiver_count(), 1u) << c.name;
        c.end(br, b);
        ctx.poll();
        EXPECT_TRUE(done) << c.name;
        EXPECT_EQ(b.receiver_count(), 0u) << c.name;
        EXPECT_EQ(br.written, std::vector<std::string>{"snapshot"}) << c.name;
        EXPECT_EQ(br.dropped, c.dropped) << c.name;
    }
}

TEST_F(FeedLoop, TheBroadcastGoingAwayEndsTheFeed) {
    auto owned = std::make_unique<net::Broadcast<std::string>>(4);
    bool done = false;
    asio::co_spawn(ctx, tolvek::run_feed(browser.peer(), "snapshot", *owned), [&](std::exception_ptr) { done = true; });
    ctx.poll();
    ASSERT_FALSE(done);
    owned.reset();
    ctx.poll();
    EXPECT_TRUE(done);
    EXPECT_TRUE(browser.dropped);
}

}  // namespace
