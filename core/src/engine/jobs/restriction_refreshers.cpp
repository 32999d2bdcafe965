#include "engine/jobs/restriction_refreshers.hpp"

#include "base/log.hpp"
#include "binance/exchange_info.hpp"
#include "binance_announcements/delist_schedule.hpp"
#include "bybit/instruments.hpp"
#include "delisting/registry.hpp"
#include "trade_db/trade_db.hpp"

#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

net::HttpClient client_with_timeout(std::chrono::milliseconds timeout) {
    net::HttpClientOptions options;
    options.timeout = timeout;
    return net::HttpClient(std::move(options));
}

// Runs the job's passes; the pass function builds each pass from the job's own copies.
asio::awaitable<void> run_job(BackgroundJob job, JobPacing pacing, std::stop_token stop, JobPass pass) {
    std::string name(background_job_name(job));
    co_await run_paced_job(std::move(name), pacing, std::move(stop), std::move(pass));
}

}  // namespace

asio::awaitable<void> refresh_binance_spot_delistings(net::HttpClient client, std::string api_key,
                                                      EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                      std::stop_token stop) {
    auto fetched = co_await fetch_binance_spot_delist_schedule(std::move(client), std::move(api_key));
    if (!fetched) {
        log::warn(kLog, "Binance Spot delisting fetch failed: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    DelistingSymbolMap map = scheduled_delisting_map(kBinanceSpotDelistingTitle, *fetched);
    const std::size_t count = map.size();
    // The table first, as the schedule says; it gets one row per symbol, as the map does.
    if (db) {
        if (auto stored = db->replace_binance_spot_delistings(scheduled_delisting_pairs(map)); !stored)
            log::warn(kLog, "Failed to persist Binance Spot delistings: {}", stored.error());
    }
    {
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
    std::vector<DelistingPair> pairs;
    pairs.reserve(fetched->delivery_dates.size());
    for (const auto& [symbol, date] : fetched->delivery_dates) pairs.push_back(DelistingPair{symbol, date});
    DelistingSymbolMap map = scheduled_delisting_map(kBinancePerpDelistingTitle, pairs);
    {
        auto guard = state->lock();
        guard->binance_percent_price_filters = std::move(fetched->percent_price);
        guard->binance_blocked = std::move(fetched->blocked);
        guard->binance_position_risk_control = std::move(fetched->position_risk_control);
        guard->pending_delistings[std::string(kBinancePerpDelistingSource)] = std::move(map);
    }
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
    auto guard = state->lock();
    guard->bybit_prelaunch = std::move(*fetched);
}

asio::awaitable<void> refresh_bybit_price_limits(net::HttpClient client, EngineStateHandle state,
                                                 std::stop_token stop) {
    auto fetched = co_await fetch_bybit_price_limits(std::move(client));
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Bybit PriceLimit ratios: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    auto guard = state->lock();
    guard->bybit_price_limits = std::move(*fetched);
}

asio::awaitable<void> run_binance_spot_delisting_refresher(std::string api_key, EngineStateHandle state,
                                                           std::shared_ptr<TradeDb> db, JobControl control) {
    const net::HttpClient client = client_with_timeout(control.timeout_or(kBinanceSpotDelistTimeout));
    const JobPacing pacing = JobPacing::fixed_rate(control.period_or(kBinanceSpotDelistPeriod));
    JobPass pass = [client, api_key = std::move(api_key), state = std::move(state), db = std::move(db),
                    stop = control.stop] { return refresh_binance_spot_delistings(client, api_key, state, db, stop); };
    co_await run_job(BackgroundJob::binance_spot_delist_schedule, pacing, control.stop, std::move(pass));
}

asio::awaitable<void> run_binance_exchange_info_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                          JobControl control) {
    const net::HttpClient client = client_with_timeout(control.timeout_or(kRestrictionRequestTimeout));
    const JobPacing pacing = JobPacing::sleep_after(control.period_or(kBinanceExchangeInfoSleep));
    JobPass pass = [client, state = std::move(state), db = std::move(db), stop = control.stop] {
        return refresh_binance_exchange_info(client, state, db, stop);
    };
    co_await run_job(BackgroundJob::binance_exchange_info, pacing, control.stop, std::move(pass));
}

asio::awaitable<void> run_bybit_perp_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                         JobControl control) {
    const net::HttpClient client = client_with_timeout(control.timeout_or(kRestrictionRequestTimeout));
    const JobPacing pacing = JobPacing::sleep_after(control.period_or(kBybitPerpDelistingSleep));
    JobPass pass = [client, state = std::move(state), db = std::move(db), stop = control.stop] {
        return refresh_bybit_perp_delistings(client, state, db, stop);
    };
    co_await run_job(BackgroundJob::bybit_perp_delistings, pacing, control.stop, std::move(pass));
}

asio::awaitable<void> run_bybit_prelaunch_refresher(EngineStateHandle state, JobControl control) {
    const net::HttpClient client = client_with_timeout(control.timeout_or(kRestrictionRequestTimeout));
    const JobPacing pacing = JobPacing::sleep_after(control.period_or(kBybitPrelaunchSleep));
    JobPass pass = [client, state = std::move(state), stop = control.stop] {
        return refresh_bybit_prelaunch(client, state, stop);
    };
    co_await run_job(BackgroundJob::bybit_prelaunch, pacing, control.stop, std::move(pass));
}

asio::awaitable<void> run_bybit_price_limit_refresher(EngineStateHandle state, JobControl control) {
    const net::HttpClient client = client_with_timeout(control.timeout_or(kRestrictionRequestTimeout));
    const JobPacing pacing = JobPacing::sleep_after(control.period_or(kBybitPriceLimitSleep));
    JobPass pass = [client, state = std::move(state), stop = control.stop] {
        return refresh_bybit_price_limits(client, state, stop);
    };
    co_await run_job(BackgroundJob::bybit_price_limits, pacing, control.stop, std::move(pass));
}

}  // namespace tolvek
