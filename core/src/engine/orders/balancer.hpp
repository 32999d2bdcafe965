// The balancer: brings the two legs of a tab back to the same size after they drifted apart (one
// leg filled and the other not, a partial fill, a leg closed by hand). run_balancer decides on the
// live holdings in the engine state and starts at most one one-shot order job: the execution on
// side B (with side A as its fallback) or the close-out of side A. The jobs write the final status,
// clear the tab's is_placing and record a pending balancer trade.
#pragma once

#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

class TradeDb;

// A size below this is no holding; two sizes closer than this are equal.
inline constexpr double kBalancerSizeTolerance = 1e-12;
// The smallest order value (book price times quantity) the balancer sends.
inline constexpr double kBalancerMinOrderValue = 1.0;

// The decision's view of one leg.
struct LegHolding {
    double size = 0.0;
    std::string side;                     // "long", "short" or empty
    std::string margin_mode = "crossed";  // of a perpetual position; "crossed" otherwise
};

// One balancer order on side B, with its fallback on side A.
struct BalancerExecutionJob {
    std::string grvt_session_b;
    std::string product_type_b;
    AccountCredentials account_b;
    std::string symbol_b;
    std::string margin_mode_b = "crossed";
    std::string side_a;  // side of A's holding when decided
    std::string grvt_session_a;
    std::string product_type_a;
    AccountCredentials account_a;
    std::string symbol_a;
    std::string tab_name;
    std::string exchange_a;  // exchange id text of A's account
    EngineStateHandle engine;
    double qty = 0.0;  // already rounded by the decision
    double size_b = 0.0;
    double size_a = 0.0;
    std::uint64_t tab_id = 0;
    std::shared_ptr<TradeDb> trade_db;  // null: nothing recorded
    bool is_reduce = false;             // the B order shrinks B
    bool is_buy = false;                // the B order buys
    std::optional<ExchangeType> exchange_type_b;
    std::optional<ExchangeType> exchange_type_a;
};

// One reduce-only order on side A.
struct BalancerCloseAJob {
    std::string grvt_session_a;
    std::string product_type_a;
    AccountCredentials account_a;
    std::string symbol_a;
    std::string exchange_a;  // exchange id text of A's account, empty when unknown
    std::string tab_name;
    std::string symbol_b;        // for the trade record only
    std::string product_type_b;  // for the trade record only
    EngineStateHandle engine;
    double qty = 0.0;  // rounded to A's step, above 0
    std::uint64_t tab_id = 0;
    std::shared_ptr<TradeDb> trade_db;
    bool is_buy = false;  // buy on A (A is short)
    std::optional<ExchangeType> exchange_type_a;
    std::optional<ExchangeType> exchange_type_b;  // for the trade record only
};

// The holding of one side of a tab, from a state the caller has locked: the first position of the
// side's account with the tab's symbol (perpetual leg), or the equity of the token's balance
// (spot leg, "SPOT"; side A ignores an amount below the larger of the tab's minimum quantities).
LegHolding balancer_leg_holding(const EngineState& state, const TabState& tab, bool side_a);

// The decision for one tab; call it without the engine lock. Writes the outcome into the tab's
// status and starts at most one order job, then returns without waiting for it.
void run_balancer(const Engine& engine, std::uint64_t tab_id);

// Start the jobs on threads of their own. The spawners fill in from the tab what the job needs of
// it; a job whose thread cannot start leaves the tab not placing, with the failure status.
void spawn_balancer_execution(const Engine& engine, BalancerExecutionJob job);
// Rounds the quantity to A's step and applies the spot minimum value test first.
void spawn_balancer_close_a(const Engine& engine, BalancerCloseAJob job);

// The jobs' bodies: at most two orders (B, then A when B failed) / one order on A, the final
// status with is_placing cleared, then the trade record.
boost::asio::awaitable<void> balancer_execution(BalancerExecutionJob job);
boost::asio::awaitable<void> balancer_close_a(BalancerCloseAJob job);

// The thread bodies: run the job on a single-threaded context of the calling thread.
void run_balancer_execution(BalancerExecutionJob job);
void run_balancer_close_a(BalancerCloseAJob job);

// The order type configured for a venue and product ("market" without an entry); reads the
// configuration file afresh.
std::string configured_order_type(ExchangeType exchange, std::string_view product_type);

}  // namespace tolvek
