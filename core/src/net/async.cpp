#include "net/async.hpp"

#include <algorithm>

namespace tolvek::net {

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
    // The stop request arrives on any thread; it only posts a cancel to the timer's executor.
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    std::stop_callback on_stop(stop, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (stop.stop_requested()) co_return false;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !stop.stop_requested();
}

}  // namespace tolvek::net
