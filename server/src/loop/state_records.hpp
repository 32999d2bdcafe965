// The records of the state snapshot that every trading page shows, and their JSON text. The same
// text is the state broadcast of the tab loop, the answer of GET /api/state and every message of
// the /ws/state feed; key names, value types and key order are the pages' contract.
#pragma once

#include "exchange/market_types.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

// One leg's market snapshot: the leg's LegBook without its index price; open_interest_qty is
// derived when the leg holds none of its own.
struct BookDto {
    double best_bid_price = 0.0;
    double best_bid_size = 0.0;
    double best_ask_price = 0.0;
    double best_ask_size = 0.0;
    std::vector<BookLevel> depth_bids;  // best first, each written as [price, size]
    std::vector<BookLevel> depth_asks;
    std::uint64_t updated_ms = 0;
    double open_interest_usdt = 0.0;
    double open_interest_qty = 0.0;
    std::uint64_t oi_updated_ms = 0;
    bool oi_from_ws = false;
    double mark_price = 0.0;
    bool mark_price_from_ws = false;

    bool operator==(const BookDto&) const = default;
};

// One leg's funding, as the leg's FundingInfo holds it.
struct FundingDto {
    double rate = 0.0;
    std::uint64_t next_settlement_ms = 0;
    std::uint64_t interval_hours = 0;
    double cap_upper = 0.0;
    double cap_lower = 0.0;
    bool from_ws = false;

    bool operator==(const FundingDto&) const = default;
};

struct StatusEntryDto {
    std::uint64_t ms = 0;
    std::string text;

    bool operator==(const StatusEntryDto&) const = default;
};

// One tab. Direction 1 buys A and sells B, direction 2 the reverse; edges and thresholds in percent.
struct TabDto {
    std::uint64_t id = 0;
    std::string name;
    std::string account_id_a;
    std::string account_id_b;
    std::string symbol_a;
    std::string symbol_b;
    std::string status;
    std::uint64_t status_updated_ms = 0;
    bool is_placing = false;
    BookDto book_a;
    BookDto book_b;
    FundingDto funding_a;
    FundingDto funding_b;
    double order_size1 = 0.0;
    double order_size2 = 0.0;
    bool auto_trade1_enabled = false;
    double auto_trade1_threshold = 0.0;
    bool auto_trade1_close_only = false;
    bool auto_trade2_enabled = false;
    double auto_trade2_threshold = 0.0;
    bool auto_trade2_close_only = false;
    bool reverse_stop1_enabled = false;
    double reverse_stop1_threshold = 0.0;
    bool reverse_stop2_enabled = false;
    double reverse_stop2_threshold = 0.0;
    bool auto_balancer_enabled = false;
    std::uint64_t last_trade_ms = 0;
    double max_pos_value = 0.0;
    std::string data_stale_reason;
    std::string delta_limit_reason;
    double delta_limit_multiplier = 0.0;
    double oi_a = 0.0;
    double oi_b = 0.0;
    double oi_qty_a = 0.0;
    double oi_qty_b = 0.0;
    std::string product_type_a;
    std::string product_type_b;
    double min_order_qty_a = 0.0;
    double min_order_qty_b = 0.0;
    double min_notional_a = 0.0;
    double min_notional_b = 0.0;
    std::optional<double> effective_min_notional_a_usdt;  // key left out when absent
    std::optional<double> effective_min_notional_b_usdt;
    double qty_step_a = 0.0;
    double qty_step_b = 0.0;
    std::vector<StatusEntryDto> status_history;  // oldest first
    bool symbol_a_valid = false;
    bool symbol_b_valid = false;
    bool symbol_a_unreachable = false;  // the side's rules check could not reach its venue
    bool symbol_b_unreachable = false;
    std::string page;
    std::string exchange_type_a;
    std::string exchange_type_b;
    std::string memo;
    std::string oi_cap_reason;
    std::string prelaunch_reason;
    std::string percent_price_reason;
    std::string price_limit_reason;
    std::string binance_symbol_status_reason;
    std::string bitget_symbol_status_reason;
    std::string kucoin_symbol_status_reason;
    std::optional<double> edge1_eff;  // written as null when absent
    std::optional<double> edge2_eff;
    std::optional<double> edge_mark;

    bool operator==(const TabDto&) const = default;
};

struct BalanceDto {
    std::string currency;
    double equity = 0.0;
    double available = 0.0;
    double unrealized_pnl = 0.0;

    bool operator==(const BalanceDto&) const = default;
};

struct PositionDto {
    std::string symbol;
    std::string side;
    double size = 0.0;
    double entry_price = 0.0;
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;
    double leverage = 0.0;
    double liquidation_price = 0.0;

    bool operator==(const PositionDto&) const = default;
};

// The fetch error's time stands and falls with its text.
struct AccountFetchErrorDto {
    std::string text;
    std::uint64_t ms = 0;

    bool operator==(const AccountFetchErrorDto&) const = default;
};

struct AccountBalancesDto {
    std::string account_id;
    std::string label;
    std::string exchange;
    std::vector<BalanceDto> balances;
    std::vector<PositionDto> positions;
    bool bal_from_ws = false;
    bool pos_from_ws = false;
    std::map<std::string, double> symbol_leverages;   // key left out when empty
    std::optional<AccountFetchErrorDto> fetch_error;  // fetch_error and fetch_error_ms left out when absent

    bool operator==(const AccountBalancesDto&) const = default;
};

struct CircuitBreakerDto {
    std::string exchange;
    bool is_open = false;
    std::uint64_t opened_at_ms = 0;
    std::uint64_t failure_count = 0;

    bool operator==(const CircuitBreakerDto&) const = default;
};

// The whole snapshot: a copy that holds no reference into the engine state.
struct FullStateDto {
    std::vector<TabDto> tabs;
    std::vector<AccountBalancesDto> accounts;
    // No webhook address: one lets whoever holds it post to the channel, and the snapshot goes to
    // every page and feed; the settings routes show them to the settings pages.
    bool restore_auto_on_restart = false;
    std::uint32_t kucoin_depth_display_count = 0;
    std::vector<CircuitBreakerDto> circuit_breakers;
    double usdjpy_rate = 0.0;
    std::uint64_t usdjpy_updated_ms = 0;
    double usdtwd_rate = 0.0;
    std::uint64_t usdtwd_updated_ms = 0;

    bool operator==(const FullStateDto&) const = default;
};

// The compact JSON text of the snapshot, keys in declared order. Numbers that are not finite are
// written as null, as are absent edges; the optional minimum values, an empty leverage map and an
// absent fetch error leave their keys out.
std::string full_state_to_json(const FullStateDto& state);

}  // namespace tolvek
