// The venues' order rules of every tab side (smallest quantity, smallest value, quantity step) kept
// in the tab, and the tab's two order sizes set just above the larger of the two sides' smallest
// order values, so that a new or re-pointed tab starts with an order both venues accept.
#pragma once

#include "app_state.hpp"
#include "base/failure_log.hpp"
#include "engine/arms/min_order_info.hpp"
#include "exchange/exchange.hpp"
#include "net/http_client.hpp"
#include "stream/timing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The log lines of the rules fetches, one FailureLog per venue and symbol: a symbol whose rules
// keep failing (no network, a venue that is down) logs the first failure, then at most one line
// a minute with the count, and one line when its rules are read again, instead of a line per try.
// Shared by the refreshes of every tab, which run on strands of their own. At most kMaxSources
// symbols are followed: a new one first drops those without a current run of failures, and when
// every one is failing, all of them (their runs start over with a line).
class RulesFetchLog {
public:
    static constexpr std::size_t kMaxSources = 64;

    void failed(ExchangeType venue, const std::string& symbol, std::string_view line);
    void succeeded(ExchangeType venue, const std::string& symbol);
    std::size_t sources() const { return logs_.keys(); }
    // Forgets every run, so that a test starts from none.
    void clear() { logs_.clear(); }

private:
    FailureLogs logs_{"tolvek_server::api", kMaxSources};
};

// The one every refresh and start-up fetch of this process logs through.
RulesFetchLog& rules_fetch_log();

// The pause between the two attempts of a side's rules.
inline stream::Timing kMinOrderRetryDelay{"min order retry delay", std::chrono::milliseconds(1000)};

// The rules of a side with no venue or no symbol, used without asking anyone.
inline constexpr MinOrderInfo kDefaultMinOrderInfo{0.01, 0.0, 0.01};

// The side's rules: the defaults at once for no venue or an empty symbol; else at most two
// attempts of fetch_min_order_info, kMinOrderRetryDelay apart, giving the first success or the
// second attempt's error.
boost::asio::awaitable<MinOrderInfoResult> fetch_min_order_with_retry(net::HttpClient client,
                                                                      std::optional<ExchangeType> venue,
                                                                      std::string symbol, std::string product_type);

// One refresh of the tab: both sides' rules fetched at once (with a client of its own), the CoinW
// lot cache refreshed for CoinW sides, then, unless the tab is gone or its symbols or product types
// changed meanwhile ("stale ... → discard"), the rules, the validity flags and both order sizes
// written and the configuration written back. A side whose rules could not be read keeps its old
// rules and is marked invalid. Never fails: everything goes to the log and the tab.
boost::asio::awaitable<void> refresh_min_order(AppStateHandle state, std::uint64_t tab_id);

// The sizes a refresh sets while a side's book has no mid price yet (the symbol was just set) come
// from the smallest quantities alone and can lie far below the smallest order value at the price;
// such a refresh leaves a wait for its tab (replacing the tab's earlier one). This settles the
// waits: once both books of a tab have a mid, its sizes are computed again from the rules it holds,
// once; a size that was changed since the refresh keeps its value. A wait ends without a change
// when its tab is gone, holds other symbols or product types, or has both sizes changed. Takes
// the engine lock itself (call with no lock held); writes the configuration back when a size
// changed. The tab loop calls it on every pass; without waits it only looks at an empty list.
void settle_preset_size_waits(AppState& state);

// Starts refresh_min_order as a task of its own on the executor's context and returns at once.
void spawn_refresh_min_order(const boost::asio::any_io_executor& executor, AppStateHandle state, std::uint64_t tab_id);

// What the start-up fetch of one tab works from, copied under the engine lock.
struct StartupMinOrderRecord {
    std::uint64_t tab_id = 0;
    std::string symbol_a;
    std::string product_type_a;
    std::string symbol_b;
    std::string product_type_b;
    std::optional<ExchangeType> venue_a;  // of the side's account only; none without one
    std::optional<ExchangeType> venue_b;
};

// One record per tab in tab order (the caller holds the engine lock).
std::vector<StartupMinOrderRecord> startup_min_order_records(const EngineState& state);

// The start-up fetch of one restored tab: side A then side B, one request each without retry (the
// defaults without a venue); the rules of each side that answered written unless the tab is gone or
// changed meanwhile. No validity flag, no order size, no configuration write.
boost::asio::awaitable<void> startup_min_order_fetch(Engine engine, StartupMinOrderRecord record);

// Takes the records of every tab under one engine lock and starts one start-up fetch per tab, all
// at once, on the executor's context.
void spawn_startup_min_order_fetches(const boost::asio::any_io_executor& executor, const Engine& engine);

}  // namespace tolvek
