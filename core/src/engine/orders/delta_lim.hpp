// The DeltaLim leg-size check: whether the quantities held on a tab's two sides have drifted apart
// by more than the tab's multiplier allows, counted in coin quantities of its larger order size.
// One pure function serves the pair order pipeline, the tab loop, the state snapshot and the
// hand-started balancer, all with the same inputs (tab_delta_limit_reason), so the reason a page
// shows is the reason that stops orders in the same state.
#pragma once

#include "exchange/query_types.hpp"
#include "state/engine_state.hpp"
#include "state/position_index.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

using PositionsByAccount = std::map<std::string, std::vector<PositionEntry>>;
using BalancesByAccount = std::map<std::string, std::vector<BalanceEntry>>;

// The base asset of a symbol without knowing its venue: the text before the first "_", else the
// symbol without a trailing "USDT", "USDC" or "JPY" (first match), else the symbol; case kept.
std::string symbol_base_asset(std::string_view symbol);

// The held quantity of one side: for a "SPOT" side the equity of the first balance whose currency
// equals the symbol's base asset ignoring ASCII case, else the size of the first position whose
// symbol equals the side's symbol exactly; 0 when the account has no list or no match.
double delta_limit_held_qty(const PositionsByAccount& positions, const BalancesByAccount& balances,
                            const std::string& account_id, std::string_view symbol, std::string_view product_type);
// The same with the side's position already found (what the scan above finds first, or null).
double delta_limit_held_qty(const PositionEntry* position, const BalancesByAccount& balances,
                            const std::string& account_id, std::string_view symbol, std::string_view product_type);

// None when the multiplier is not above 0, when the allowance (multiplier x the larger order size
// divided by the price, divided by `rate` first when `convert` and the rate is above 0) is not above
// 0, or when |held A - held B| does not exceed it; else
// "許容ズレ幅超過: |{A} - {B}| = {diff} > {allowance}", four decimals each. Reads only.
std::optional<std::string> price_deviation_reason(const TabState& tab, const PositionsByAccount& positions,
                                                  const BalancesByAccount& balances, double multiplier, double price,
                                                  bool convert, double rate);
// The same with the two sides' positions already found.
std::optional<std::string> price_deviation_reason(const TabState& tab, const SidePositions& positions,
                                                  const BalancesByAccount& balances, double multiplier, double price,
                                                  bool convert, double rate);

// The check with the inputs every caller uses: side A's book mid ((best bid + best ask) x 0.5) as
// it is (every stream writes USD-terms prices into the book, bitbank's and BitoPro's included) and
// the state's positions and balances. `multiplier` is the tab's trade_configs value; a tab without
// an entry there is passed 0 (no check). Engine lock held by the caller.
std::optional<std::string> tab_delta_limit_reason(const EngineState& state, const TabState& tab, double multiplier);
// The same with the tab's two positions already found in state.positions (side_positions), for a
// caller that checks every tab in one hold of the lock.
std::optional<std::string> tab_delta_limit_reason(const EngineState& state, const SidePositions& positions,
                                                  const TabState& tab, double multiplier);

}  // namespace tolvek
