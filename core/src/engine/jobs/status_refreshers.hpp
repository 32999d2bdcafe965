// The background jobs that keep Bitget's scheduled removals and the Bitget and KuCoin trading
// statuses of the engine state current. Each fetches without any lock, then takes the engine lock
// only to swap its member or registry source whole; the Bitget removals are then mirrored into
// their tables outside the lock. Each pass is also callable on its own.
#pragma once

#include "engine/jobs/background_jobs.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stop_token>

namespace tolvek {

class TradeDb;

inline constexpr std::chrono::milliseconds kBitgetDelistingSleep{60'000};
inline constexpr std::chrono::milliseconds kBitgetSymbolStatusSleep{60'000};
inline constexpr std::chrono::milliseconds kKucoinSymbolStatusSleep{60'000};
// Whole-request time-out of these jobs' clients: nothing restarts a job, so a hung connection would
// otherwise freeze its member until the next program start.
inline constexpr std::chrono::milliseconds kStatusRequestTimeout{20'000};

// ---- One pass each. A pass that sees the stop after a fetch writes nothing more. ----

// The perpetual fetch, then the spot fetch whatever the first gave. Each successful list replaces
// its registry source (`bitget_perp`, `bitget_spot`) whole and then, when a database is open, its
// table with one row per symbol. Failures: "Failed to fetch Bitget Perp delistings: {}",
// "Failed to fetch Bitget Spot delistings: {}", "Failed to persist Bitget Perp delistings: {}",
// "Failed to persist Bitget Spot delistings: {}" (warnings); a successful pass is silent.
boost::asio::awaitable<void> refresh_bitget_delistings(net::HttpClient client, EngineStateHandle state,
                                                       std::shared_ptr<TradeDb> db, std::stop_token stop = {});

// bitget_blocked; "Failed to fetch Bitget symbol statuses: {}" keeps it.
boost::asio::awaitable<void> refresh_bitget_symbol_statuses(net::HttpClient client, EngineStateHandle state,
                                                            std::stop_token stop = {});

// kucoin_blocked; "Failed to fetch KuCoin symbol statuses: {}" keeps it.
boost::asio::awaitable<void> refresh_kucoin_symbol_statuses(net::HttpClient client, EngineStateHandle state,
                                                            std::stop_token stop = {});

// ---- The jobs: one HTTP client each (20 s per request) for their whole life, 60 s after each
// pass, until the stop. ----

// The database may be absent: the registry is still updated, the tables are not.
boost::asio::awaitable<void> run_bitget_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                            JobControl control = {});
boost::asio::awaitable<void> run_bitget_symbol_status_refresher(EngineStateHandle state, JobControl control = {});
boost::asio::awaitable<void> run_kucoin_symbol_status_refresher(EngineStateHandle state, JobControl control = {});

}  // namespace tolvek
