/*
 * Drives the semaphore with coroutines on single-threaded contexts, so plain counters and vectors
 * need no locks. The first test lets five coroutines compete for two permits. The others build a
 * queue behind one permit held outside, then cancel a waiter or destroy the context under it. In
 * both cases the permit must end up back in the semaphore, which is why the available and waiting
 * counts are read between steps.
 */
#include "net/semaphore.hpp"

#include "net/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolvek::net::AsyncSemaphore;
namespace asio = boost::asio;

TEST(AsyncSemaphore, HoldersNeverExceedThePermitsAndWaitersGoInOrder) {
    asio::io_context io(1);
    auto semaphore = std::make_shared<AsyncSemaphore>(2);
    int holding = 0;
    int most = 0;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        // Nothing runs until io.run(), which starts the coroutines in the order they were spawned.
        // The order of i is therefore also the order in which they ask for a permit.
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto permit = co_await semaphore->acquire();
                order.push_back(i);
                most = std::max(most, ++holding);
                // Suspending while the permit is held is what makes the others queue. Without it
                // each coroutine would finish before the next began, and most would stay at 1.
                co_await tolvek::net::sleep_for(1ms);
                --holding;
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(most, 2);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Each permit is a local of its coroutine, so it went back when that frame ended.
    EXPECT_EQ(semaphore->available(), 2u);

    // A permit given back early, or moved, counts once.
    asio::io_context io2(1);
    asio::co_spawn(
        io2,
        [&]() -> asio::awaitable<void> {
            auto a = co_await semaphore->acquire();
            auto b = std::move(a);
            EXPECT_EQ(semaphore->available(), 1u);
            b.release();
            // The second release has nothing left to give back, so the count stays at 2 instead of
            // rising to 3.
            b.release();
            EXPECT_EQ(semaphore->available(), 2u);
        },
        asio::detached);
    io2.run();
    EXPECT_EQ(semaphore->available(), 2u);
}

// One permit held outside; `waiters` coroutines queue behind it and record who got it.
// Declared so that the context (and the frames on it) goes first.
struct Queue {
    AsyncSemaphore semaphore{1};
    AsyncSemaphore::Permit held;
    std::vector<int> got;
    std::vector<std::optional<AsyncSemaphore::Permit>> permits;
    // Sized once in the constructor and not resized after, because the bound slots refer to the
    // signals where they stand.
    std::vector<asio::cancellation_signal> cancel;
    std::optional<asio::io_context> io{std::in_place, 1};

    explicit Queue(int waiters) : permits(waiters), cancel(waiters) {
        asio::co_spawn(
            *io, [this]() -> asio::awaitable<void> { held = co_await semaphore.acquire(); }, asio::detached);
        for (int i = 0; i < waiters; ++i) {
            asio::co_spawn(
                *io,
                [this, i]() -> asio::awaitable<void> {
                    permits[i] = co_await semaphore.acquire();
                    got.push_back(i);
                },
                asio::bind_cancellation_slot(cancel[i].slot(), asio::detached));
        }
        // Runs what is ready and returns without waiting. The first coroutine spawned has the
        // permit by then, and the waiters are suspended in acquire().
        io->poll();
    }
};

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsThePermit) {
    Queue q(2);
    ASSERT_TRUE(q.held.held());
    EXPECT_EQ(q.semaphore.waiting(), 2u);
    q.cancel[0].emit(asio::cancellation_type::terminal);
    // The cancelled coroutine unwinds only when the context runs again, so the queue length is
    // read after this poll.
    q.io->poll();
    EXPECT_EQ(q.semaphore.waiting(), 1u);
    EXPECT_TRUE(q.got.empty());
    q.held.release();
    q.io->poll();
    EXPECT_EQ(q.got, std::vector<int>{1});
    q.permits[1].reset();
    EXPECT_EQ(q.semaphore.available(), 1u);
}

TEST(AsyncSemaphore, AWaiterDroppedAfterItWasGrantedPassesThePermitOn) {
    Queue q(2);
    // The permit goes to waiter 0, which is dropped with its context before it resumes; so is
    // waiter 1, which the permit reaches next.
    q.held.release();
    // Release hands the permit straight to waiter 0, so it never shows as available, although that
    // coroutine has not resumed yet.
    EXPECT_EQ(q.semaphore.available(), 0u);
    EXPECT_EQ(q.semaphore.waiting(), 1u);
    // Destroying the context destroys the suspended frames, while the semaphore, declared earlier
    // in Queue, is still alive to take the permit back.
    q.io.reset();
    EXPECT_TRUE(q.got.empty());
    EXPECT_EQ(q.semaphore.waiting(), 0u);
    EXPECT_EQ(q.semaphore.available(), 1u);
}

}  // namespace
