// The real-time funding samples: once a minute the live funding rate, next settlement and interval
// of every distinct (exchange id, symbol) that a tab trades go into the trade database's
// fr_realtime_history; once a day samples older than seven days are deleted.
#pragma once

#include "engine/jobs/background_jobs.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvek {

class TradeDb;

inline constexpr std::chrono::milliseconds kFrRealtimeSamplePeriod{60'000};     // fixed rate
inline constexpr std::chrono::milliseconds kFrRealtimePrunePeriod{86'400'000};  // fixed rate

// One pending sample of a pass.
struct FundingSample {
    std::string exchange;
    std::string symbol;
    double rate = 0.0;
    std::int64_t next_settlement_ms = 0;
    std::int64_t interval_hours = 0;

    bool operator==(const FundingSample&) const = default;
};

// The samples of the tab sides, tabs in order and side A before side B, from a state the caller
// has locked. A side's exchange id is its tab's exchange-type text when that is set, else the
// `exchange` of its account; a side without an exchange id or a symbol is skipped, and so is one
// whose rate is 0.0 and whose next settlement is 0 (no funding data yet). Of several sides with the
// same (exchange id, symbol) the first one counts.
std::vector<FundingSample> collect_funding_samples(const EngineState& state);

// One sampler pass: the samples are copied under the engine lock, then written with the timestamp
// outside it; a failed insert logs "FR realtime insert failed for {exchange}/{symbol}: {error}"
// and the others are still written.
void sample_fr_realtime(const EngineStateHandle& state, const TradeDb& db, std::int64_t timestamp_ms,
                        const std::stop_token& stop = {});

// One timed prune: logs "FR realtime prune failed: {}" (warning) or, for a non-zero count,
// "Pruned {} old FR realtime records" (debug).
void prune_fr_realtime_pass(const TradeDb& db);

// Every 60 s on a fixed rate, the first pass at once.
boost::asio::awaitable<void> run_fr_realtime_sampler(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                     JobControl control = {});

// One prune at start (silent on success), then one every day on a fixed rate whose first tick comes
// at once, so two prunes follow each other at start-up.
boost::asio::awaitable<void> run_fr_realtime_pruner(std::shared_ptr<TradeDb> db, JobControl control = {});

}  // namespace tolvek
