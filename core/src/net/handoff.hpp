// A result handed to a handler that waits on an execution context, from a thread that is not one
// of that context's (the HTTP client's transfer thread, the password-check workers). The thread
// hands the result over under the hand-off's lock; a context shut down first (a runtime torn
// down with the work in flight) drops the waiting handler from its shutdown instead, while its
// services still exist, and the late result goes nowhere.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvek::net {

template <typename... Args>
struct PendingHandoff {
    std::mutex mutex;
    std::move_only_function<void(Args...)> deliver;  // empty once delivered or dropped

    // Calls `deliver` once, under the lock; false when it was dropped. `deliver`, and the work it
    // tracks on its context, goes before the lock is released, after the call has returned.
    bool hand_over(Args... args) {
        std::lock_guard lock(mutex);
        if (!deliver) return false;
        auto once = std::move(deliver);
        once(std::forward<Args>(args)...);
        return true;
    }
};

// The hand-offs waiting on one context; its shutdown drops those not yet delivered.
template <typename... Args>
class HandoffService : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit HandoffService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    void track(const std::shared_ptr<PendingHandoff<Args...>>& pending) {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= prune_at_) {
            std::erase_if(pending_, [](const auto& p) { return p.expired(); });
            prune_at_ = std::max<std::size_t>(64, pending_.size() * 2);
        }
        pending_.push_back(pending);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<PendingHandoff<Args...>>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(pending_);
        }
        for (auto& weak : all) {
            auto pending = weak.lock();
            if (!pending) continue;
            std::move_only_function<void(Args...)> dropped;
            {
                std::lock_guard lock(pending->mutex);
                dropped = std::move(pending->deliver);
            }
            // `dropped` (the handler and its work-tracking executor) goes while the context's
            // services still exist.
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<PendingHandoff<Args...>>> pending_;
    std::size_t prune_at_ = 64;
};

// Registers the hand-off with its context, so that the context's shutdown can drop it.
template <typename... Args>
void track_handoff(boost::asio::execution_context& context, const std::shared_ptr<PendingHandoff<Args...>>& pending) {
    boost::asio::use_service<HandoffService<Args...>>(context).track(pending);
}

}  // namespace tolvek::net
