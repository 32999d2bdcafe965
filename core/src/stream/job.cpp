#include "stream/job.hpp"

#include "base/log.hpp"
#include "base/test_record.hpp"
#include "net/async.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace tolvek::stream {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLog = "tolvek_core::engine";

// How one spawned pass ended, shared between the pass's completion and the job that waits for it
// (which may have gone on a stop).
struct PassOutcome {
    explicit PassOutcome(const asio::any_io_executor& ex) : wake(ex) {}
    net::AsyncNotify wake;
    std::atomic<bool> done{false};
    bool go_on = true;  // written before `done`
    std::exception_ptr error;
};

// Keeps the step function alive for as long as this pass runs.
asio::awaitable<bool> call_step(std::shared_ptr<JobStep> step) {
    co_return co_await (*step)();
}

void log_pass_exception(std::string_view name, const std::exception_ptr& error) {
    log::error(kLog, "Background job {}: pass failed with an exception: {}", name, exception_text(error));
}

enum class PassEnd { go_on, end, stopped };

// Runs one pass beside the job, so that a stop ends the wait for it at once (the pass is left to
// finish), or, when the plan says so, within the job, so that a stop waits for it.
asio::awaitable<PassEnd> run_pass(const JobPlan& plan, const std::shared_ptr<JobStep>& step,
                                  const std::stop_token& stop) {
    if (stop.stop_requested()) co_return PassEnd::stopped;
    auto ex = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<PassOutcome>(ex);
    if (plan.finish_pass_on_stop) {
        try {
            outcome->go_on = co_await (*step)();
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done.store(true, std::memory_order_release);
    } else {
        asio::co_spawn(ex, call_step(step), [outcome](std::exception_ptr error, bool go_on) {
            outcome->error = std::move(error);
            outcome->go_on = outcome->error ? true : go_on;
            outcome->done.store(true, std::memory_order_release);
            outcome->wake.notify();
        });
    }
    std::stop_callback on_stop(stop, [outcome] { outcome->wake.notify(); });
    while (!outcome->done.load(std::memory_order_acquire)) {
        if (stop.stop_requested()) co_return PassEnd::stopped;
        co_await outcome->wake.wait();
    }
    if (outcome->error) {
        if (plan.on_exception)
            plan.on_exception(outcome->error);  // may rethrow: the job ends with the exception
        else
            log_pass_exception(plan.name, outcome->error);
    }
    if (stop.stop_requested()) co_return PassEnd::stopped;
    co_return outcome->go_on ? PassEnd::go_on : PassEnd::end;
}

TestRecord<JobPaceEntry>& pace_record() {
    static TestRecord<JobPaceEntry> r;
    return r;
}

// Notes the wait the frame is about to begin for the next pass.
void note_pace(const std::string& name, SteadyClock::time_point asked, SteadyClock::time_point planned) {
    if (!pace_record().active()) return;
    pace_record().note(JobPaceEntry{name, asked, planned, planned > asked});
}

// The tick after `due` of a fixed-rate job whose pass was woken at `woke` and ended at `ended`.
SteadyClock::time_point next_due(const JobPacing& pacing, SteadyClock::time_point due, SteadyClock::time_point woke,
                                 SteadyClock::time_point ended) {
    const auto period = pacing.current_period();
    switch (pacing.behind) {
        case JobPacing::Behind::one_at_once:
            return net::next_interval_tick(due, period, woke);
        case JobPacing::Behind::next_tick:
            return net::next_interval_tick(due, period, ended);
        case JobPacing::Behind::new_grid: {
            const auto next = due + period;
            return next + period < ended ? ended : next;  // far behind: no burst of passes
        }
    }
    return due + period;
}

asio::awaitable<void> run_fixed_rate(const JobPlan& plan, const std::stop_token& stop,
                                     const std::shared_ptr<JobStep>& step) {
    auto due = SteadyClock::now() + plan.pacing.first;
    for (;;) {
        const auto asked = SteadyClock::now();
        note_pace(plan.name, asked, due);
        if (!co_await net::sleep_for(due - asked, stop)) co_return;
        const auto woke = SteadyClock::now();
        if (co_await run_pass(plan, step, stop) != PassEnd::go_on) co_return;
        due = next_due(plan.pacing, due, woke, SteadyClock::now());
    }
}

asio::awaitable<void> run_sleep_after(const JobPlan& plan, const std::stop_token& stop,
                                      const std::shared_ptr<JobStep>& step) {
    const auto start = SteadyClock::now();
    note_pace(plan.name, start, start + plan.pacing.first);
    if (plan.pacing.first.count() > 0 && !co_await net::sleep_for(plan.pacing.first, stop)) co_return;
    for (;;) {
        if (co_await run_pass(plan, step, stop) != PassEnd::go_on) co_return;
        const auto ended = SteadyClock::now();
        const auto period = plan.pacing.current_period();
        note_pace(plan.name, ended, ended + period);
        if (!co_await net::sleep_for(period, stop)) co_return;
    }
}

asio::awaitable<bool> pass_going_on(std::shared_ptr<const JobPass> pass) {
    co_await (*pass)();
    co_return true;
}

}  // namespace

JobStep going_on(JobPass pass) {
    return [pass = std::make_shared<const JobPass>(std::move(pass))] { return pass_going_on(pass); };
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

ScopedJobPaceRecord::ScopedJobPaceRecord() {
    pace_record().begin();
}

ScopedJobPaceRecord::~ScopedJobPaceRecord() {
    pace_record().end();
}

std::vector<JobPaceEntry> ScopedJobPaceRecord::entries(std::string_view job) const {
    std::vector<JobPaceEntry> out;
    for (JobPaceEntry& e : pace_record().copy())
        if (e.job == job) out.push_back(std::move(e));
    return out;
}

asio::awaitable<void> run_job(JobPlan plan, std::stop_token stop, JobStep step) {
    auto shared_step = std::make_shared<JobStep>(std::move(step));
    if (plan.pacing.kind == JobPacing::Kind::fixed_rate)
        co_await run_fixed_rate(plan, stop, shared_step);
    else
        co_await run_sleep_after(plan, stop, shared_step);
}

asio::awaitable<void> run_paced_job(std::string name, JobPacing pacing, std::stop_token stop, JobPass pass) {
    JobPlan plan;
    plan.name = std::move(name);
    plan.pacing = std::move(pacing);
    // Named, not built inside the co_await: g++ 12 mis-destroys temporaries there.
    JobStep step = going_on(std::move(pass));
    co_await run_job(std::move(plan), std::move(stop), std::move(step));
}

asio::awaitable<bool> run_single_pass(std::string name, std::stop_token stop, JobPass pass) {
    JobPlan plan;
    plan.name = std::move(name);
    auto step = std::make_shared<JobStep>(going_on(std::move(pass)));
    co_return co_await run_pass(plan, step, stop) == PassEnd::go_on;
}

}  // namespace tolvek::stream
