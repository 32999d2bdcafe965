#include "net/semaphore.hpp"

#include "net/async.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace tolvek::net {

struct AsyncSemaphore::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    AsyncNotify wake;
    bool granted = false;  // under the semaphore's mutex: give_back chose this waiter
};

// Lives in the waiting frame: unless the permit was taken over, it takes the waiter out of the
// queue, or hands a permit that reached it on to the next waiter.
struct AsyncSemaphore::WaitGuard {
    AsyncSemaphore& owner;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;

    ~WaitGuard() {
        if (taken) return;
        bool pass_on = false;
        {
            std::lock_guard lock(owner.mutex_);
            if (waiter->granted) {
                pass_on = true;
            } else {
                auto it = std::find(owner.waiters_.begin(), owner.waiters_.end(), waiter);
                if (it != owner.waiters_.end()) owner.waiters_.erase(it);
            }
        }
        if (pass_on) owner.give_back();
    }
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void AsyncSemaphore::Permit::release() noexcept {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back();
}

awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (available_ > 0 && waiters_.empty()) {
            --available_;
            co_return Permit(this);
        }
        waiter = std::make_shared<Waiter>(executor);
        waiters_.push_back(waiter);
    }
    WaitGuard guard{*this, waiter};
    co_await waiter->wake.wait();
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
    }
    // Woken without a permit: the wait was cancelled (the guard leaves the queue).
    if (!granted) throw boost::system::system_error(asio::error::operation_aborted);
    guard.taken = true;
    co_return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void AsyncSemaphore::give_back() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    next->wake.notify();
}

}  // namespace tolvek::net
