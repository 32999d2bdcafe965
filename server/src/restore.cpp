/*
 * Turns the saved configuration into live engine state. apply_config_to_engine first settles the
 * tab ids, then builds a TabState and a TabTradeConfig for each saved tab, puts the tabs into the
 * engine and copies the general settings, handing the trade configs back to its caller. Number
 * texts that do not parse fall back to defaults instead of failing the restore. The accounts must
 * be in the engine's credentials beforehand, because product types and missing exchange names are
 * looked up there.
 */
#include "restore.hpp"

#include "base/helpers.hpp"
#include "base/text.hpp"
#include "exchange/product_types.hpp"

#include <algorithm>
#include <unordered_set>

namespace tolvek {

namespace {

// The whole text as a decimal number, no trimming; the fallback otherwise.
double number_or(const std::string& text, double fallback) {
    auto value = parse_f64_decimal(text);
    return value ? *value : fallback;
}

// An unknown account gives an empty name, which restored_product_type and restore_tab pass on
// without treating it as an error.
std::string account_exchange(const EngineState& state, const std::string& account_id) {
    auto it = state.credentials.accounts.find(account_id);
    return it == state.credentials.accounts.end() ? std::string() : it->second.exchange;
}

}  // namespace

// The saved type survives only if the account's exchange still offers it; otherwise the first
// offered type replaces it, or the fixed text when nothing is offered.
std::string restored_product_type(const EngineState& state, const std::string& account_id, const std::string& wanted) {
    const auto& offered = product_types(account_exchange(state, account_id));
    if (!wanted.empty())
        for (const auto& [type, label] : offered)
            if (type == wanted) return wanted;
    return offered.empty() ? std::string("USDT-FUTURES") : std::string(offered.front().first);
}

TabState restore_tab(const EngineState& state, const TabConfig& tab, std::uint64_t id, bool restore_auto) {
    TabState out;
    out.id = id;
    // The tab's name takes precedence over its saved token; "BTC" is used only when both are
    // empty.
    out.token = !tab.name.empty() ? tab.name : !tab.token.empty() ? tab.token : std::string("BTC");
    out.account_id_a = tab.account_id_a;
    out.account_id_b = tab.account_id_b;
    // An empty symbol does not overwrite the value TabState starts with.
    if (!tab.symbol_a.empty()) out.symbol_a = tab.symbol_a;
    if (!tab.symbol_b.empty()) out.symbol_b = tab.symbol_b;
    out.product_type_a = restored_product_type(state, tab.account_id_a, tab.product_type_a);
    out.product_type_b = restored_product_type(state, tab.account_id_b, tab.product_type_b);
    out.size1 = number_or(tab.size1, kRestoredOrderSize);
    out.size2 = number_or(tab.size2, kRestoredOrderSize);
    out.threshold1 = number_or(tab.threshold1, kRestoredThreshold);
    out.threshold2 = number_or(tab.threshold2, kRestoredThreshold);
    out.reverse_stop1_threshold = number_or(tab.reverse_stop1_threshold, 0.0);
    out.reverse_stop2_threshold = number_or(tab.reverse_stop2_threshold, 0.0);
    out.page = tab.page.empty() ? std::string("pro") : tab.page;
    // A saved exchange type wins even if the account now belongs to another exchange; the account
    // is asked only when none was saved.
    out.exchange_type_a =
        !tab.exchange_type_a.empty() ? tab.exchange_type_a : account_exchange(state, tab.account_id_a);
    out.exchange_type_b =
        !tab.exchange_type_b.empty() ? tab.exchange_type_b : account_exchange(state, tab.account_id_b);
    out.memo = tab.memo;
    // Without this flag the switches keep TabState's initial values, while sizes and thresholds
    // are restored either way.
    if (restore_auto) {
        out.auto_trade1_enabled = tab.auto_trade1_enabled;
        out.auto_trade1_close_only = tab.auto_trade1_close_only;
        out.auto_trade2_enabled = tab.auto_trade2_enabled;
        out.auto_trade2_close_only = tab.auto_trade2_close_only;
        out.reverse_stop1_enabled = tab.reverse_stop1_enabled;
        out.reverse_stop2_enabled = tab.reverse_stop2_enabled;
    }
    return out;
}

TabTradeConfig restore_trade_config(const TabConfig& tab, std::uint64_t id, bool restore_auto) {
    TabTradeConfig out;
    out.tab_id = id;
    out.max_pos_value = number_or(tab.max_position_value, 0.0);
    out.delta_limit_multiplier = number_or(tab.delta_limit_multiplier, 0.0);
    // These switches repeat those in restore_tab, so both functions must be given the same flag
    // and id for a tab's two records to agree. The balancer switch is carried only here.
    if (restore_auto) {
        out.auto_trade1_enabled = tab.auto_trade1_enabled;
        out.auto_trade1_close_only = tab.auto_trade1_close_only;
        out.auto_trade2_enabled = tab.auto_trade2_enabled;
        out.auto_trade2_close_only = tab.auto_trade2_close_only;
        out.reverse_stop1_enabled = tab.reverse_stop1_enabled;
        out.reverse_stop2_enabled = tab.reverse_stop2_enabled;
        out.auto_balancer_enabled = tab.auto_balancer_enabled;
    }
    return out;
}

std::vector<std::uint64_t> restored_tab_ids(const AppConfig& config) {
    std::vector<std::uint64_t> ids(config.tabs.size(), 0);
    std::unordered_set<std::uint64_t> taken;
    // Two passes, so that new ids lie above every saved one, including those further down the
    // list. Saved ids 5, 0, 5 with a last id of 7 become 5, 0, 0 and then 5, 8, 9. An id of 0
    // stands for "none yet".
    std::uint64_t last = config.last_tab_id;
    for (std::size_t i = 0; i < config.tabs.size(); ++i) {
        const std::uint64_t id = config.tabs[i].id;
        // A repeated id (a hand-edited file) stays with its first tab; the others get new ones.
        if (id != 0 && taken.insert(id).second) {
            ids[i] = id;
            last = std::max(last, id);
        }
    }
    for (std::uint64_t& id : ids)
        if (id == 0) id = ++last;
    return ids;
}

std::vector<TabTradeConfig> apply_config_to_engine(Shared<EngineState>& engine, const AppConfig& config) {
    // One entry per saved tab, in the same order and with the same ids as the engine's tabs; empty
    // when the configuration has no tabs.
    std::vector<TabTradeConfig> trade_configs;
    {
        auto state = engine.lock();
        const std::vector<std::uint64_t> ids = restored_tab_ids(config);
        std::uint64_t last = config.last_tab_id;
        for (std::uint64_t id : ids) last = std::max(last, id);
        if (!config.tabs.empty()) {
            const bool restore_auto = config.restore_auto_on_restart;
            std::vector<TabState> tabs;
            tabs.reserve(config.tabs.size());
            for (std::size_t i = 0; i < config.tabs.size(); ++i) {
                tabs.push_back(restore_tab(*state, config.tabs[i], ids[i], restore_auto));
                trade_configs.push_back(restore_trade_config(config.tabs[i], ids[i], restore_auto));
            }
            // Replaced in one move after all tabs are built, since restore_tab reads the same
            // locked state.
            state->tabs = std::move(tabs);
        } else {
            // The engine's own starting tab must not take an id that a deleted tab once had.
            for (TabState& tab : state->tabs)
                if (tab.id <= last) tab.id = ++last;
        }
        // Covers ids handed out by restored_tab_ids or just above, so the next new tab cannot
        // collide: tabs 5, 8 and 9 give a next id of 10.
        for (const TabState& tab : state->tabs) last = std::max(last, tab.id);
        state->next_tab_id = last + 1;
        state->webhook_url = config.webhook_url;
        state->error_webhook_url = config.error_webhook_url;
        state->restore_auto_on_restart = config.restore_auto_on_restart;
        state->trade_defaults = config.trade_defaults;
    }
    {
        // The lock is taken a second time, so the tabs and the settings below are applied in two
        // steps, not as one.
        auto state = engine.lock();
        // Keeps the count within 1 to 50: a saved 0 becomes 1 and 200 becomes 50.
        state->kucoin_depth_display_count = std::clamp<std::uint32_t>(config.kucoin_depth_display_count, 1, 50);
        state->single_side_abort_count = config.single_side_abort_count;
        state->block_announced_delisting = config.block_announced_delisting;
        // Trimming only decides whether the text is blank; a zone that is not blank is stored as
        // written.
        state->display_timezone =
            trim_unicode_space(config.display_timezone).empty() ? std::string("Asia/Tokyo") : config.display_timezone;
    }
    return trade_configs;
}

}  // namespace tolvek
