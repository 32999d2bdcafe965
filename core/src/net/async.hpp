// Coroutine helpers on Asio for the async layers: sleeping, immediate-first-tick intervals, a
// lost-wakeup-free notifier, async receive on the unbounded channel, stop tokens, and blocking a
// plain OS thread on a job of a runtime. Only async code includes this header.
#pragma once

#include "net/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvek::net {

namespace asio = boost::asio;
using asio::awaitable;

// Waits for the duration on the current coroutine's executor.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Waits for the duration; returns early with false when the token is stopped, else true.
awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop);

namespace detail {
// What a notifier's wakers reach: the channel while its notifier lives and its context runs, then
// nothing. A waker may be kept and called on any thread after both are gone; it then does nothing.
struct NotifyGate {
    std::mutex mutex;
    asio::experimental::concurrent_channel<void(boost::system::error_code)>* channel = nullptr;
    void notify() {
        std::lock_guard lock(mutex);
        if (channel) channel->try_send(boost::system::error_code{});
    }
};
}  // namespace detail

// A wake-up signal that is never lost: notify() from any thread, wait() from one coroutine.
// Several notifications before a wait collapse into one. The notifier belongs to the coroutine
// that waits on it; other threads get a waker(), which never keeps the notifier or its context
// alive and never touches them once either is going (a context that shuts down cuts its
// notifiers' wakers before it frees anything they use).
class AsyncNotify {
public:
    explicit AsyncNotify(const asio::any_io_executor& ex);
    ~AsyncNotify();
    AsyncNotify(const AsyncNotify&) = delete;
    AsyncNotify& operator=(const AsyncNotify&) = delete;

    void notify() { gate_->notify(); }
    // Safe to keep and call from any thread at any time, also after this notifier is gone.
    std::function<void()> waker() const {
        return [gate = gate_] { gate->notify(); };
    }
    awaitable<void> wait() { co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }
    void cancel() { channel_.cancel(); }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
    std::shared_ptr<detail::NotifyGate> gate_;
    asio::execution_context& context_;
};

// The tick after one that was due at `due` and completed at `now`: due + period, or, when that
// has already passed (the work after the last tick overran), the first point of the same grid that
// is not before `now`. So an overrun gets one tick at once and no burst of catch-up ticks.
inline std::chrono::steady_clock::time_point next_interval_tick(std::chrono::steady_clock::time_point due,
                                                                std::chrono::steady_clock::duration period,
                                                                std::chrono::steady_clock::time_point now) {
    const auto next = due + period;
    if (next >= now || period <= std::chrono::steady_clock::duration::zero()) return next;
    const auto missed = (now - next + period - std::chrono::steady_clock::duration(1)) / period;
    return next + missed * period;
}

// Ticks at start, start + period, start + 2 periods ...; the first tick completes at once.
// A tick that fell due while the caller was busy completes at once; the ones missed beyond it are
// dropped and the schedule keeps its grid (next_interval_tick).
class Interval {
public:
    Interval(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period)
        : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}
    awaitable<void> tick() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        take();
    }
    void reset() { next_ = std::chrono::steady_clock::now() + period_; }
    // When the next tick is due; it may have passed already.
    std::chrono::steady_clock::time_point deadline() const { return next_; }
    // Takes the due tick as tick() does once its wait is over, for a caller that waited for
    // deadline() itself (one that watches two intervals, or a stop, at the same time).
    void take() { next_ = next_interval_tick(next_, period_, std::chrono::steady_clock::now()); }

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

// Waits for the next value of an unbounded channel; none once it is closed and drained.
template <typename T>
awaitable<std::optional<T>> async_recv(UnboundedReceiver<T>& rx) {
    AsyncNotify notify(co_await asio::this_coro::executor);
    rx.set_waker(notify.waker());
    // The notifier belongs to this call's executor; the receiver may outlive that executor.
    struct ClearWaker {
        UnboundedReceiver<T>& rx;
        ~ClearWaker() { rx.set_waker(nullptr); }
    } clear_waker{rx};
    for (;;) {
        if (auto v = rx.try_recv()) co_return v;
        if (rx.is_closed()) co_return std::nullopt;
        co_await notify.wait();
    }
}

namespace detail {
// Where a blocked thread receives the outcome of a job running on other threads. The job's thread
// lets go of a thrown exception before it signals, and the waiting thread moves the outcome out,
// so an exception object is only ever used and freed on the waiting side: its reference count
// lives in the uninstrumented C++ runtime, where the thread sanitizer cannot see it ordered.
template <typename T>
struct BlockSlot {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

template <typename T>
awaitable<void> fill_block_slot(std::shared_ptr<BlockSlot<T>> slot, awaitable<T> job) {
    // Signals also when the frame is destroyed unfinished (its context went away): the waiter
    // then sees neither a value nor an error.
    struct Finish {
        BlockSlot<T>& slot;
        ~Finish() {
            std::lock_guard lock(slot.mutex);
            slot.done = true;
            slot.finished.notify_all();
        }
    } finish{*slot};
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(job);
            slot->value.emplace();
        } else {
            slot->value.emplace(co_await std::move(job));
        }
    } catch (...) {
        error = std::current_exception();
    }
    slot->error = std::move(error);
}
}  // namespace detail

// Runs the job on the context from the calling OS thread and blocks until it ends; the job's
// exception is rethrown here, and a job whose context dropped it unfinished gives
// std::future_error (broken_promise). The context must be run by other threads (a Runtime); the
// caller must not be one of them.
// The job runs on a strand of its own: what it spawns on its executor (the branches of `a && b`,
// a raced step) takes turns with it instead of running beside it on another thread, which the
// awaitable operators' shared state is not made for.
template <typename T>
T block_on(asio::io_context& context, awaitable<T> job) {
    auto slot = std::make_shared<detail::BlockSlot<T>>();
    asio::co_spawn(asio::make_strand(context), detail::fill_block_slot<T>(slot, std::move(job)), asio::detached);
    std::unique_lock lock(slot->mutex);
    slot->finished.wait(lock, [&] { return slot->done; });
    if (slot->error) {
        std::exception_ptr error = std::exchange(slot->error, nullptr);
        lock.unlock();
        std::rethrow_exception(std::move(error));
    }
    if (!slot->value) throw std::future_error(std::future_errc::broken_promise);
    if constexpr (!std::is_void_v<T>) {
        T out = std::move(*slot->value);
        slot->value.reset();
        return out;
    }
}

// Runs the job on a fresh single-threaded context owned by the calling thread until it ends.
template <typename T>
T run_local(awaitable<T> job) {
    asio::io_context context(1);
    auto future = asio::co_spawn(context, std::move(job), asio::use_future);
    context.run();
    return future.get();
}

}  // namespace tolvek::net

#include "net/broadcast.hpp"

namespace tolvek::net {

// Waits for the next broadcast result (a value, a lag notice, or closed).
template <typename T>
awaitable<BroadcastRecv<T>> async_recv(BroadcastReceiver<T>& rx) {
    AsyncNotify notify(co_await asio::this_coro::executor);
    rx.set_waker(notify.waker());
    struct ClearWaker {
        BroadcastReceiver<T>& rx;
        ~ClearWaker() { rx.clear_waker(); }
    } clear_waker{rx};
    for (;;) {
        auto r = rx.try_recv();
        if (r.status != BroadcastRecv<T>::Empty) co_return r;
        co_await notify.wait();
    }
}

}  // namespace tolvek::net
