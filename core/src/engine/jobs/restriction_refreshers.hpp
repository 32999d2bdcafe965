// The background jobs that keep the Binance and Bybit restrictions of the engine state current:
// the Binance spot delist schedule, the Binance USD-M exchange-information tables, and Bybit's
// perpetual delistings, pre-launch list and price limits. Each fetches without any lock, then
// takes the engine lock only to swap its members whole, and mirrors delistings into the trade
// database outside the lock. Each pass is also callable on its own.
#pragma once

#include "engine/jobs/background_jobs.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace tolvek {

class TradeDb;

inline constexpr std::chrono::milliseconds kBinanceSpotDelistPeriod{1'800'000};  // fixed rate
inline constexpr std::chrono::milliseconds kBinanceSpotDelistTimeout{15'000};
inline constexpr std::chrono::milliseconds kBinanceExchangeInfoSleep{60'000};
inline constexpr std::chrono::milliseconds kBybitPerpDelistingSleep{60'000};
inline constexpr std::chrono::milliseconds kBybitPrelaunchSleep{60'000};
inline constexpr std::chrono::milliseconds kBybitPriceLimitSleep{3'600'000};
// Whole-request time-out of the exchange-information and Bybit instrument reads: a hung
// connection would otherwise hold its job, and so its member, until the next program start.
inline constexpr std::chrono::milliseconds kRestrictionRequestTimeout{20'000};

// ---- One pass each. A pass that sees the stop after its fetch writes nothing. ----

// The `binance_spot` source from the schedule: the table is replaced first (one row per symbol),
// then the source's map. "Binance Spot delistings updated: {}" on success; failures are warnings.
boost::asio::awaitable<void> refresh_binance_spot_delistings(net::HttpClient client, std::string api_key,
                                                             EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                             std::stop_token stop = {});

// binance_blocked, binance_percent_price_filters, binance_position_risk_control and the
// `binance_perp` source in one step under the lock, then the table when a database is open.
boost::asio::awaitable<void> refresh_binance_exchange_info(net::HttpClient client, EngineStateHandle state,
                                                           std::shared_ptr<TradeDb> db, std::stop_token stop = {});

// The `bybit_perp` source from every page, then its table (one row per symbol) when a database is
// open.
boost::asio::awaitable<void> refresh_bybit_perp_delistings(net::HttpClient client, EngineStateHandle state,
                                                           std::shared_ptr<TradeDb> db, std::stop_token stop = {});

// bybit_prelaunch.
boost::asio::awaitable<void> refresh_bybit_prelaunch(net::HttpClient client, EngineStateHandle state,
                                                     std::stop_token stop = {});

// bybit_price_limits.
boost::asio::awaitable<void> refresh_bybit_price_limits(net::HttpClient client, EngineStateHandle state,
                                                        std::stop_token stop = {});

// ---- The jobs: one HTTP client each for their whole life, passes until the stop. ----

// Fixed rate of 1800 s, 15 s per request; the key is chosen at start-up (plan_background_jobs).
boost::asio::awaitable<void> run_binance_spot_delisting_refresher(std::string api_key, EngineStateHandle state,
                                                                  std::shared_ptr<TradeDb> db, JobControl control = {});
// 60 s after each pass; the database may be absent.
boost::asio::awaitable<void> run_binance_exchange_info_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                                 JobControl control = {});
// 60 s after each pass; the database may be absent.
boost::asio::awaitable<void> run_bybit_perp_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                                JobControl control = {});
// 60 s after each pass.
boost::asio::awaitable<void> run_bybit_prelaunch_refresher(EngineStateHandle state, JobControl control = {});
// 3600 s after each pass.
boost::asio::awaitable<void> run_bybit_price_limit_refresher(EngineStateHandle state, JobControl control = {});

}  // namespace tolvek
