// Runtimes: a multi-threaded Asio context with its worker threads, the "block this OS thread on a
// job of that runtime" helper, one-shot threads with a single-threaded context of their own, and a
// pool of such threads started ahead for jobs that must begin at once.
// Asio stays out of this header; async code includes net/async.hpp.
#pragma once

#include <cstddef>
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

// Threads each running a single-threaded io_context of its own until stop(), for work that should
// stay on one thread from its start to its end (the HTTP server's connections): nothing it does
// takes a lock shared with the other threads or hops to another thread.
class ContextThreads {
public:
    // Throws std::system_error when the system refuses a thread (those started are stopped).
    explicit ContextThreads(unsigned threads);
    ~ContextThreads();
    ContextThreads(const ContextThreads&) = delete;
    ContextThreads& operator=(const ContextThreads&) = delete;

    std::size_t size() const;
    boost::asio::io_context& context(std::size_t index);
    // Stops the contexts and joins the threads; idempotent. What was left unfinished is destroyed
    // with the contexts.
    void stop();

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

// Threads started ahead, each with a single-threaded io_context of its own kept from job to job,
// for jobs that must begin without the two milliseconds or so the kernel takes to first run a new
// thread (the pair order executions). A job runs as on a one-shot thread: `fn` receives the
// context, spawns its work on it, and the worker runs the context until no work is left. A job
// never waits for another: when no kept worker is idle, a new thread is started for it, so a job
// that hangs holds up no other. After its job a worker waits for the next one while fewer than
// `keep` wait, else it ends.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t keep);
    // Idle workers end; jobs already handed over still run to their end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Throws std::system_error when no worker is idle and the system refuses a new thread; the job
    // then never runs.
    void run(std::function<void(boost::asio::io_context&)> fn);
    // Starts workers until `count` (at most `keep`) are idle or starting; a refused thread is left
    // out (the next run() starts one then).
    void prestart(std::size_t count);
    // Workers waiting for a job / threads alive, for the tests.
    std::size_t idle() const;
    std::size_t alive() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The process's pool for order executions (kept for the whole process, never destroyed).
WorkerPool& order_workers();

}  // namespace tolvek::net
