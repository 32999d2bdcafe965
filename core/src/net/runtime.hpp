// Runtimes: a multi-threaded Asio context with its worker threads, the "block this OS thread on a
// job of that runtime" helper, and one-shot threads with a single-threaded context of their own.
// Asio stays out of this header; async code includes net/async.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace tolvek::net {

class Runtime {
public:
    // Starts `threads` worker threads running the context until stop().
    explicit Runtime(unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context();
    // Stops the context and joins the workers; idempotent.
    void stop();
    bool stopped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `fn` on a new OS thread that owns a single-threaded io_context: `fn` receives the context,
// may spawn work on it, and the thread runs the context until it has no work left. The caller joins
// or detaches the returned thread.
std::thread spawn_oneshot_thread(std::function<void(boost::asio::io_context&)> fn);
// The same for a job that must learn when its context cannot be built (the system refuses the
// descriptors it needs): `on_context_failure` then runs on the new thread with the reason, and
// `fn` never runs.
std::thread spawn_oneshot_thread(std::function<void(boost::asio::io_context&)> fn,
                                 std::function<void(const std::string&)> on_context_failure);

}  // namespace tolvek::net
