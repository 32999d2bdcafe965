// Applying the configuration file to the engine at start-up: the file's tabs replace the engine's
// tab list (numbered 1, 2, 3 ... in file order, each with its automation switches) and the
// settings are copied into the engine state.
#pragma once

#include "app_state.hpp"
#include "config/app_config.hpp"
#include "config/tab_config.hpp"
#include "state/engine_state.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tolvek {

inline constexpr double kRestoredOrderSize = 0.01;
inline constexpr double kRestoredThreshold = 0.02;

// The product type of one side: the tab's own when the venue of the side's account offers it,
// else the venue's first, else "USDT-FUTURES".
std::string restored_product_type(const EngineState& state, const std::string& account_id, const std::string& wanted);

// One tab of the file as the engine's tab with the id, and its automation switches. The switches
// are copied only when restore_auto is true.
TabState restore_tab(const EngineState& state, const TabConfig& tab, std::uint64_t id, bool restore_auto);
TabTradeConfig restore_trade_config(const TabConfig& tab, std::uint64_t id, bool restore_auto);

// Under the engine lock (taken twice, released after each): when the file holds tabs, they
// replace the engine's tabs and the next tab id becomes their count + 1; the webhooks, the
// restore switch and the trade defaults are copied; then the KuCoin depth count (clamped to
// 1..50), the single-side abort count, the delisting block switch and the display time zone
// ("Asia/Tokyo" when blank). Gives the automation switches of the restored tabs, in tab order
// (empty when the file holds no tab).
std::vector<TabTradeConfig> apply_config_to_engine(Shared<EngineState>& engine, const AppConfig& config);

}  // namespace tolvek
