// Unbounded multi-producer, single-consumer channel. Senders are cheap copies; the channel reports
// closed once every sender is gone and nothing is left queued. The receiver can drain without
// blocking, block with a time-out, or register a waker that an async loop turns into an event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvek::net {

namespace detail {
template <typename T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> waker;

    void wake(std::unique_lock<std::mutex>& lock) {
        auto w = waker;
        lock.unlock();
        cv.notify_all();
        if (w) w();
    }
};
}  // namespace detail

template <typename T>
class UnboundedSender {
public:
    UnboundedSender() = default;
    explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    UnboundedSender(const UnboundedSender& other) : UnboundedSender(other.core_) {}
    UnboundedSender(UnboundedSender&& other) noexcept : core_(std::move(other.core_)) {}
    UnboundedSender& operator=(UnboundedSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~UnboundedSender() { release(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!core_) return false;
        std::unique_lock lock(core_->mutex);
        if (!core_->receiver_alive) return false;
        core_->queue.push_back(std::move(value));
        core_->wake(lock);
        return true;
    }
    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }
    explicit operator bool() const { return core_ != nullptr; }

private:
    void release() {
        if (!core_) return;
        std::unique_lock lock(core_->mutex);
        if (--core_->senders == 0) core_->wake(lock);
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class UnboundedReceiver {
public:
    UnboundedReceiver() = default;
    explicit UnboundedReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    UnboundedReceiver(const UnboundedReceiver&) = delete;
    UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
    ~UnboundedReceiver() { close(); }

    std::optional<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        if (core_->queue.empty()) return std::nullopt;
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        return value;
    }
    // Everything queued now, in order.
    std::vector<T> drain() {
        std::lock_guard lock(core_->mutex);
        std::vector<T> out;
        out.reserve(core_->queue.size());
        for (auto& v : core_->queue) out.push_back(std::move(v));
        core_->queue.clear();
        return out;
    }
    // Waits up to the time-out for a value; none on time-out or when closed and empty.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(core_->mutex);
        core_->cv.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (core_->queue.empty()) return std::nullopt;
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        return value;
    }
    // No sender is left and nothing is queued.
    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->senders == 0 && core_->queue.empty();
    }
    bool empty() const {
        std::lock_guard lock(core_->mutex);
        return core_->queue.empty();
    }
    // Called after every send and when the last sender goes; runs on the sender's thread, so it
    // must only post work elsewhere. Replaces any earlier waker.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(core_->mutex);
        core_->waker = std::move(waker);
    }
    void close() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->waker = nullptr;
        core_->queue.clear();
    }
    explicit operator bool() const { return core_ != nullptr; }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    UnboundedSender<T> tx(core);
    return {std::move(tx), UnboundedReceiver<T>(core)};
}

}  // namespace tolvek::net
