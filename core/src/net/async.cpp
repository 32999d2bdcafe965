#include "net/async.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <vector>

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

// Keeps the gates of the notifiers that live on one context. The context shuts its services down
// newest first, and this one is made after the channel service its notifiers use, so it runs
// first: every gate is closed before a channel's pending waits (and the coroutines holding them)
// are torn down, and no other thread posts into the context from then on.
class NotifyService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit NotifyService(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(std::shared_ptr<detail::NotifyGate> gate) {
        std::lock_guard lock(mutex_);
        gates_.push_back(std::move(gate));
    }
    void remove(const detail::NotifyGate* gate) {
        std::lock_guard lock(mutex_);
        std::erase_if(gates_, [&](const auto& g) { return g.get() == gate; });
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        for (auto& gate : gates_) {
            std::lock_guard gate_lock(gate->mutex);
            gate->channel = nullptr;
        }
        gates_.clear();
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<detail::NotifyGate>> gates_;
};

}  // namespace

AsyncNotify::AsyncNotify(const asio::any_io_executor& ex)
    : channel_(ex, 1),
      gate_(std::make_shared<detail::NotifyGate>()),
      context_(asio::query(ex, asio::execution::context)) {
    gate_->channel = &channel_;
    asio::use_service<NotifyService>(context_).add(gate_);
}

AsyncNotify::~AsyncNotify() {
    {
        // Waits for a waker that is posting right now; none reaches the channel after this.
        std::lock_guard lock(gate_->mutex);
        gate_->channel = nullptr;
    }
    asio::use_service<NotifyService>(context_).remove(gate_.get());
}

awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
    // The stop request arrives on any thread; it only posts a cancel to the sleep's strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto sleep = sleep_on_strand(d, std::move(stop));
    co_return co_await asio::co_spawn(strand, std::move(sleep), asio::use_awaitable);
}

}  // namespace tolvek::net
