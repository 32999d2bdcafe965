#include "base/log.hpp"
#include "net/async.hpp"
#include "net/broadcast.hpp"
#include "net/channel.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace net = tolvek::net;
namespace asio = boost::asio;

TEST(UnboundedChannel, DeliversInOrderAndReportsClosedOnlyWhenDrained) {
    auto [tx, rx] = net::make_unbounded_channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.try_recv(), 1);
    { auto sink = std::move(tx); }
    { auto sink = std::move(tx2); }
    // Every sender is gone but two values wait: not closed yet.
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(rx.drain(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = net::make_unbounded_channel<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("x"));
    EXPECT_TRUE(tx.is_closed());
}

TEST(UnboundedChannel, AsyncReceiveWakesForValuesSentFromOtherThreads) {
    auto [tx, rx] = net::make_unbounded_channel<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    auto sum = net::run_local([&]() -> asio::awaitable<long> {
        long total = 0;
        while (auto v = co_await net::async_recv(rx)) total += *v;
        co_return total;
    }());
    producer.join();
    EXPECT_EQ(sum, 999L * 1000 / 2);
}

TEST(Broadcast, LaggingReceiverIsToldAndContinuesWithTheOldestKept) {
    net::Broadcast<std::string> feed(4);
    EXPECT_EQ(feed.send("before anyone listens"), 0u);
    auto fast = feed.subscribe();
    auto slow = feed.subscribe();
    EXPECT_EQ(feed.send("m0"), 2u);
    EXPECT_EQ(fast.try_recv().value, "m0");
    for (int i = 1; i <= 6; ++i) feed.send("m" + std::to_string(i));

    auto lag = slow.try_recv();
    EXPECT_EQ(lag.status, net::BroadcastRecv<std::string>::Lagged);
    EXPECT_EQ(lag.missed, 3u);  // m0..m2 fell out of the four kept
    for (const char* want : {"m3", "m4", "m5", "m6"}) EXPECT_EQ(slow.try_recv().value, want);
    EXPECT_EQ(slow.try_recv().status, net::BroadcastRecv<std::string>::Empty);
}

TEST(Broadcast, AsyncReceiverSeesValuesAndThenClosed) {
    auto feed = std::make_unique<net::Broadcast<int>>(4);
    auto rx = feed->subscribe();
    std::thread producer([&] {
        std::this_thread::sleep_for(10ms);
        feed->send(7);
        std::this_thread::sleep_for(10ms);
        feed.reset();
    });
    auto got = net::run_local([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            auto r = co_await net::async_recv(rx);
            if (r.status == net::BroadcastRecv<int>::Closed) break;
            if (r.value) out.push_back(*r.value);
        }
        co_return out;
    }());
    producer.join();
    EXPECT_EQ(got, std::vector<int>{7});
}

asio::awaitable<bool> receive_one(net::BroadcastReceiver<int>& rx) {
    auto r = co_await net::async_recv(rx);
    co_return r.status != net::BroadcastRecv<int>::Closed;
}

asio::awaitable<bool> receive_one(net::UnboundedReceiver<int>& rx) {
    co_return (co_await net::async_recv(rx)).has_value();
}

template <typename Rx>
asio::awaitable<void> receive_all(Rx& rx, std::atomic<int>& received) {
    for (;;) {
        const bool more = co_await receive_one(rx);
        if (!more) co_return;
        ++received;
    }
}

// A sender keeps sending from its own thread while the receiving side's event loop is dropped,
// once after the receiver returned and once while it waits. The sender's wake-up must not keep the
// receiver's notifier alive or reach into the dropped loop (the sanitizer builds catch both).
template <typename Rx, typename Subscribe>
void drop_receiving_loops_while_sending(Subscribe subscribe, std::atomic<long>& sent) {
    for (int round = 0; round < 100; ++round) {
        Rx rx = subscribe();
        const long before = sent.load();
        auto got = net::run_local([&]() -> asio::awaitable<bool> { co_return co_await receive_one(rx); }());
        EXPECT_TRUE(got);
        {
            asio::io_context loop(1);
            std::atomic<int> received{0};
            asio::co_spawn(loop, receive_all(rx, received), asio::detached);
            while (received.load() == 0) loop.run_one();
        }
        // The sender keeps sending: more goes out than the values taken. Waited for (ten seconds
        // at most), as a loaded machine may not run the sender at all during a short round.
        for (int i = 0; i < 10000 && sent.load() <= before; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_GT(sent.load(), before);
    }
}

TEST(Broadcast, DroppingAReceiversEventLoopWhileTheSenderSendsIsSafe) {
    net::Broadcast<int> feed(4);
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread sender([&] {
        while (!done) {
            feed.send(1);
            ++sent;
        }
    });
    drop_receiving_loops_while_sending<net::BroadcastReceiver<int>>([&] { return feed.subscribe(); }, sent);
    done = true;
    sender.join();
}

TEST(UnboundedChannel, DroppingTheReceiversEventLoopWhileASenderSendsIsSafe) {
    // One channel per round (a channel has one receiver); the sender always sends on the newest.
    std::mutex mutex;
    std::optional<net::UnboundedSender<int>> tx;
    int generation = 0;  // under the mutex, with tx
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread sender([&] {
        // At most a hundred thousand values per channel: nothing drains it but the two receives.
        std::optional<net::UnboundedSender<int>> current;
        int current_generation = -1;
        int on_current = 0;
        while (!done) {
            {
                std::lock_guard lock(mutex);
                if (generation != current_generation) {
                    current = tx;
                    current_generation = generation;
                    on_current = 0;
                }
            }
            if (on_current < 100000 && current && current->send(1)) {
                ++on_current;
                ++sent;
            }
            // Between sends too: a sender that takes the channel's lock back at once can starve the
            // receiver's waker set-up (under the thread sanitizer a round then took minutes, and a
            // yield alone was not enough where the sender had a core of its own).
            std::this_thread::sleep_for(20us);
        }
    });
    drop_receiving_loops_while_sending<net::UnboundedReceiver<int>>(
        [&] {
            auto [new_tx, rx] = net::make_unbounded_channel<int>();
            std::lock_guard lock(mutex);
            tx = std::move(new_tx);
            ++generation;
            return std::move(rx);
        },
        sent);
    done = true;
    sender.join();
}

// The last receiver of a feed whose sender is gone frees the shared core as it lets go: the core's
// mutex must not be unlocked after that (the thread sanitizer build reports it as a use after free).
TEST(Broadcast, ReceiversThatOutliveTheirSenderLetGoCleanly) {
    auto feed = std::make_unique<net::Broadcast<std::string>>(4);
    auto kept = feed->subscribe();
    auto moved_over = feed->subscribe();
    auto other = feed->subscribe();
    feed->send("last");
    feed.reset();
    EXPECT_EQ(kept.try_recv().value, "last");
    EXPECT_EQ(kept.try_recv().status, net::BroadcastRecv<std::string>::Closed);
    // Let go by assignment, then by destruction; the last one frees the core.
    moved_over = std::move(other);
    EXPECT_EQ(moved_over.try_recv().value, "last");
    {
        auto last = std::move(kept);
        EXPECT_EQ(last.try_recv().status, net::BroadcastRecv<std::string>::Closed);
    }
    EXPECT_EQ(moved_over.try_recv().status, net::BroadcastRecv<std::string>::Closed);
}

TEST(Timers, IntervalTicksAtOnceThenOnItsGrid) {
    struct Ticks {
        std::vector<long> at;  // ms after the start, for each tick
        bool first_due_already = false;
        std::vector<long> due;  // ms from the first due point to the one after each tick
    };
    auto ticks = net::run_local([]() -> asio::awaitable<Ticks> {
        // Stamped before the interval starts its grid, so that later ticks can never look early.
        const auto start = std::chrono::steady_clock::now();
        net::Interval interval(co_await asio::this_coro::executor, 200ms);
        Ticks t;
        // The first tick is due when the interval is made, so its wait ends at once, however late
        // this line runs; a first tick one period on would be due in the future here.
        const auto first_due = interval.deadline();
        t.first_due_already = first_due <= std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            co_await interval.tick();
            const auto now = std::chrono::steady_clock::now();
            t.at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
            t.due.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(interval.deadline() - first_due).count());
        }
        co_return t;
    }());
    EXPECT_TRUE(ticks.first_due_already);
    ASSERT_EQ(ticks.at.size(), 3u);
    // Later ticks are never early, and every due point is on the grid of the first one.
    EXPECT_GE(ticks.at[1], 200);
    EXPECT_GE(ticks.at[2], 400);
    for (std::size_t i = 0; i < ticks.due.size(); ++i) {
        EXPECT_GT(ticks.due[i], 200 * static_cast<long>(i)) << i;
        EXPECT_EQ(ticks.due[i] % 200, 0) << i;
    }
}

TEST(Timers, IntervalAfterAnOverrunTicksOnceAtOnceThenKeepsItsGrid) {
    using TP = std::chrono::steady_clock::time_point;
    const TP origin{};
    const auto at = [&](long ms) { return origin + std::chrono::milliseconds(ms); };
    struct Case {
        long due, now, next;
    };
    // Period 100 ms from a first tick at 0.
    for (const Case c : {
             Case{0, 3, 100},      // on time: one period on
             Case{100, 150, 200},  // late inside the period: still the grid
             Case{100, 200, 200},  // the next tick falls due right now: kept, not skipped
             Case{100, 350, 400},  // a pass of three and a half periods: the missed ticks are dropped
             Case{100, 400, 400},
             Case{100, 401, 500},
         }) {
        EXPECT_EQ(net::next_interval_tick(at(c.due), 100ms, at(c.now)), at(c.next)) << c.due << " " << c.now;
    }
}

TEST(Timers, SleepEndsEarlyWhenStopped) {
    // An hour-long sleep on a runtime thread; a stop from another thread ends it with false. A sleep
    // that missed the stop would still be running when the wait below gives up.
    net::Runtime runtime(1);
    std::stop_source stop;
    auto done = boost::asio::co_spawn(runtime.context(), net::sleep_for(1h, stop.get_token()), boost::asio::use_future);
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);  // most likely while it sleeps; a stop before is covered below
        stop.request_stop();
    });
    stopper.join();
    ASSERT_EQ(done.wait_for(testkit::kEventWait), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(net::run_local(net::sleep_for(1ms, std::stop_source().get_token())));
}

TEST(Timers, AStopThatRacesTheStartOfASleepOnManyThreadsIsNeverLost) {
    // The stop lands while the sleep is starting on another thread of the runtime.
    net::Runtime runtime(4);
    for (int round = 0; round < 300; ++round) {
        std::stop_source stop;
        auto sleep = net::sleep_for(1h, stop.get_token());
        auto done = boost::asio::co_spawn(runtime.context(), std::move(sleep), boost::asio::use_future);
        stop.request_stop();
        ASSERT_EQ(done.wait_for(testkit::kEventWait), std::future_status::ready) << "round " << round;
        EXPECT_FALSE(done.get());
    }
}

TEST(Runtimes, BlockOnRunsTheJobOnTheRuntimeAndReturnsItsValue) {
    net::Runtime runtime(2);
    const auto caller = std::this_thread::get_id();
    auto worker = net::block_on(runtime.context(), []() -> asio::awaitable<std::thread::id> {
        co_await net::sleep_for(1ms);
        co_return std::this_thread::get_id();
    }());
    EXPECT_NE(worker, caller);
    runtime.stop();
    EXPECT_TRUE(runtime.stopped());
}

// The branches of `a && b` in a job run on a many-threaded runtime take turns on the job's strand:
// the awaitable operators' shared state is not safe with branches completing on two threads at once.
TEST(Runtimes, BranchesOfABlockedOnJobTakeTurns) {
    net::Runtime runtime(4);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto branch = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);  // holds its thread, as parsing an answer would
            --inside;
            co_await net::sleep_for(0ms);
        }
    };
    using namespace asio::experimental::awaitable_operators;
    net::block_on(runtime.context(), [&]() -> asio::awaitable<void> { co_await (branch() && branch() && branch()); }());
    EXPECT_EQ(most.load(), 1);
}

TEST(Runtimes, BlockOnGivesTheJobsExceptionOrABrokenPromiseWhenTheJobIsDropped) {
    {
        net::Runtime runtime(2);
        try {
            net::block_on(runtime.context(), []() -> asio::awaitable<int> {
                co_await net::sleep_for(1ms);
                throw std::runtime_error("gone");
            }());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "gone");
        }
    }
    // The runtime goes away while the job waits: the caller is woken, not left blocked.
    auto runtime = std::make_unique<net::Runtime>(1);
    auto& context = runtime->context();
    std::thread ender([&] {
        std::this_thread::sleep_for(50ms);
        runtime.reset();
    });
    try {
        net::block_on(context, []() -> asio::awaitable<void> { co_await net::sleep_for(30s); }());
        ADD_FAILURE() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    ender.join();
}

TEST(Runtimes, OneShotThreadRunsItsOwnContextUntilTheWorkIsDone) {
    std::atomic<int> steps{0};
    auto t = net::spawn_oneshot_thread([&](asio::io_context& ctx) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 3; ++i) {
                    co_await net::sleep_for(1ms);
                    ++steps;
                }
            },
            asio::detached);
    });
    t.join();
    EXPECT_EQ(steps.load(), 3);
}

TEST(Runtimes, OneShotThreadWithAFailureHandlerRunsTheWorkWhenItsContextIsBuilt) {
    std::atomic<int> steps{0};
    std::atomic<bool> failed{false};
    auto t = net::spawn_oneshot_thread(
        [&](asio::io_context& ctx) {
            asio::co_spawn(
                ctx,
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < 3; ++i) {
                        co_await net::sleep_for(1ms);
                        ++steps;
                    }
                },
                asio::detached);
        },
        [&](const std::string&) { failed = true; });
    t.join();
    EXPECT_EQ(steps.load(), 3);
    EXPECT_FALSE(failed.load());
}

// Each context runs on a thread of its own, the same thread for all its work, while it has no work
// too; after stop() nothing posted runs any more, and a second stop() is no fault.
TEST(ContextThreads, EachContextRunsOnAThreadOfItsOwnUntilStopped) {
    net::ContextThreads threads(3);
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_EQ(net::ContextThreads(0).size(), 1u);
    const auto thread_of = [&](std::size_t i) {
        std::promise<std::thread::id> id;
        asio::post(threads.context(i), [&] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    };
    std::vector<std::thread::id> first;
    for (std::size_t i = 0; i < 3; ++i) first.push_back(thread_of(i));
    EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 3u);
    EXPECT_EQ(std::count(first.begin(), first.end(), std::this_thread::get_id()), 0);
    // Idle in between, and still on the same threads.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(thread_of(i), first[i]) << i;
    EXPECT_THROW((void)threads.context(3), std::out_of_range);

    threads.stop();
    std::atomic<bool> ran{false};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(threads.context(i).stopped()) << i;
        asio::post(threads.context(i), [&] { ran = true; });
    }
    threads.stop();
    EXPECT_FALSE(ran.load());
}

TEST(Endpoints, DefaultsOverridesFromTheEnvironmentAndTests) {
    tolvek::net::endpoints::clear_overrides();
    EXPECT_EQ(net::endpoints::base("BYBIT_REST"), "https://api.bybit.com");
    {
        tolvek::log::Capture capture;
        testkit::ScopedEnv env("TOLVEK_URL_BYBIT_REST", "http://127.0.0.1:9/");
        net::endpoints::init_from_env();
        EXPECT_EQ(net::endpoints::base("BYBIT_REST"), "http://127.0.0.1:9");
        EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, "BYBIT_REST"));
    }
    {
        net::endpoints::ScopedOverride o("BYBIT_REST", "http://127.0.0.1:1234");
        EXPECT_EQ(net::endpoints::base("BYBIT_REST"), "http://127.0.0.1:1234");
    }
    // The scoped override gives back the environment one it replaced.
    EXPECT_EQ(net::endpoints::base("BYBIT_REST"), "http://127.0.0.1:9");
    net::endpoints::clear_overrides();
    EXPECT_EQ(net::endpoints::base("BYBIT_REST"), "https://api.bybit.com");
    tolvek::log::Capture capture;
    EXPECT_EQ(net::endpoints::base("NO_SUCH_SERVICE"), "");
    EXPECT_TRUE(capture.contains("NO_SUCH_SERVICE"));
    // Every entry has a name and an https or wss default.
    for (const auto& e : net::endpoints::entries()) {
        EXPECT_FALSE(e.name.empty());
        EXPECT_TRUE(e.default_url.starts_with("https://") || e.default_url.starts_with("wss://")) << e.name;
    }
}

struct OverrideCase {
    const char* url;
    bool accepted;
};

// An override points a venue's keys and signed requests somewhere else: only over TLS, or in the
// clear to this machine (the test stand-ins), never to a file.
TEST(Endpoints, OverridesMustBeSecureOrLoopback) {
    net::endpoints::clear_overrides();
    const OverrideCase cases[] = {
        {"https://api.example.com", true},
        {"wss://stream.example.com:9443/ws", true},
        {"http://127.0.0.1:4321", true},
        {"ws://127.0.0.1:4321/ws", true},
        {"http://localhost:8080", true},
        {"http://127.9.8.7", true},
        {"http://[::1]:8080", true},
        {"http://example.com", false},
        {"ws://stream.example.com", false},
        {"http://192.168.1.2:8080", false},
        {"http://128.0.0.1", false},
        {"http://localhost.example.com", false},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::endpoints::check_override_url(c.url).has_value(), c.accepted) << c.url;
        tolvek::log::Capture capture;
        EXPECT_EQ(net::endpoints::set_override("BYBIT_REST", c.url), c.accepted) << c.url;
        const std::string expected = c.accepted ? std::string(c.url) : "https://api.bybit.com";
        EXPECT_EQ(net::endpoints::base("BYBIT_REST"), expected) << c.url;
        EXPECT_EQ(capture.contains(tolvek::log::Level::error, "endpoint BYBIT_REST override refused"), !c.accepted)
            << c.url;
        net::endpoints::clear_overrides();
        {
            net::endpoints::ScopedOverride scoped("BYBIT_REST", c.url);
            EXPECT_EQ(scoped.applied(), c.accepted) << c.url;
            EXPECT_EQ(net::endpoints::base("BYBIT_REST"), expected) << c.url;
        }
        EXPECT_EQ(net::endpoints::base("BYBIT_REST"), "https://api.bybit.com") << c.url;
    }
    tolvek::log::Capture capture;
    {
        testkit::ScopedEnv env("TOLVEK_URL_BYBIT_REST", "http://example.com");
        net::endpoints::init_from_env();
    }
    EXPECT_EQ(net::endpoints::base("BYBIT_REST"), "https://api.bybit.com");
    EXPECT_TRUE(capture.contains(tolvek::log::Level::error,
                                 "endpoint BYBIT_REST override refused: http is accepted for loopback hosts only"));
    net::endpoints::clear_overrides();
}

TEST(UrlChecks, LoopbackHostsAndWebhookAddresses) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(net::is_loopback_host(host)) << host;
    for (const char* host : {"localhost.example.com", "128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "", "127"})
        EXPECT_FALSE(net::is_loopback_host(host)) << host;
    EXPECT_TRUE(net::check_webhook_url("https://discord.com/api/webhooks/1/t"));
    EXPECT_TRUE(net::check_webhook_url("http://127.0.0.1:9/api/webhooks/1/t"));
    EXPECT_EQ(net::check_webhook_url("http://discord.com/api/webhooks/1/t").error(),
              "http is accepted for loopback hosts only");
    EXPECT_EQ(net::check_webhook_url("wss://discord.com/x").error(), "unsupported URL scheme: wss");
    EXPECT_EQ(net::check_webhook_url("file:///etc/hostname").error(), "unsupported URL scheme: file");
}

TEST(UrlEncoding, PercentAndFormRules) {
    EXPECT_EQ(net::percent_encode("BTC-USDT_1.0~"), "BTC-USDT_1.0~");
    EXPECT_EQ(net::percent_encode("a b/+=&é"), "a%20b%2F%2B%3D%26%C3%A9");
    EXPECT_EQ(net::form_urlencode("a b*+"), "a+b*%2B");
    EXPECT_EQ(net::percent_decode("a%2Bb+c%zz", true), "a+b c%zz");
    auto q = net::parse_query("a=1&b=x%20y&flag&c=");
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", "x y"}));
    EXPECT_EQ(q[2].first, "flag");
}

TEST(UrlSplitting, PartsAndRedaction) {
    auto u = net::split_url("wss://stream.example.com/ws/abc?listenKey=secret");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "stream.example.com");
    EXPECT_EQ(u->port, 443);
    EXPECT_EQ(u->target, "/ws/abc?listenKey=secret");
    EXPECT_EQ(net::redact_url("wss://stream.example.com/ws/abc?listenKey=secret"), "wss://stream.example.com/");
    EXPECT_EQ(net::redact_url("http://127.0.0.1:8080/x?y"), "http://127.0.0.1:8080/");
    EXPECT_FALSE(net::split_url("ftp://x/"));
    EXPECT_FALSE(net::split_url("no scheme"));
}

}  // namespace

namespace pool_tests {

using namespace std::chrono_literals;
namespace net = tolvek::net;
namespace asio = boost::asio;

// Waits for a condition the pool's workers reach on their own (a worker going back to wait after
// its job); a long cap only ends a test whose condition never comes.
template <class Pred>
bool eventually(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WorkerPool, RunsTheJobsContextUntilItsWorkEnds) {
    net::WorkerPool pool(2);
    std::promise<int> done;
    pool.run([&](asio::io_context& context) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
                co_await timer.async_wait(asio::use_awaitable);
                asio::post(context, [&] { done.set_value(7); });
            },
            asio::detached);
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

TEST(WorkerPool, AHungJobHoldsUpNoOther) {
    net::WorkerPool pool(1);
    pool.prestart(1);
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_started;
    pool.run([&, released](asio::io_context&) {
        first_started.set_value();
        released.wait();
    });
    first_started.get_future().wait();
    std::promise<void> second_ran;
    pool.run([&](asio::io_context&) { second_ran.set_value(); });
    auto second = second_ran.get_future();
    EXPECT_EQ(second.wait_for(60s), std::future_status::ready);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return pool.alive() == 1 && pool.idle() == 1; }));
}

TEST(WorkerPool, AWorkerBackFromItsJobTakesTheNextOnTheSameThreadAndContext) {
    net::WorkerPool pool(1);
    std::promise<std::thread::id> first;
    pool.run([&](asio::io_context&) { first.set_value(std::this_thread::get_id()); });
    const std::thread::id first_id = first.get_future().get();
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));

    // The kept context was restarted after running out of work: work posted on it runs again.
    std::promise<std::thread::id> second;
    pool.run([&](asio::io_context& context) {
        asio::post(context, [&] { second.set_value(std::this_thread::get_id()); });
    });
    auto second_id = second.get_future();
    ASSERT_EQ(second_id.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(second_id.get(), first_id);
    EXPECT_TRUE(eventually([&] { return pool.idle() == 1; }));
    EXPECT_EQ(pool.alive(), 1u);
}

TEST(WorkerPool, KeepsNoMoreThanItsLimitOnceABurstEnds) {
    net::WorkerPool pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::set<std::thread::id> threads;
    std::mutex threads_mutex;
    for (int i = 0; i < 5; ++i)
        pool.run([&, released](asio::io_context&) {
            {
                std::lock_guard lock(threads_mutex);
                threads.insert(std::this_thread::get_id());
            }
            ++started;
            released.wait();
        });
    ASSERT_TRUE(eventually([&] { return started.load() == 5; }));
    // Every job of the burst had a thread of its own.
    EXPECT_EQ(threads.size(), 5u);
    EXPECT_EQ(pool.alive(), 5u);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return pool.alive() == 2; }));
    EXPECT_EQ(pool.idle(), 2u);
}

TEST(WorkerPool, PrestartStopsAtTheKeptCount) {
    net::WorkerPool pool(3);
    pool.prestart(10);
    ASSERT_TRUE(eventually([&] { return pool.idle() == 3; }));
    pool.prestart(3);
    pool.prestart(1);
    EXPECT_EQ(pool.alive(), 3u);
}

}  // namespace pool_tests
