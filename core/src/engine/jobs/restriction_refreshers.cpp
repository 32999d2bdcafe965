/*
 * Fetches trading restrictions from Binance and Bybit and puts them into the engine state. Each
 * refresh awaits its fetch, keeps the old data with a warning on an error, gives up if the stop
 * has come, and otherwise replaces its members. Delistings become a map stored under the source's
 * own key in pending_delistings, so one source does not overwrite another. The run functions only
 * pack their arguments into JobInputs; run_job_row takes pacing, client and time-out from the job
 * table.
 */
#include "engine/jobs/restriction_refreshers.hpp"

#include "base/log.hpp"
#include "binance/exchange_info.hpp"
#include "binance_announcements/delist_schedule.hpp"
#include "bybit/instruments.hpp"
#include "delisting/registry.hpp"
#include "engine/jobs/job_table.hpp"
#include "trade_db/trade_db.hpp"

#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

}  // namespace

asio::awaitable<void> refresh_binance_spot_delistings(net::HttpClient client, std::string api_key,
                                                      EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                      std::stop_token stop) {
    auto fetched = co_await fetch_binance_spot_delist_schedule(std::move(client), std::move(api_key));
    // An error leaves both the table and the map as the last good pass wrote them; the next tick
    // tries again.
    if (!fetched) {
        log::warn(kLog, "Binance Spot delisting fetch failed: {}", fetched.error());
        co_return;
    }
    // The only look at the stop after the fetch. Nothing below suspends or checks it again, so a
    // stop request cannot come between the table and the map.
    if (stop.stop_requested()) co_return;
    DelistingSymbolMap map = scheduled_delisting_map(kBinanceSpotDelistingTitle, *fetched);
    // Counted before the map is moved into the state. It is the number of symbols, not of fetched
    // entries: three pairs naming two symbols are logged as 2.
    const std::size_t count = map.size();
    // The table first, as the schedule says; it gets one row per symbol, as the map does.
    if (db) {
        // A failed write is only logged; the state below is updated all the same, so the engine
        // still sees the new schedule.
        if (auto stored = db->replace_binance_spot_delistings(scheduled_delisting_pairs(map)); !stored)
            log::warn(kLog, "Failed to persist Binance Spot delistings: {}", stored.error());
    }
    {
        // Assigning the whole map also drops symbols that have left the schedule. The inner scope
        // releases the lock before the log line.
        auto guard = state->lock();
        guard->pending_delistings[std::string(kBinanceSpotDelistingSource)] = std::move(map);
    }
    log::info(kLog, "Binance Spot delistings updated: {}", count);
}

asio::awaitable<void> refresh_binance_exchange_info(net::HttpClient client, EngineStateHandle state,
                                                    std::shared_ptr<TradeDb> db, std::stop_token stop) {
    auto fetched = co_await fetch_binance_exchange_info_caches(std::move(client));
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Binance exchangeInfo caches: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    // The pairs are used twice, for the map and for the table, so they are kept in a vector of
    // their own that outlives the move of the map.
    std::vector<DelistingPair> pairs;
    pairs.reserve(fetched->delivery_dates.size());
    for (const auto& [symbol, date] : fetched->delivery_dates) pairs.push_back(DelistingPair{symbol, date});
    DelistingSymbolMap map = scheduled_delisting_map(kBinancePerpDelistingTitle, pairs);
    {
        // All four members change under one lock, so a reader that takes the lock cannot see the
        // new blocked symbols beside the old price filters.
        auto guard = state->lock();
        guard->binance_percent_price_filters = std::move(fetched->percent_price);
        guard->binance_blocked = std::move(fetched->blocked);
        guard->binance_position_risk_control = std::move(fetched->position_risk_control);
        guard->pending_delistings[std::string(kBinancePerpDelistingSource)] = std::move(map);
    }
    // Runs after the guard is gone, so a slow database write does not hold up users of the engine
    // state.
    if (db) {
        if (auto stored = db->replace_binance_perp_delistings(pairs); !stored)
            log::warn(kLog, "Failed to persist Binance Perp delistings to DB: {}", stored.error());
    }
}

asio::awaitable<void> refresh_bybit_perp_delistings(net::HttpClient client, EngineStateHandle state,
                                                    std::shared_ptr<TradeDb> db, std::stop_token stop) {
    auto fetched = co_await fetch_bybit_perp_delistings(std::move(client));
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Bybit Perp delistings: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    // The rows for the table are read back from this map, which has to happen before the map is
    // moved into the state. If the fetch lists a symbol at time 100 and again at time 200, both
    // the map and the table end up with 200.
    DelistingSymbolMap map = scheduled_delisting_map(kBybitPerpDelistingTitle, *fetched);
    // One row per symbol (the later pair's time), exactly what the map keeps.
    std::vector<DelistingPair> rows = scheduled_delisting_pairs(map);
    {
        auto guard = state->lock();
        guard->pending_delistings[std::string(kBybitPerpDelistingSource)] = std::move(map);
    }
    if (db) {
        if (auto stored = db->replace_bybit_perp_delistings(rows); !stored)
            log::warn(kLog, "Failed to persist Bybit Perp delistings to DB: {}", stored.error());
    }
}

asio::awaitable<void> refresh_bybit_prelaunch(net::HttpClient client, EngineStateHandle state, std::stop_token stop) {
    auto fetched = co_await fetch_bybit_prelaunch_symbols(std::move(client));
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Bybit PreLaunch list: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    // The guard lives until the coroutine ends. That is fine only because nothing after it awaits;
    // a co_await added below would suspend with the engine lock held.
    auto guard = state->lock();
    guard->bybit_prelaunch = std::move(*fetched);
}

asio::awaitable<void> refresh_bybit_price_limits(net::HttpClient client, EngineStateHandle state,
                                                 std::stop_token stop) {
    auto fetched = co_await fetch_bybit_price_limits(std::move(client));
    // The previous ratios stay in force after an error, and at the default sleep of 3,600,000 ms
    // the next attempt comes about an hour later.
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Bybit PriceLimit ratios: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    auto guard = state->lock();
    guard->bybit_price_limits = std::move(*fetched);
}

// Not a coroutine itself: it returns the awaitable of run_job_row, and the job starts when the
// caller awaits or spawns that. The inputs are moved into its frame, so the local may go out of
// scope here.
asio::awaitable<void> run_binance_spot_delisting_refresher(std::string api_key, EngineStateHandle state,
                                                           std::shared_ptr<TradeDb> db, JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    inputs.api_key = std::move(api_key);
    return run_job_row(BackgroundJob::binance_spot_delist_schedule, std::move(inputs), std::move(control));
}

asio::awaitable<void> run_binance_exchange_info_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                          JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    return run_job_row(BackgroundJob::binance_exchange_info, std::move(inputs), std::move(control));
}

asio::awaitable<void> run_bybit_perp_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                         JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    return run_job_row(BackgroundJob::bybit_perp_delistings, std::move(inputs), std::move(control));
}

// The database stays null: the row does not ask for one, and run_job_row would drop it anyway.
asio::awaitable<void> run_bybit_prelaunch_refresher(EngineStateHandle state, JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    return run_job_row(BackgroundJob::bybit_prelaunch, std::move(inputs), std::move(control));
}

asio::awaitable<void> run_bybit_price_limit_refresher(EngineStateHandle state, JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    return run_job_row(BackgroundJob::bybit_price_limits, std::move(inputs), std::move(control));
}

}  // namespace tolvek
