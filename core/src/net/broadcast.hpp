// Broadcast channel with a fixed capacity: every receiver sees every message sent after it
// subscribed, in order. A receiver that fell more than `capacity` messages behind is told how many
// it missed and goes on with the oldest message still kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvek::net {

template <typename T>
struct BroadcastRecv {
    enum Status { Value, Lagged, Empty, Closed } status = Empty;
    std::optional<T> value;    // Value
    std::uint64_t missed = 0;  // Lagged: messages skipped
};

namespace detail {
template <typename T>
struct BroadcastCore {
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, T>> ring;
    std::size_t capacity = 1;
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    bool sender_gone = false;
    std::vector<std::weak_ptr<std::function<void()>>> wakers;

    void wake_all(std::unique_lock<std::mutex>& lock) {
        std::vector<std::shared_ptr<std::function<void()>>> live;
        std::erase_if(wakers, [&](const auto& w) {
            auto s = w.lock();
            if (!s) return true;
            live.push_back(std::move(s));
            return false;
        });
        lock.unlock();
        for (auto& w : live) (*w)();
    }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : core_(std::move(o.core_)), next_(o.next_), waker_(std::move(o.waker_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
            next_ = o.next_;
            waker_ = std::move(o.waker_);
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    BroadcastRecv<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        if (!core_->ring.empty()) {
            const std::uint64_t oldest = core_->ring.front().first;
            if (next_ < oldest) {
                BroadcastRecv<T> r;
                r.status = BroadcastRecv<T>::Lagged;
                r.missed = oldest - next_;
                next_ = oldest;
                return r;
            }
            if (next_ < core_->next_seq) {
                BroadcastRecv<T> r;
                r.status = BroadcastRecv<T>::Value;
                r.value = core_->ring[static_cast<std::size_t>(next_ - oldest)].second;
                ++next_;
                return r;
            }
        }
        BroadcastRecv<T> r;
        r.status = core_->sender_gone ? BroadcastRecv<T>::Closed : BroadcastRecv<T>::Empty;
        return r;
    }

    // Called on every send and when the sender goes; must only post work elsewhere.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(core_->mutex);
        waker_ = std::make_shared<std::function<void()>>(std::move(waker));
        core_->wakers.push_back(waker_);
    }

    void clear_waker() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        waker_.reset();
    }

private:
    void release() {
        if (!core_) return;
        // The core may go with this receiver (the sender gone first): it must outlive the lock
        // on its own mutex, so it is let go only after the guard.
        std::shared_ptr<detail::BroadcastCore<T>> core = std::move(core_);
        std::lock_guard lock(core->mutex);
        --core->receivers;
        waker_.reset();
    }
    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_ = 0;
    std::shared_ptr<std::function<void()>> waker_;
};

template <typename T>
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity) : core_(std::make_shared<detail::BroadcastCore<T>>()) {
        core_->capacity = capacity == 0 ? 1 : capacity;
    }
    ~Broadcast() {
        std::unique_lock lock(core_->mutex);
        core_->sender_gone = true;
        core_->wake_all(lock);
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // Gives the number of receivers that will see the message (0: nobody listens, nothing kept).
    std::size_t send(T value) {
        std::unique_lock lock(core_->mutex);
        if (core_->receivers == 0) return 0;
        core_->ring.emplace_back(core_->next_seq++, std::move(value));
        while (core_->ring.size() > core_->capacity) core_->ring.pop_front();
        const std::size_t n = core_->receivers;
        core_->wake_all(lock);
        return n;
    }

    // A receiver that sees messages sent from now on.
    BroadcastReceiver<T> subscribe() {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        return BroadcastReceiver<T>(core_, core_->next_seq);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

}  // namespace tolvek::net
