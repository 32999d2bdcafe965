// Applies the portfolio-margin user-data stream's account events to the engine state: wallet and
// cross-wallet parts and positions from "ACCOUNT_UPDATE", cross-margin parts from
// "outboundAccountPosition". Each handler takes the engine lock itself, for its whole update;
// callers must not hold it.
#pragma once

#include "base/shared.hpp"
#include "state/engine_state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// The coin that margins a COIN-M symbol: the non-empty text before its "USD_" ("BTCUSD_PERP" ->
// "BTC"); none for a USD-M symbol ("BTCUSDT", "ETHUSDC").
std::optional<std::string> binance_pm_margin_coin(std::string_view symbol);

// One "ACCOUNT_UPDATE" event: `fs` "UM" or "CM" picks the book (anything else falls back to UM
// with a warning); balances `a.B` and positions `a.P` are applied, the book's unrealised PnL is
// recomputed from the whole position list, and the stream flags are set.
void apply_binance_pm_account_update(Shared<EngineState>& state, const std::string& account_id,
                                     const nlohmann::json& event);

// One "outboundAccountPosition" event: cross-margin total (free + locked) and free part per asset.
void apply_binance_pm_balance_update(Shared<EngineState>& state, const std::string& account_id,
                                     const nlohmann::json& event);

}  // namespace tolvek
