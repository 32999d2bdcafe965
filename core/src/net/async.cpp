#include "net/async.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>

namespace tolvek::net {

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

// Runs on a strand, so the cancel that a stop posts is ordered with this coroutine's steps: either
// it runs before the step that checks the token and starts the wait (and the check sees the stop),
// or after it (and cancels the pending wait). On a plain executor of a multi-threaded context the
// cancel could run first on another thread and be lost, leaving the wait to run to its end.
awaitable<bool> sleep_on_strand(std::chrono::steady_clock::duration d, std::stop_token stop) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    std::stop_callback on_stop(stop, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (stop.stop_requested()) co_return false;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !stop.stop_requested();
}

}  // namespace

awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
    // The stop request arrives on any thread; it only posts a cancel to the sleep's strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto sleep = sleep_on_strand(d, std::move(stop));
    co_return co_await asio::co_spawn(strand, std::move(sleep), asio::use_awaitable);
}

}  // namespace tolvek::net
