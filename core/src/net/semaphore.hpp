// A counting semaphore for coroutines on any executors: at most `permits` holders at once, waiters
// served in arrival order. A waiter whose coroutine is dropped or cancelled before it resumed
// leaves the queue, and a permit that was already handed to it passes on to the next waiter, so no
// permit is ever lost.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvek::net {

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // A held permit, given back when it is destroyed.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }
        void release() noexcept;
        bool held() const noexcept { return owner_ != nullptr; }

    private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
        AsyncSemaphore* owner_ = nullptr;
    };

    // Waits for a permit. A cancelled wait ends with boost::system::system_error
    // (operation_aborted) and holds nothing.
    boost::asio::awaitable<Permit> acquire();
    std::size_t available() const;
    // Coroutines waiting for a permit.
    std::size_t waiting() const;

private:
    struct Waiter;
    struct WaitGuard;
    void give_back() noexcept;

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tolvek::net
