#include "base/task_threads.hpp"

namespace tolvek {

TaskThreads::~TaskThreads() {
    stop();
}

bool TaskThreads::start(std::string name, std::function<void(std::stop_token)> body) {
    std::lock_guard lock(core_->mutex);
    if (source_.stop_requested()) return false;
    // Finished threads are joined here, so that a long-lived group does not collect them.
    for (auto it = core_->entries.begin(); it != core_->entries.end();) {
        if (it->done) {
            it->thread.join();
            it = core_->entries.erase(it);
        } else {
            ++it;
        }
    }
    Entry& entry = core_->entries.emplace_back();
    entry.name = std::move(name);
    Entry* self = &entry;
    entry.thread = std::thread([core = core_, self, token = source_.get_token(), body = std::move(body)] {
        try {
            body(token);
        } catch (...) {
            // A body reports its own failures; nothing may escape a thread.
        }
        std::lock_guard done_lock(core->mutex);
        self->done = true;
        core->cv.notify_all();
    });
    return true;
}

std::vector<std::string> TaskThreads::stop(std::chrono::milliseconds limit) {
    source_.request_stop();
    std::unique_lock lock(core_->mutex);
    core_->cv.wait_for(lock, limit, [&] {
        for (const Entry& e : core_->entries)
            if (!e.done) return false;
        return true;
    });
    std::vector<std::string> left;
    for (Entry& e : core_->entries) {
        if (e.done) {
            e.thread.join();
        } else {
            left.push_back(e.name);
            e.thread.detach();
        }
    }
    // A detached thread still writes its entry when it ends: keep the entries of those alive.
    core_->entries.remove_if([](const Entry& e) { return !e.thread.joinable() && e.done; });
    return left;
}

std::size_t TaskThreads::running() const {
    std::lock_guard lock(core_->mutex);
    std::size_t n = 0;
    for (const Entry& e : core_->entries)
        if (!e.done) ++n;
    return n;
}

}  // namespace tolvek
