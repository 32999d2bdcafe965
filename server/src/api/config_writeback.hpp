// Writing the running settings back to the configuration file. Nothing keeps the configuration in
// memory as one object: the tabs and settings live in the engine state, in trade_configs and in the
// monitors' settings, and every change that belongs in the file rewrites it from them.
#pragma once

#include "app_state.hpp"
#include "config/app_config.hpp"

#include <expected>
#include <string>

namespace tolvek {

// The file's next content: the engine's tabs in list order (each with its id and its trade_configs
// entry, or empty limits and the balancer off without one), the engine's settings, copies of the
// edge-monitor and asset-notification settings, `fr_history`, `order_settings` and `pnl_calc_mode`
// kept from `file`, `last_tab_id` as the largest of the file's, the engine's last handed-out id and
// every tab's id, and the older flat keys as empty texts. Call with the engine lock and trade_configs held.
AppConfig build_written_config(const EngineState& engine, const std::vector<TabTradeConfig>& trade_configs,
                               const AppConfig& file, EdgeMonitorConfig edge_monitor, AssetNotifyConfig asset_notify);

// Rewrites tolvek_config.json from the live state. Under the write-back lock it reads the file
// (so that the sections it does not own survive), then takes the engine lock and trade_configs to
// build the new content, releases them, and saves. Concurrent write-backs take turns, so the last
// one leaves a complete file of the state it saw. A failed save is logged at error level with its
// reason and returned; the live state is never changed. Call with no lock held.
std::expected<void, std::string> persist_config(AppState& state);

}  // namespace tolvek
