/*
 * Finds a tab's trade settings by linear search and builds the shared AppState, moving the parts
 * handed in by the caller into it; the form without arguments does the same with default-built
 * parts.
 */
#include "app_state.hpp"

#include <utility>

namespace tolvek {

const TabTradeConfig* find_trade_config(const std::vector<TabTradeConfig>& configs, std::uint64_t tab_id) noexcept {
    for (const TabTradeConfig& entry : configs)
        if (entry.tab_id == tab_id) return &entry;
    return nullptr;
}

TabTradeConfig* find_trade_config(std::vector<TabTradeConfig>& configs, std::uint64_t tab_id) noexcept {
    // The cast is sound because the vector passed in is not const. The pointer holds only until
    // the vector reallocates or its entries are moved or erased.
    return const_cast<TabTradeConfig*>(find_trade_config(std::as_const(configs), tab_id));
}

AppStateHandle make_app_state(AppStateParts parts) {
    auto state = std::make_shared<AppState>();
    state->engine = std::move(parts.engine);
    *state->trade_configs.lock() = std::move(parts.trade_configs);
    state->http_client = std::move(parts.http_client);
    state->edge_monitor_settings = std::make_shared<Shared<EdgeMonitorConfig>>(std::move(parts.edge_monitor));
    state->asset_notify_settings = std::make_shared<Shared<AssetNotifyConfig>>(std::move(parts.asset_notify));
    state->fr_history_db = std::move(parts.fr_history_db);
    state->started_at = parts.started_at;
    return state;
}

AppStateHandle make_app_state() {
    AppStateParts parts;
    return make_app_state(std::move(parts));
}

}  // namespace tolvek
