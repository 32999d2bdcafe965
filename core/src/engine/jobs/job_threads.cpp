/*
 * Starts one-shot jobs on threads of their own, through a starter that can be replaced for a
 * while. start_job_thread uses the installed starter, or start_detached when there is none.
 * ScopedJobThreadStarter swaps the shared starter and later puts the previous one back, so nested
 * scopes must end in reverse order.
 */
#include "engine/jobs/job_threads.hpp"

#include "net/runtime.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvek {

namespace {

std::mutex starter_mutex;
JobThreadStarter installed_starter;  // empty: a detached one-shot thread

std::expected<void, std::string> start_detached(JobBody body, JobFailure on_context_failure) {
    try {
        std::thread thread = net::spawn_oneshot_thread(std::move(body), std::move(on_context_failure));
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<void, std::string> start_job_thread(JobBody body, JobFailure on_context_failure) {
    JobThreadStarter starter;
    {
        // Copied under the lock but called outside it: a starter that runs the body at once may
        // then start further jobs without deadlocking on this mutex.
        std::lock_guard lock(starter_mutex);
        starter = installed_starter;
    }
    if (starter) return starter(std::move(body), std::move(on_context_failure));
    return start_detached(std::move(body), std::move(on_context_failure));
}

ScopedJobThreadStarter::ScopedJobThreadStarter(JobThreadStarter starter) {
    std::lock_guard lock(starter_mutex);
    previous_ = std::exchange(installed_starter, std::move(starter));
}

ScopedJobThreadStarter::~ScopedJobThreadStarter() {
    std::lock_guard lock(starter_mutex);
    installed_starter = std::move(previous_);
}

}  // namespace tolvek
