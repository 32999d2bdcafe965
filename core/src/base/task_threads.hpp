// The long-running threads of one owner (the engine's stream and account threads): each gets the
// group's stop token; stop() requests the stop of all of them and joins them within a time limit,
// so that a test or a shutdown ends what it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolvek {

class TaskThreads {
public:
    TaskThreads() = default;
    // Stops and joins (see stop()) with a 1 s limit.
    ~TaskThreads();
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Runs `body` on a new thread with the group's stop token; false (and nothing runs) once the
    // group was stopped.
    bool start(std::string name, std::function<void(std::stop_token)> body);

    // Requests the stop of every thread and waits up to `limit` for all to end; the ones that
    // ended are joined, any left over are detached and named in the result (empty: all ended).
    std::vector<std::string> stop(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

    void request_stop() noexcept { source_.request_stop(); }
    bool stop_requested() const noexcept { return source_.stop_requested(); }
    std::stop_token token() const noexcept { return source_.get_token(); }
    std::size_t running() const;

private:
    struct Entry {
        std::string name;
        std::thread thread;
        bool done = false;
    };
    // Shared with the threads: a thread left running after stop() outlives this object safely.
    struct Core {
        std::mutex mutex;
        std::condition_variable cv;
        std::list<Entry> entries;
    };
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
    std::stop_source source_;
};

}  // namespace tolvek
