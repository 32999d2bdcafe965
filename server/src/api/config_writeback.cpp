/*
 * Builds the configuration file's next content from the live state and saves it. persist_config
 * reads the current file, takes the locks, and lets build_written_config combine the engine state,
 * trade configs and monitor settings with the sections kept from that file; written_tab converts
 * one tab for it. The locks on the live state are gone again before the file is written. The
 * locking order is write-back lock, engine, trade_configs, then the monitors' settings.
 */
#include "api/config_writeback.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <optional>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::api";

TabConfig written_tab(const TabState& tab, const TabTradeConfig* entry) {
    TabConfig out;
    out.name = tab.token;
    out.token = tab.token;
    out.account_id_a = tab.account_id_a;
    out.account_id_b = tab.account_id_b;
    out.symbol_a = tab.symbol_a;
    out.symbol_b = tab.symbol_b;
    out.product_type_a = tab.product_type_a;
    out.product_type_b = tab.product_type_b;
    out.size1 = plain_decimal(tab.size1);
    out.size2 = plain_decimal(tab.size2);
    out.threshold1 = plain_decimal(tab.threshold1);
    out.threshold2 = plain_decimal(tab.threshold2);
    // Without an entry these three keep the defaults of TabConfig; nothing is filled in from
    // trade_defaults.
    if (entry != nullptr) {
        out.max_position_value = plain_decimal(entry->max_pos_value);
        out.delta_limit_multiplier = plain_decimal(entry->delta_limit_multiplier);
        out.auto_balancer_enabled = entry->auto_balancer_enabled;
    }
    out.auto_trade1_enabled = tab.auto_trade1_enabled;
    out.auto_trade1_close_only = tab.auto_trade1_close_only;
    out.auto_trade2_enabled = tab.auto_trade2_enabled;
    out.auto_trade2_close_only = tab.auto_trade2_close_only;
    out.reverse_stop1_enabled = tab.reverse_stop1_enabled;
    out.reverse_stop1_threshold = plain_decimal(tab.reverse_stop1_threshold);
    out.reverse_stop2_enabled = tab.reverse_stop2_enabled;
    out.reverse_stop2_threshold = plain_decimal(tab.reverse_stop2_threshold);
    out.page = tab.page;
    out.exchange_type_a = tab.exchange_type_a;
    out.exchange_type_b = tab.exchange_type_b;
    out.memo = tab.memo;
    out.id = tab.id;
    return out;
}

}  // namespace

AppConfig build_written_config(const EngineState& engine, const std::vector<TabTradeConfig>& trade_configs,
                               const AppConfig& file, EdgeMonitorConfig edge_monitor, AssetNotifyConfig asset_notify) {
    AppConfig out;
    out.tabs.reserve(engine.tabs.size());
    for (const TabState& tab : engine.tabs)
        out.tabs.push_back(written_tab(tab, find_trade_config(trade_configs, tab.id)));
    out.webhook_url = engine.webhook_url;
    out.error_webhook_url = engine.error_webhook_url;
    out.restore_auto_on_restart = engine.restore_auto_on_restart;
    out.trade_defaults = engine.trade_defaults;
    out.block_announced_delisting = engine.block_announced_delisting;
    out.display_timezone = engine.display_timezone;
    out.kucoin_depth_display_count = engine.kucoin_depth_display_count;
    out.single_side_abort_count = engine.single_side_abort_count;
    out.edge_monitor = std::move(edge_monitor);
    out.asset_notify = std::move(asset_notify);
    out.fr_history = file.fr_history;
    out.order_settings = file.order_settings;
    out.pnl_calc_mode = file.pnl_calc_mode;
    // Every id handed out so far, deleted tabs included, so that the next start hands out new ones.
    out.last_tab_id = std::max(file.last_tab_id, engine.next_tab_id > 0 ? engine.next_tab_id - 1 : 0);
    // A tab id can still lie above both. With 7 in the file, next_tab_id 10 and a tab of id 12,
    // the line above gives max(7, 9) = 9 and this loop raises it to 12.
    for (const TabState& tab : engine.tabs) out.last_tab_id = std::max(out.last_tab_id, tab.id);
    return out;
}

std::expected<void, std::string> persist_config(AppState& state) {
    // Held from the read to the save: if another write-back saved in between, this one would put
    // back the older sections it had read.
    std::lock_guard write_back(state.config_write_lock);
    // Read before the engine lock: no file operation ever waits inside it.
    const AppConfig file = load_config();
    AppConfig next;
    {
        // The guard sits in an optional so that it can be released by hand. The engine lock then
        // ends before the trade_configs guard, which goes at the end of the block; without reset()
        // the reverse order of destruction would free the engine last.
        std::optional<Shared<EngineState>::Guard> engine(state.engine.state->lock());
        auto trade_configs = state.trade_configs.lock();
        EdgeMonitorConfig edge_monitor = *state.edge_monitor_settings->lock();
        AssetNotifyConfig asset_notify = *state.asset_notify_settings->lock();
        next = build_written_config(**engine, *trade_configs, file, std::move(edge_monitor), std::move(asset_notify));
        engine.reset();
    }
    auto saved = save_config(next);
    if (!saved) log::error(kTarget, "Configuration write-back failed: {}", saved.error());
    return saved;
}

}  // namespace tolvek
