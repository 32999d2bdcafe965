#include "net/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::net {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> workers;
    std::atomic<bool> stopped{false};
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) impl_->workers.emplace_back([this] { impl_->context.run(); });
}

Runtime::~Runtime() {
    stop();
}

asio::io_context& Runtime::context() {
    return impl_->context;
}

void Runtime::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& t : impl_->workers)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
}

bool Runtime::stopped() const {
    return impl_->stopped.load();
}

struct ContextThreads::Impl {
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<bool> stopped{false};
};

ContextThreads::ContextThreads(unsigned threads) : impl_(std::make_unique<Impl>()) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
    try {
        for (auto& loop : impl_->loops) loop->thread = std::thread([c = &loop->context] { c->run(); });
    } catch (...) {
        stop();
        throw;
    }
}

ContextThreads::~ContextThreads() {
    stop();
}

std::size_t ContextThreads::size() const {
    return impl_->loops.size();
}

asio::io_context& ContextThreads::context(std::size_t index) {
    return impl_->loops.at(index)->context;
}

void ContextThreads::stop() {
    if (impl_->stopped.exchange(true)) return;
    for (auto& loop : impl_->loops) {
        loop->guard.reset();
        loop->context.stop();
    }
    for (auto& loop : impl_->loops) {
        if (!loop->thread.joinable()) continue;
        if (loop->thread.get_id() == std::this_thread::get_id())
            loop->thread.detach();
        else
            loop->thread.join();
    }
}

std::thread spawn_oneshot_thread(std::function<void(asio::io_context&)> fn) {
    return std::thread([fn = std::move(fn)] {
        asio::io_context context(1);
        fn(context);
        context.run();
    });
}

std::thread spawn_oneshot_thread(std::function<void(asio::io_context&)> fn,
                                 std::function<void(const std::string&)> on_context_failure) {
    return std::thread([fn = std::move(fn), on_context_failure = std::move(on_context_failure)] {
        std::optional<asio::io_context> context;
        try {
            context.emplace(1);
        } catch (const std::exception& e) {
            if (on_context_failure) on_context_failure(e.what());
            return;
        }
        fn(*context);
        context->run();
    });
}

struct WorkerPool::Shared {
    using Job = std::function<void(asio::io_context&)>;
    mutable std::mutex mutex;
    std::condition_variable wake;
    // Never longer than `idle`: every queued job has a waiting worker that takes it at once.
    std::deque<Job> queue;
    std::size_t idle = 0;
    std::size_t starting = 0;  // prestarted threads not yet waiting
    std::size_t alive = 0;
    std::size_t keep = 0;
    bool closing = false;
};

namespace {

void worker_main(std::shared_ptr<WorkerPool::Shared> shared, WorkerPool::Shared::Job job, bool prestarted) {
    asio::io_context context(1);
    if (prestarted) {
        std::lock_guard lock(shared->mutex);
        --shared->starting;
    }
    for (;;) {
        if (job) {
            job(context);
            context.run();
            context.restart();
            job = nullptr;
        }
        std::unique_lock lock(shared->mutex);
        if (shared->closing || shared->idle >= shared->keep) {
            --shared->alive;
            return;
        }
        ++shared->idle;
        shared->wake.wait(lock, [&] { return !shared->queue.empty() || shared->closing; });
        --shared->idle;
        if (shared->queue.empty()) {
            --shared->alive;
            return;
        }
        job = std::move(shared->queue.front());
        shared->queue.pop_front();
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t keep) : shared_(std::make_shared<Shared>()) {
    shared_->keep = keep;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->wake.notify_all();
}

void WorkerPool::run(std::function<void(asio::io_context&)> fn) {
    bool queued = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->queue.size() < shared_->idle) {
            shared_->queue.push_back(std::move(fn));
            queued = true;
        } else {
            ++shared_->alive;
        }
    }
    // Woken after the lock is released, so that the worker does not wake only to wait for it.
    if (queued) {
        shared_->wake.notify_one();
        return;
    }
    try {
        std::thread(worker_main, shared_, std::move(fn), false).detach();
    } catch (...) {
        std::lock_guard lock(shared_->mutex);
        --shared_->alive;
        throw;
    }
}

void WorkerPool::prestart(std::size_t count) {
    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->closing || shared_->idle + shared_->starting >= std::min(count, shared_->keep)) return;
            ++shared_->alive;
            ++shared_->starting;
        }
        try {
            std::thread(worker_main, shared_, Shared::Job{}, true).detach();
        } catch (const std::exception&) {
            std::lock_guard lock(shared_->mutex);
            --shared_->alive;
            --shared_->starting;
            return;
        }
    }
}

std::size_t WorkerPool::idle() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->idle;
}

std::size_t WorkerPool::alive() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->alive;
}

WorkerPool& order_workers() {
    // Four kept workers cover both legs of two decisions at once; more start on demand.
    static WorkerPool* const pool = new WorkerPool(4);
    return *pool;
}

}  // namespace tolvek::net
