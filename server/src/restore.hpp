// Applying the configuration file to the engine at start-up: the file's tabs replace the engine's
// tab list (each with the id the file keeps for it and its automation switches) and the settings
// are copied into the engine state.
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

// The id of each of the file's tabs, in file order: the one it keeps, or for a tab without one (a
// file written before ids were kept, or an id repeated in the file) the next id above the
// file's `last_tab_id` and every id it holds. A file without ids is numbered 1, 2, 3 ...
std::vector<std::uint64_t> restored_tab_ids(const AppConfig& config);

// Under the engine lock (taken twice, released after each): when the file holds tabs, they
// replace the engine's tabs with the ids of restored_tab_ids; when it holds none, an engine tab
// whose id is not above the file's `last_tab_id` takes the next one above it. The next tab id
// is one above the largest of `last_tab_id` and every tab's id. Then the webhooks, the
// restore switch and the trade defaults are copied; then the KuCoin depth count (clamped to
// 1..50), the single-side abort count, the delisting block switch and the display time zone
// ("Asia/Tokyo" when blank). Gives the automation switches of the restored tabs, in tab order
// (empty when the file holds no tab).
std::vector<TabTradeConfig> apply_config_to_engine(Shared<EngineState>& engine, const AppConfig& config);

}  // namespace tolvek
