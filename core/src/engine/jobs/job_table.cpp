/*
 * Describes the engine's refreshers as rows of data and runs any of them through one generic
 * runner. build_table makes the rows, job_table keeps them for the life of the program and job_row
 * searches them by job. run_job_row drops the inputs a row does not ask for, builds one context
 * with the HTTP client that the passes of the job share, and then chooses between run_single_pass
 * and run_job by the row's shape. A new refresher therefore needs a row here, and its flags decide
 * what its pass really receives.
 */
#include "engine/jobs/job_table.hpp"

#include "base/log.hpp"
#include "engine/jobs/announcement_refreshers.hpp"
#include "engine/jobs/hyperliquid_votes.hpp"
#include "engine/jobs/restriction_refreshers.hpp"
#include "engine/jobs/status_refreshers.hpp"
#include "engine/orders/hyperliquid_steps.hpp"
#include "trade_db/trade_db.hpp"

#include <array>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using enum BackgroundJob;

constexpr std::string_view kLog = "tolvek_core::engine";

// The refresh returns a result while a row's pass returns nothing, so this wrapper turns an error
// into a warning and the job carries on. The coroutine holds `job` by reference; the pass closures
// made in run_job_row own a share of the context, which keeps that reference valid while it is
// suspended.
asio::awaitable<void> bybit_spot_pass(const JobContext& job) {
    auto done = co_await refresh_bybit_spot_delistings(job.client, job.inputs.state, job.inputs.db, job.stop,
                                                       job.request_timeout);
    if (!done) log::warn(kLog, "Bybit Spot delisting refresh failed: {}", done.error());
}

// Fills in what every row must state and leaves the rest at the JobRow defaults: paced shape, no
// database, no key, the standard client, and exceptions that do not end the job. The helpers below
// or direct assignments change those.
JobRow row(BackgroundJob job, JobPacing pacing, milliseconds timeout,
           std::function<asio::awaitable<void>(const JobContext&, bool)> pass) {
    JobRow out;
    out.job = job;
    out.pacing = std::move(pacing);
    out.request_timeout = timeout;
    out.pass = std::move(pass);
    return out;
}

// A pass that uses the database must have this flag: without it run_job_row resets the handle, and
// a pass that treats a null database as optional would quietly update the state only. Rows go in
// and out by value so that the helpers can be nested.
JobRow with_db(JobRow r) {
    r.needs_trade_db = true;
    return r;
}

JobRow shaped(JobRow r, JobShape shape) {
    r.shape = shape;
    return r;
}

// Each job may appear once: job_row returns the first match, so a second row for the same job
// would stand in the table but never be found by a lookup.
std::vector<JobRow> build_table() {
    using P = JobPacing;
    std::vector<JobRow> rows;
    // The zero sleep is a placeholder for the pacing argument: a `once` row returns from
    // run_job_row before its pacing is read.
    rows.push_back(
        shaped(with_db(row(kucoin_delisting_time_refresh, P::sleep_after(milliseconds(0)), kKucoinAnnouncementTimeout,
                           [](const JobContext& job, bool) {
                               return refresh_kucoin_delisting_times(job.inputs.state, job.inputs.db, job.stop,
                                                                     job.request_timeout);
                           })),
               JobShape::once));
    // The one row whose pass reads `first`: the leading pass hands true to
    // refresh_kucoin_delistings, and the paced passes after it hand false.
    rows.push_back(shaped(
        with_db(row(kucoin_delisting_announcements, P::fixed_rate(kKucoinDelistingPeriod), kKucoinAnnouncementTimeout,
                    [](const JobContext& job, bool first) {
                        return refresh_kucoin_delistings(job.client, job.inputs.db, job.inputs.state, first, job.stop,
                                                         job.request_timeout);
                    })),
        JobShape::leading_pass));
    {
        JobRow r = with_db(row(binance_spot_delist_schedule, P::fixed_rate(kBinanceSpotDelistPeriod),
                               kBinanceSpotDelistTimeout, [](const JobContext& job, bool) {
                                   return refresh_binance_spot_delistings(job.client, job.inputs.api_key,
                                                                          job.inputs.state, job.inputs.db, job.stop);
                               }));
        // Without this flag run_job_row clears the key, and the schedule fetch would be sent an
        // empty one. No other row sets it.
        r.needs_api_key = true;
        rows.push_back(std::move(r));
    }
    {
        // Besides the constant period the pacing gets a callback that asks
        // hyperliquid_step_timings for the period.
        JobRow r = row(hyperliquid_oi_caps, P::sleep_after(kHyperliquidSymbolInfoPeriod).reading([] {
            return hyperliquid_step_timings().symbol_info_period;
        }),
                       kHyperliquidStepRequestTimeout, [](const JobContext& job, bool) {
                           return refresh_hyperliquid_symbol_info(job.client, job.inputs.state, job.stop);
                       });
        // This factory ignores the time-out it is given, so the client keeps the settings of
        // hyperliquid_symbol_info_client. The row's or the control's time-out still lands in the
        // context, but this pass does not read it.
        r.client = [](milliseconds) { return hyperliquid_symbol_info_client(); };
        r.exception_ends_job = true;
        rows.push_back(std::move(r));
    }
    rows.push_back(row(
        bybit_prelaunch, P::sleep_after(kBybitPrelaunchSleep), kRestrictionRequestTimeout,
        [](const JobContext& job, bool) { return refresh_bybit_prelaunch(job.client, job.inputs.state, job.stop); }));
    rows.push_back(row(bybit_price_limits, P::sleep_after(kBybitPriceLimitSleep), kRestrictionRequestTimeout,
                       [](const JobContext& job, bool) {
                           return refresh_bybit_price_limits(job.client, job.inputs.state, job.stop);
                       }));
    rows.push_back(with_db(row(binance_exchange_info, P::sleep_after(kBinanceExchangeInfoSleep),
                               kRestrictionRequestTimeout, [](const JobContext& job, bool) {
                                   return refresh_binance_exchange_info(job.client, job.inputs.state, job.inputs.db,
                                                                        job.stop);
                               })));
    rows.push_back(with_db(row(bybit_perp_delistings, P::sleep_after(kBybitPerpDelistingSleep),
                               kRestrictionRequestTimeout, [](const JobContext& job, bool) {
                                   return refresh_bybit_perp_delistings(job.client, job.inputs.state, job.inputs.db,
                                                                        job.stop);
                               })));
    rows.push_back(
        with_db(row(bybit_spot_delisting_announcements, P::sleep_after(kBybitSpotDelistingSleep),
                    kBybitAnnouncementTimeout, [](const JobContext& job, bool) { return bybit_spot_pass(job); })));
    // One row covers both the perp and the spot list of Bitget: the pass fetches them in turn with
    // the same client.
    rows.push_back(with_db(row(bitget_delistings, P::sleep_after(kBitgetDelistingSleep), kStatusRequestTimeout,
                               [](const JobContext& job, bool) {
                                   return refresh_bitget_delistings(job.client, job.inputs.state, job.inputs.db,
                                                                    job.stop);
                               })));
    // The time-out is passed on besides the client, as in the other announcement rows, so that it
    // follows an override from the control too.
    rows.push_back(with_db(row(okx_perp_delisting_announcements, P::sleep_after(kOkxPerpDelistingSleep),
                               kOkxAnnouncementTimeout, [](const JobContext& job, bool) {
                                   return refresh_okx_perp_delistings(job.client, job.inputs.state, job.inputs.db,
                                                                      job.stop, job.request_timeout);
                               })));
    rows.push_back(row(hyperliquid_delisted, P::sleep_after(kHyperliquidDelistedSleep), kHyperliquidVoteRequestTimeout,
                       [](const JobContext& job, bool) {
                           return refresh_hyperliquid_delisted(job.client, job.inputs.state, job.stop);
                       }));
    rows.push_back(row(
        hyperliquid_delisting_votes, P::sleep_after(kHyperliquidVoteSleep), kHyperliquidVoteRequestTimeout,
        [](const JobContext& job, bool) { return refresh_hyperliquid_votes(job.client, job.inputs.state, job.stop); }));
    rows.push_back(row(bitget_symbol_statuses, P::sleep_after(kBitgetSymbolStatusSleep), kStatusRequestTimeout,
                       [](const JobContext& job, bool) {
                           return refresh_bitget_symbol_statuses(job.client, job.inputs.state, job.stop);
                       }));
    rows.push_back(row(kucoin_symbol_statuses, P::sleep_after(kKucoinSymbolStatusSleep), kStatusRequestTimeout,
                       [](const JobContext& job, bool) {
                           return refresh_kucoin_symbol_statuses(job.client, job.inputs.state, job.stop);
                       }));
    return rows;
}

net::HttpClient client_with_timeout(milliseconds timeout) {
    net::HttpClientOptions options;
    options.timeout = timeout;
    return net::HttpClient(std::move(options));
}

}  // namespace

std::span<const JobRow> job_table() {
    // Built on the first call, under the language's thread-safe static initialisation, and not
    // changed afterwards. Spans from here and pointers from job_row therefore stay valid until the
    // program exits, which lets a running job hold a reference to its row.
    static const std::vector<JobRow> rows = build_table();
    return rows;
}

const JobRow* job_row(BackgroundJob job) noexcept {
    for (const JobRow& r : job_table())
        if (r.job == job) return &r;
    return nullptr;
}

// A coroutine that keeps `row` by reference across its suspensions, so the row must outlive the
// job; rows of job_table do. The inputs and the control are taken by value and live in the
// coroutine's frame, so a caller may return the awaitable after its own locals are gone.
asio::awaitable<void> run_job_row(const JobRow& row, JobInputs inputs, JobControl control) {
    // The row's flags decide, not the caller: a database handed to bybit_prelaunch, for instance,
    // is released here before its pass can see it.
    if (!row.needs_trade_db) inputs.db.reset();
    if (!row.needs_api_key) inputs.api_key.clear();
    const milliseconds timeout = control.timeout_or(row.request_timeout);
    // Const and shared: the passes of the job use this one context and cannot change it. The stop
    // is copied, not moved, because the runners below need it again.
    auto context = std::make_shared<const JobContext>(JobContext{
        row.client ? row.client(timeout) : client_with_timeout(timeout), timeout, std::move(inputs), control.stop});
    // Each pass function keeps the job's context alive for as long as its pass runs.
    auto pass_of = [context, pass = row.pass](bool first) -> JobPass {
        return [context, pass, first] { return pass(*context, first); };
    };
    std::string name(background_job_name(row.job));
    if (row.shape == JobShape::once) {
        // `first` is false even though this is the job's only pass; only the leading pass of a
        // `leading_pass` row gets true.
        JobPass once = pass_of(false);
        co_await run_single_pass(std::move(name), control.stop, std::move(once));
        co_return;
    }
    if (row.shape == JobShape::leading_pass) {
        // Named, not built inside the co_await: g++ 12 mis-destroys temporaries there.
        JobPass leading = pass_of(true);
        // The name is copied here because the plan below still needs it. A false result ends the
        // job before its paced passes begin.
        if (!co_await run_single_pass(name, control.stop, std::move(leading))) co_return;
    }
    JobPlan plan;
    plan.name = std::move(name);
    plan.pacing = row.pacing;
    // Only the length changes, while the kind of pacing stays the row's: with a control period of
    // 10 ms, a row that sleeps 60,000 ms after each pass sleeps 10 ms after each pass. period_now
    // is cleared as well, so that no callback is left to supply a different period.
    if (control.period) {
        plan.pacing.period = *control.period;
        plan.pacing.period_now = nullptr;
    }
    // For the other rows on_exception keeps the default of JobPlan.
    if (row.exception_ends_job) plan.on_exception = stream::end_job_with;
    JobStep step = stream::going_on(pass_of(false));
    co_await run_job(std::move(plan), control.stop, std::move(step));
}

asio::awaitable<void> run_job_row(BackgroundJob job, JobInputs inputs, JobControl control) {
    const JobRow* row = job_row(job);
    // A job without a row finishes at once, having run nothing and logged nothing.
    if (row == nullptr) co_return;
    co_await run_job_row(*row, std::move(inputs), std::move(control));
}

}  // namespace tolvek
