// The two REST pollers of a tab: current funding and open interest of both sides every 10 s
// (without overwriting fresher stream data), and the settled funding history of both sides every
// 300 s (trimmed to the period both cover; CoinW's derived from the stored realtime samples). Each
// poller belongs to one generation of its tab: it writes only into the tab with its id and that
// generation, and ends at the first cycle that no longer finds it.
#pragma once

#include "exchange/exchange.hpp"
#include "exchange/market_types.hpp"
#include "exchange/query_types.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

class TradeDb;

namespace net {
class HttpClient;
class Runtime;
}  // namespace net

inline stream::Timing kFundingPollInterval{"funding poll interval", std::chrono::milliseconds(10000)};
inline stream::Timing kFundingHistoryPollInterval{"funding history poll interval", std::chrono::milliseconds(300000)};
// Stream open interest younger than this wins over the poller's.
inline constexpr std::uint64_t kStreamFreshnessMs = 30000;
inline constexpr std::uint32_t kFundingHistoryLimit = 20;

// The venue reads the pollers make (the engine's query tables; tests may put others in).
struct FundingQueries {
    std::function<boost::asio::awaitable<std::expected<FundingInfo, std::string>>(
        const net::HttpClient& client, ExchangeType venue, std::string symbol, std::string product_type)>
        funding_rate;
    // (open interest in USDT, quantity)
    std::function<boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>>(
        const net::HttpClient& client, ExchangeType venue, std::string symbol, std::string product_type)>
        open_interest;
    std::function<boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>>(
        const net::HttpClient& client, ExchangeType venue, std::string symbol, std::string product_type,
        std::uint32_t limit)>
        funding_history;
};

// The engine's query tables (fetch_funding_rate, fetch_open_interest, fetch_funding_history).
FundingQueries engine_funding_queries();

// The symbols and product types of the tab with this id and generation, copied under the engine
// lock; none when no such tab exists.
struct TabSideSnapshot {
    std::string symbol_a;
    std::string symbol_b;
    std::string product_type_a;
    std::string product_type_b;
    bool operator==(const TabSideSnapshot&) const = default;
};
std::optional<TabSideSnapshot> tab_side_snapshot(Shared<EngineState>& state, std::uint64_t tab_id,
                                                 std::uint64_t generation);

// What one funding cycle fetched for the two sides: a funding record (or an error), and an open
// interest when one was fetched.
struct FundingCycleResult {
    std::expected<FundingInfo, std::string> funding_a = std::unexpected(std::string());
    std::expected<FundingInfo, std::string> funding_b = std::unexpected(std::string());
    std::optional<std::pair<double, double>> open_interest_a;
    std::optional<std::pair<double, double>> open_interest_b;
};

// Writes a cycle's results into the tab with the id and generation (nothing when it is gone or has
// moved on) at time now_ms: a side whose stream open interest is fresh keeps its rate and from_ws
// and takes only the non-zero settlement time, interval and caps; otherwise the fetched record
// replaces it. An open interest above 0 is written (with the time) unless the side is fresh. Gives
// whether the tab was found. Takes the engine lock.
bool apply_funding_cycle(Shared<EngineState>& state, std::uint64_t tab_id, std::uint64_t generation,
                         const FundingCycleResult& result, std::uint64_t now_ms);

// Both histories newest first: when both are non-empty, entries older than the later of the two
// oldest times are removed from both.
void trim_funding_histories(std::vector<FundingSettlement>& a, std::vector<FundingSettlement>& b);

// A CoinW side's history from the stored realtime samples: the 20 settlement times before its next
// settlement, each with the nearest sample within max(interval / 4, 60 s) (the earlier on a tie),
// newest first. None when the venue is not CoinW, there is no database, the tab or its settlement
// time or interval is unknown, or the read fails.
std::optional<std::vector<FundingSettlement>> derive_coinw_funding_history(const std::shared_ptr<TradeDb>& trade_db,
                                                                           Shared<EngineState>& state,
                                                                           std::uint64_t tab_id,
                                                                           std::optional<ExchangeType> venue,
                                                                           const std::string& symbol);

// One cycle of each poller; false when the tab (with its generation) is gone, so the poller ends.
boost::asio::awaitable<bool> funding_poll_cycle(EngineStateHandle state, const net::HttpClient& client,
                                                const FundingQueries& queries, std::uint64_t tab_id,
                                                std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                                std::optional<ExchangeType> venue_b);
boost::asio::awaitable<bool> funding_history_poll_cycle(EngineStateHandle state, std::shared_ptr<TradeDb> trade_db,
                                                        const net::HttpClient& client, const FundingQueries& queries,
                                                        std::uint64_t tab_id, std::uint64_t generation,
                                                        std::optional<ExchangeType> venue_a,
                                                        std::optional<ExchangeType> venue_b);

// The pollers: a cycle at once, then one after each pause, until a cycle finds the tab gone or the
// stop is requested. One client (bound to 0.0.0.0, the tab-task request time-out) for all cycles.
boost::asio::awaitable<void> funding_poller(EngineStateHandle state, FundingQueries queries, std::uint64_t tab_id,
                                            std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                            std::optional<ExchangeType> venue_b, std::stop_token stop = {});
boost::asio::awaitable<void> funding_history_poller(EngineStateHandle state, std::shared_ptr<TradeDb> trade_db,
                                                    FundingQueries queries, std::uint64_t tab_id,
                                                    std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                                    std::optional<ExchangeType> venue_b, std::stop_token stop = {});

// Thread bodies blocking on the runtime until the poller ends.
void run_funding_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime, FundingQueries queries,
                        std::uint64_t tab_id, std::uint64_t generation, std::optional<ExchangeType> venue_a,
                        std::optional<ExchangeType> venue_b, std::stop_token stop = {});
void run_funding_history_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime,
                                std::shared_ptr<TradeDb> trade_db, FundingQueries queries, std::uint64_t tab_id,
                                std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                std::optional<ExchangeType> venue_b, std::stop_token stop = {});

// The same on the engine's query tables.
void run_funding_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime, std::uint64_t tab_id,
                        std::uint64_t generation, std::optional<ExchangeType> venue_a,
                        std::optional<ExchangeType> venue_b, std::stop_token stop = {});
void run_funding_history_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime,
                                std::shared_ptr<TradeDb> trade_db, std::uint64_t tab_id, std::uint64_t generation,
                                std::optional<ExchangeType> venue_a, std::optional<ExchangeType> venue_b,
                                std::stop_token stop = {});

// Starts both pollers of the tab's generation on engine threads of their own (the engine's query
// tables, the engine's trade database for the CoinW histories); nothing without a runtime.
void start_funding_pollers(const Engine& engine, std::uint64_t tab_id, std::uint64_t generation,
                           std::optional<ExchangeType> funding_venue_a, std::optional<ExchangeType> funding_venue_b,
                           std::optional<ExchangeType> history_venue_a, std::optional<ExchangeType> history_venue_b);

}  // namespace tolvek
