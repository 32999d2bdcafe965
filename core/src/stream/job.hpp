// The frame every periodic job runs in (background refreshers, pollers, account tasks, a venue's
// own polls): passes paced by a fixed-rate grid or by a sleep after each pass, a stop that ends
// the job within a moment wherever it waits, and one way of handling what escapes a pass. It sits
// below the venues so that a venue's own polls run on it as the engine's jobs do.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::stream {

// How passes follow each other. Fixed rate: the first pass `first` after the start (at once by
// default), then every period counted from it; what follows a pass that ended behind the grid is
// `behind`'s rule. Sleep after: the first pass `first` after the start, then the period after the
// end of every pass. A failed pass never changes the pacing.
struct JobPacing {
    enum class Kind { fixed_rate, sleep_after };
    // After a fixed-rate pass that overran: one pass at once and then the first grid again (missed
    // ticks are dropped); the next tick of the grid after the pass's end; or a grid that starts
    // over at the pass's end when it ended more than a period behind (else the old grid).
    enum class Behind { one_at_once, next_tick, new_grid };

    Kind kind = Kind::sleep_after;
    std::chrono::milliseconds period{0};
    std::chrono::milliseconds first{0};
    Behind behind = Behind::one_at_once;
    // When set, the period is read from it at every wait instead (a duration a test shortens).
    std::function<std::chrono::milliseconds()> period_now;

    static JobPacing fixed_rate(std::chrono::milliseconds p) { return with(Kind::fixed_rate, p); }
    static JobPacing sleep_after(std::chrono::milliseconds p) { return with(Kind::sleep_after, p); }
    JobPacing first_after(std::chrono::milliseconds delay) const {
        JobPacing out = *this;
        out.first = delay;
        return out;
    }
    JobPacing when_behind(Behind rule) const {
        JobPacing out = *this;
        out.behind = rule;
        return out;
    }
    JobPacing reading(std::function<std::chrono::milliseconds()> source) const {
        JobPacing out = *this;
        out.period_now = std::move(source);
        return out;
    }

    std::chrono::milliseconds current_period() const { return period_now ? period_now() : period; }

private:
    static JobPacing with(Kind kind, std::chrono::milliseconds p) {
        JobPacing out;
        out.kind = kind;
        out.period = p;
        return out;
    }
};

// One pass of a job, called once per pass. A pass may be left running when the stop comes (the
// frame keeps this function alive until it ends), so it must check the stop before it writes.
using JobPass = std::function<boost::asio::awaitable<void>()>;
// The same for a job whose subject can go (a tab, an account): false ends the job.
using JobStep = std::function<boost::asio::awaitable<bool>()>;

// The step of a pass that never ends its job.
JobStep going_on(JobPass pass);

struct JobPlan {
    std::string name;
    JobPacing pacing;
    // Sees an exception that escaped a pass (null: "Background job {name}: pass failed with an
    // exception: {what}" at error level); the pacing goes on after it, unless the hook rethrows,
    // which ends the job with that exception.
    std::function<void(const std::exception_ptr&)> on_exception;
    // When set, a stop that comes during a pass waits for the pass to end instead of leaving it to
    // finish on its own: for passes that write what must land before their stores close (a tab's
    // funding history, an account's snapshot). Such a pass ends soon on a stop: it is handed the
    // stop token, and every request it makes has a deadline.
    bool finish_pass_on_stop = false;
};

// An on_exception hook for a job whose caller handles what escapes it, as it did before the job ran
// on this frame: the exception ends the job.
[[noreturn]] inline void end_job_with(const std::exception_ptr& error) {
    std::rethrow_exception(error);
}

// Runs passes with the plan's pacing until the stop is requested or a pass gives false; returns
// right after the stop, even in the middle of a pass (which then finishes on its own and must write
// nothing), unless the plan says to finish the pass first.
boost::asio::awaitable<void> run_job(JobPlan plan, std::stop_token stop, JobStep step);

// run_job with the default exception line, over passes that never end the job.
boost::asio::awaitable<void> run_paced_job(std::string name, JobPacing pacing, std::stop_token stop, JobPass pass);

// Runs one pass the way run_job runs each of its passes: true when it ended, false when the stop
// came first (the pass is then left to finish on its own and must write nothing). For one-shot
// jobs, and for a job whose first pass comes before its pacing starts.
boost::asio::awaitable<bool> run_single_pass(std::string name, std::stop_token stop, JobPass pass);

// The text of an exception that escaped a pass ("unknown exception" for one that is no
// std::exception).
std::string exception_text(const std::exception_ptr& error);

// Tests only: how each pass of a paced job was paced, as the frame decided it. `asked` is when the
// frame began to wait for the pass (the job's start, or the end of the previous pass), `planned`
// the tick it waited for (fixed rate) or the end of its sleep (sleep after); `waited` is false when
// the tick was already due, so the pass started at once. A test checks these decisions instead of
// the arrival times of the passes' effects, which a loaded machine delays.
struct JobPaceEntry {
    std::string job;
    std::chrono::steady_clock::time_point asked;
    std::chrono::steady_clock::time_point planned;
    bool waited = false;
};

// While alive, every pass of every paced job of the process is noted, in order.
class ScopedJobPaceRecord {
public:
    ScopedJobPaceRecord();
    ~ScopedJobPaceRecord();
    ScopedJobPaceRecord(const ScopedJobPaceRecord&) = delete;
    ScopedJobPaceRecord& operator=(const ScopedJobPaceRecord&) = delete;

    // The entries of the job of this name, in order.
    std::vector<JobPaceEntry> entries(std::string_view job) const;
};

}  // namespace tolvek::stream
