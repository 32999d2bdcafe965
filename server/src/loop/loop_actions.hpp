// What the tab loop decides and how it carries it out. The decisions are made in one hold of the
// engine lock, from a copy of trade_configs, and touch neither the network nor the database; the
// actions run afterwards, each taking the locks it needs itself. An action ends in one of the
// engine operations (the pair order pipeline, the balancer, the health check, the Hyperliquid
// margin top-up, the Discord notice), reached through LoopCalls so that tests can record them.
#pragma once

#include "app_state.hpp"
#include "base/log.hpp"
#include "engine/orders/pretrade_checks.hpp"
#include "loop/loop_lookups.hpp"
#include "state/engine_state.hpp"
#include "state/position_index.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvek {

// The automatic balancer runs from this long after a tab's last trade ...
inline constexpr std::uint64_t kBalancerWindowStartMs = 30'000;
// ... and is blocked from this long after it.
inline constexpr std::uint64_t kBalancerWindowEndMs = 60'000;
// An open circuit breaker gets one health check per this period, counted from the previous start.
inline constexpr std::uint64_t kHealthCheckPeriodMs = 30'000;
// A margin top-up smaller than this (USD) reduces the position instead.
inline constexpr double kMinIsolatedMarginUsd = 0.1;
// Quantities below this count as zero.
inline constexpr double kQtyEpsilon = 1e-12;

inline constexpr std::string_view kLiquidationNotePrefix = "⚠ 清算回避:";

namespace loop_action {

struct PlaceOrder {
    std::uint64_t tab_id = 0;
    double max_pos_value = 0.0;
    double delta_limit_multiplier = 0.0;
    OrderDirection direction = OrderDirection::a_long_b_short;
    bool close_only = false;
    bool is_auto = true;
    bool is_liquidation_avoidance = false;
    bool operator==(const PlaceOrder&) const = default;
};

struct RunBalancer {
    std::uint64_t tab_id = 0;
    bool operator==(const RunBalancer&) const = default;
};

struct BalancerBlocked {
    std::string text;
    std::uint64_t tab_id = 0;
    bool operator==(const BalancerBlocked&) const = default;
};

struct HealthCheck {
    std::string exchange_id;
    bool operator==(const HealthCheck&) const = default;
};

struct SetStatus {
    std::string text;
    std::uint64_t tab_id = 0;
    bool operator==(const SetStatus&) const = default;
};

struct AddIsolatedMargin {
    std::string account_id;
    std::string coin;
    std::uint64_t tab_id = 0;
    double amount_usd = 0.0;
    bool is_long = false;
    bool operator==(const AddIsolatedMargin&) const = default;
};

}  // namespace loop_action

using LoopAction = std::variant<loop_action::PlaceOrder, loop_action::RunBalancer, loop_action::BalancerBlocked,
                                loop_action::HealthCheck, loop_action::SetStatus, loop_action::AddIsolatedMargin>;

// The actions of one pass in the order decided, and the log lines to write once the lock is gone.
struct LoopDecisions {
    std::vector<LoopAction> actions;
    std::vector<log::Deferred> lines;
};

// The "balancer blocked" notice of a tab.
std::string balancer_blocked_text(std::string_view tab_name);

// True only for an account of the engine on "hyperliquid" whose coin (the symbol) the engine's
// Hyperliquid asset flags mark as only-isolated.
bool is_hyperliquid_only_isolated(const EngineState& state, const std::string& account_id, std::string_view symbol);

// The tab's two sides as a pass found them in the state: their account facts and positions.
struct TabSides {
    AccountFacts a;
    AccountFacts b;
    SidePositions positions;
};

// The sides of a tab looked up now, without anything remembered.
TabSides tab_sides(const EngineState& state, const PositionIndex& index, const TabState& tab);

// Steps 5 to 12 of one tab, then liquidation avoidance: at most one decision (a liquidation
// reduction is two actions, its status and its order). `sides` are the tab's sides in `state`.
// Engine lock held by the caller.
void decide_tab(const EngineState& state, const TabSides& sides, const TabState& tab, const TabTradeConfig& config,
                std::uint64_t now, LoopDecisions& out);

// Liquidation avoidance of one tab: side A first, side B only when A needs nothing. Gives whether
// it decided anything. `positions` are the tab's two positions in state.positions. Engine lock held
// by the caller.
bool decide_liquidation_avoidance(const EngineState& state, const SidePositions& positions, const TabState& tab,
                                  const TabTradeConfig& config, LoopDecisions& out);

// A HealthCheck for every open breaker never checked or last checked at least 30 s before now
// (a check stamped after now counts as just started).
void decide_health_checks(const EngineState& state, std::uint64_t now, LoopDecisions& out);

// Every entry of the configuration copy, in order, whose tab exists; then the health checks.
LoopDecisions decide_loop_actions(const EngineState& state, const std::vector<TabTradeConfig>& configs,
                                  std::uint64_t now);
// The same through the loop's look-ups, kept from one pass to the next: the same decisions, found
// with fewer look-ups per tab.
LoopDecisions decide_loop_actions(const EngineState& state, const std::vector<TabTradeConfig>& configs,
                                  std::uint64_t now, LoopLookups& lookups);

// The operations the actions end in.
struct LoopCalls {
    std::function<void(const Engine&, std::uint64_t tab_id, OrderDirection, double max_pos_value, bool close_only,
                       bool is_auto, double delta_limit_multiplier, bool is_liquidation_avoidance)>
        place_pair_order;
    std::function<void(const Engine&, std::uint64_t tab_id)> run_balancer;
    std::function<void(std::string exchange_id, EngineStateHandle)> run_health_check;
    std::function<void(const Engine&, std::uint64_t tab_id, std::string coin, std::string private_key, double amount,
                       bool is_long)>
        add_isolated_margin;
    std::function<void(std::string webhook_url, std::string text)> send_blocked_notice;
};

// The engine operations themselves.
LoopCalls engine_loop_calls();

// Carries out one action with no lock held on entry. An action whose tab is gone changes no tab.
void execute_loop_action(const Engine& engine, const LoopAction& action, const LoopCalls& calls);

// Posts the notice to the webhook with a new HTTP client; a failure is logged at WARN. No retry.
boost::asio::awaitable<void> send_balancer_blocked_notice(std::string webhook_url, std::string text);
// Runs that on a one-shot thread of its own and returns at once.
void start_balancer_blocked_notice(std::string webhook_url, std::string text);

}  // namespace tolvek
