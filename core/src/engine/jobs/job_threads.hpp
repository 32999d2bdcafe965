// Starting the one-shot jobs of the balancer and the health check: each runs on a new, detached
// operating-system thread with a single-threaded Asio context of its own. Starting can fail (the
// system refuses a thread); the caller then undoes what it prepared for the job.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tolvek {

// The body gets the thread's context, spawns its work on it, and the thread runs the context
// until no work is left.
using JobBody = std::function<void(boost::asio::io_context&)>;
// Called on the new thread, with the reason, when its context cannot be built; the body never runs.
using JobFailure = std::function<void(const std::string& cause)>;
using JobThreadStarter = std::function<std::expected<void, std::string>(JobBody body, JobFailure on_context_failure)>;

// Starts the body on a new detached thread (or through the starter a ScopedJobThreadStarter put in
// place); the error is the system's reason when no thread could be started. A job that prepared
// state for its body undoes it both on the error and in `on_context_failure`.
std::expected<void, std::string> start_job_thread(JobBody body, JobFailure on_context_failure = {});

// Replaces the starter for its lifetime (tests: join the jobs they start, or refuse to start);
// restores the previous one after.
class ScopedJobThreadStarter {
public:
    explicit ScopedJobThreadStarter(JobThreadStarter starter);
    ~ScopedJobThreadStarter();
    ScopedJobThreadStarter(const ScopedJobThreadStarter&) = delete;
    ScopedJobThreadStarter& operator=(const ScopedJobThreadStarter&) = delete;

private:
    JobThreadStarter previous_;
};

}  // namespace tolvek
