// The per-side checks of the pair order pipeline: the venue restriction checks over the tables the
// delisting and restriction watch keeps, the margin balance check and the spot-sell cap, plus the
// sizing helpers (depth walk, adaptive number text). Each check reads one side of a tab in the
// engine state, whose lock the caller holds, and gives nothing (pass) or the abort text. A side
// whose account is unknown passes every restriction check.
#pragma once

#include "delisting/registry.hpp"
#include "exchange/market_types.hpp"
#include "state/engine_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// Direction of a pair order: edge 1 buys A and sells B, edge 2 the reverse.
enum class OrderDirection { a_long_b_short, a_short_b_long };

// One side as the checks see it. The views must outlive the call.
struct CheckedSide {
    std::string_view label;  // "A" or "B"
    const std::string& account_id;
    std::string_view symbol;
    std::string_view product_type;
    bool is_spot() const noexcept { return product_type == "SPOT"; }
};

// The account of the side, or null.
const AccountCredentials* side_account(const EngineState& state, const std::string& account_id);
// The account's exchange id, empty when the account is unknown.
std::string_view side_exchange_id(const EngineState& state, const std::string& account_id);

// The Binance USD-M account ids: "binance", "binance_perp" and "binance_pm" (exact).
bool is_binance_usdm_id(std::string_view id) noexcept;
// The KuCoin perpetual account ids: "kucoin_perp" and "kucoin" (exact).
bool is_kucoin_id(std::string_view id) noexcept;

// "0" Init, "2" BeingSettled, "3" Settled, "4" Paused, "5" Closed, "6" CancelOnly, else "Unknown".
std::string_view kucoin_status_name(std::string_view code) noexcept;

std::optional<std::string> check_oi_cap(const EngineState& state, const CheckedSide& side);
std::optional<std::string> check_prelaunch(const EngineState& state, const CheckedSide& side);
std::optional<std::string> check_percent_price(const EngineState& state, const CheckedSide& side);
std::optional<std::string> check_price_limit(const EngineState& state, const CheckedSide& side);
// "SETTLING" always blocks; any other listed status blocks unless the order is closing.
std::optional<std::string> check_binance_status(const EngineState& state, const CheckedSide& side, bool is_closing);
// A listed positionControlSide equal to the order side ("LONG" for a buy, "SHORT" for a sell)
// blocks; any other value is logged as a warning and blocks too. A reduce-only side never blocks.
std::optional<std::string> check_position_risk_control(const EngineState& state, const CheckedSide& side, bool buys,
                                                       bool reduce_only);
// "limit_open" blocks unless closing; any other listed status always blocks.
std::optional<std::string> check_bitget_status(const EngineState& state, const CheckedSide& side, bool is_closing);
// Code "6" (CancelOnly) blocks unless closing; any other listed code always blocks.
std::optional<std::string> check_kucoin_status(const EngineState& state, const CheckedSide& side, bool is_closing);
// The side's pending delisting under one source row. A spot side of a Bybit account counts as
// "bybit_spot" and of a Bitget or Bitget UTA account as "bitget_uta_spot" (no account carries
// those ids, so the spot rows would otherwise never apply).
std::optional<std::string> check_delisting_schedule(const EngineState& state, const CheckedSide& side,
                                                    const DelistingSource& source);
std::optional<std::string> check_hyperliquid_delisted(const EngineState& state, const CheckedSide& side);

// The margin check of a non-spot side that adds to its position: available of the first
// USDT/USDC/UNIFIED balance against quantity x price.
std::optional<std::string> check_margin_balance(const EngineState& state, const CheckedSide& side, double quantity,
                                                double price);

struct SpotCap {
    double quantity = 0.0;
    std::optional<std::string> text;  // the capping note, or the refusal when quantity is 0
};
// A spot side that sells is capped to its base balance (venue rule, also "<BASE>_SPOT"); any other
// side keeps the quantity.
SpotCap cap_spot_sell_to_balance(const EngineState& state, const CheckedSide& side, bool buys, double quantity);

// The first balance whose currency, upper-cased, is the venue's base token of the symbol
// upper-cased or that followed by "_SPOT"; null when none or the account has no venue.
const BalanceEntry* venue_base_balance(const EngineState& state, const std::string& account_id,
                                       std::string_view symbol);
// The first balance whose currency, upper-cased, is symbol_base_asset of the symbol upper-cased.
const BalanceEntry* generic_base_balance(const EngineState& state, const std::string& account_id,
                                         std::string_view symbol);
// The first position of the account with exactly this symbol.
const PositionEntry* side_position(const EngineState& state, const std::string& account_id, std::string_view symbol);

// The average price of walking the levels for q (a rest beyond the last level at its price);
// the fallback for no levels, q <= 0 or a mean that is not above 0.
double vwap_for_qty(const std::vector<BookLevel>& levels, double fallback, double q);
// The edge in percent at quantity q, walking the depth of a KuCoin side and using the top of book
// of any other; 0 when B's price is not above 0.
double depth_edge_at_qty(OrderDirection direction, const LegBook& book_a, const LegBook& book_b, bool a_kucoin,
                         bool b_kucoin, double q);
// 2 decimals from 1000 up, 4 from 1, 6 from 0.01, else 8.
std::string format_adaptive(double x);
// The account when present, else an empty one.
AccountCredentials account_or_default(const EngineState& state, const std::string& account_id);

}  // namespace tolvek
