// A value behind one mutex, reached only through a guard: `auto g = shared.lock(); g->field = 1;`.
// Held in a std::shared_ptr wherever several jobs share it (the engine state, the stream channels).
#pragma once

#include <mutex>
#include <utility>

namespace tolvek {

template <typename T>
class Shared {
public:
    // Holds the lock for its lifetime; movable, not copyable.
    class Guard {
    public:
        T* operator->() const noexcept { return value_; }
        T& operator*() const noexcept { return *value_; }
        T& get() const noexcept { return *value_; }

    private:
        friend class Shared;
        Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Shared() = default;
    explicit Shared(T value) : value_(std::move(value)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Blocks until the lock is free. Never hold the guard across a network call, a file or
    // database write, or a co_await: copy what is needed, release, then act.
    [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace tolvek
