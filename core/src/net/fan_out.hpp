// Runs a list of jobs as independent tasks on the caller's executor and waits for all of them:
// the results come back with their job's index, in the order in which the jobs completed. A job
// that ends with an exception gives no result. The tasks run to their end even when the waiting
// coroutine is dropped (they keep their shared state alive). Limits on how many run at once are
// the jobs' own (a net::AsyncSemaphore they share).
#pragma once

#include "net/async.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvek::net {

template <typename T>
awaitable<std::vector<std::pair<std::size_t, T>>> gather_all(std::vector<awaitable<T>> jobs) {
    struct Gather {
        explicit Gather(const asio::any_io_executor& ex, std::size_t n) : done(ex), remaining(n) {}
        AsyncNotify done;
        std::mutex mutex;
        std::size_t remaining;
        std::vector<std::pair<std::size_t, T>> results;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto gather = std::make_shared<Gather>(executor, jobs.size());
    if (jobs.empty()) co_return std::move(gather->results);
    gather->results.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        asio::co_spawn(
            executor,
            [](std::shared_ptr<Gather> g, std::size_t index, awaitable<T> job) -> awaitable<void> {
                std::optional<T> value;
                try {
                    value.emplace(co_await std::move(job));
                } catch (...) {
                }
                bool last = false;
                {
                    std::lock_guard lock(g->mutex);
                    if (value) g->results.emplace_back(index, std::move(*value));
                    last = --g->remaining == 0;
                }
                if (last) g->done.notify();
            }(gather, i, std::move(jobs[i])),
            asio::detached);
    }
    for (;;) {
        {
            std::lock_guard lock(gather->mutex);
            if (gather->remaining == 0) break;
        }
        co_await gather->done.wait();
    }
    std::vector<std::pair<std::size_t, T>> out;
    {
        std::lock_guard lock(gather->mutex);
        out = std::move(gather->results);
    }
    co_return out;
}

}  // namespace tolvek::net
