/*
 * Copies the tabs' funding data into the trade database and deletes old samples, as two separate
 * paced jobs. A sampler pass collects one sample per exchange and symbol while it holds the engine
 * lock, releases the lock, then inserts the samples one by one. The pruner needs only the database
 * and does not touch the engine state. Database errors are logged and not passed on, so a failed
 * insert or prune leaves the later passes to run.
 */
#include "engine/jobs/fr_realtime.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "trade_db/trade_db.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

// The stored times and counts are signed; a value beyond that range is kept at its largest value.
std::int64_t as_signed(std::uint64_t value) {
    // The limit is tested while the value is still unsigned; 2^63 would otherwise turn negative in
    // the cast, and here it becomes 2^63 - 1.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > max ? max : value);
}

// The side's exchange id: the tab's exchange-type text first, then its account's exchange.
std::string side_exchange_id(const EngineState& state, const std::string& account_id,
                             const std::string& exchange_type) {
    if (!exchange_type.empty()) return exchange_type;
    const auto& accounts = state.credentials.accounts;
    const auto it = accounts.find(account_id);
    // An unknown account gives an empty id, which makes collect_funding_samples skip the side.
    return it == accounts.end() ? std::string() : it->second.exchange;
}

asio::awaitable<void> sampler_pass(EngineStateHandle state, std::shared_ptr<TradeDb> db, std::stop_token stop) {
    // The clock is read once per pass, so all rows of a pass carry the same timestamp.
    sample_fr_realtime(state, *db, static_cast<std::int64_t>(now_ms()), stop);
    co_return;
}

asio::awaitable<void> pruner_pass(std::shared_ptr<TradeDb> db) {
    prune_fr_realtime_pass(*db);
    co_return;
}

}  // namespace

std::vector<FundingSample> collect_funding_samples(const EngineState& state) {
    std::vector<FundingSample> samples;
    std::set<std::pair<std::string, std::string>> seen;
    auto add = [&](const std::string& account_id, const std::string& exchange_type, const std::string& symbol,
                   const FundingInfo& funding) {
        std::string exchange = side_exchange_id(state, account_id, exchange_type);
        if (exchange.empty() || symbol.empty()) return;
        // NaN compares unequal to 0.0, so a side with a NaN rate is sampled.
        if (funding.rate == 0.0 && funding.next_settlement_ms == 0) return;
        // The pair is marked as seen only after the no-data test. If the first tab has no funding
        // yet and a later one has rate 0.0001 for the same pair, the later one is still sampled.
        if (!seen.emplace(exchange, symbol).second) return;
        samples.push_back(FundingSample{std::move(exchange), symbol, funding.rate,
                                        as_signed(funding.next_settlement_ms), as_signed(funding.interval_hours)});
    };
    for (const TabState& tab : state.tabs) {
        add(tab.account_id_a, tab.exchange_type_a, tab.symbol_a, tab.funding_a);
        add(tab.account_id_b, tab.exchange_type_b, tab.symbol_b, tab.funding_b);
    }
    return samples;
}

void sample_fr_realtime(const EngineStateHandle& state, const TradeDb& db, std::int64_t timestamp_ms,
                        const std::stop_token& stop) {
    std::vector<FundingSample> samples;
    {
        // The inner block ends the lock before the first insert, so slow database writes do not
        // hold up other users of the engine state.
        auto guard = state->lock();
        samples = collect_funding_samples(*guard);
    }
    for (const FundingSample& s : samples) {
        // A stop between two inserts drops the rest of the pass; rows already written stay.
        if (stop.stop_requested()) return;
        auto stored =
            db.insert_fr_realtime(s.exchange, s.symbol, timestamp_ms, s.rate, s.next_settlement_ms, s.interval_hours);
        if (!stored) log::warn(kLog, "FR realtime insert failed for {}/{}: {}", s.exchange, s.symbol, stored.error());
    }
}

void prune_fr_realtime_pass(const TradeDb& db) {
    auto pruned = db.prune_fr_realtime();
    if (!pruned) {
        log::warn(kLog, "FR realtime prune failed: {}", pruned.error());
        return;
    }
    if (*pruned > 0) log::debug(kLog, "Pruned {} old FR realtime records", *pruned);
}

asio::awaitable<void> run_fr_realtime_sampler(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                              JobControl control) {
    const JobPacing pacing = JobPacing::fixed_rate(control.period_or(kFrRealtimeSamplePeriod));
    // The pass is called once per tick, so it hands copies of its captures to the coroutine;
    // moving them out would leave the second tick with null handles.
    JobPass pass = [state = std::move(state), db = std::move(db), stop = control.stop] {
        return sampler_pass(state, db, stop);
    };
    std::string name(background_job_name(BackgroundJob::fr_realtime_sampler));
    co_await run_paced_job(std::move(name), pacing, control.stop, std::move(pass));
}

asio::awaitable<void> run_fr_realtime_pruner(std::shared_ptr<TradeDb> db, JobControl control) {
    // A job stopped before it begins must not touch the database, and the start-up prune below
    // runs outside the paced runner.
    if (control.stop.stop_requested()) co_return;
    // The start-up prune reports only a failure; the count is of no interest then.
    if (auto pruned = db->prune_fr_realtime(); !pruned) log::warn(kLog, "FR realtime prune failed: {}", pruned.error());
    const JobPacing pacing = JobPacing::fixed_rate(control.period_or(kFrRealtimePrunePeriod));
    // The handle can be moved only now, because the start-up prune above still needs it.
    JobPass pass = [db = std::move(db)] { return pruner_pass(db); };
    std::string name(background_job_name(BackgroundJob::fr_realtime_pruner));
    co_await run_paced_job(std::move(name), pacing, control.stop, std::move(pass));
}

}  // namespace tolvek
