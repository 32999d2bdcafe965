#include "binance_pm/user_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "binance_common/account.hpp"
#include "binance_pm/account.hpp"
#include "json/accessors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::binance_pm";

std::string text_field(const nlohmann::json& object, std::string_view field) {
    if (!object.is_object()) return {};
    auto it = object.find(field);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The named member when it is an array, else null.
const nlohmann::json* array_field(const nlohmann::json& object, std::string_view field) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(field);
    if (it == object.end() || !it->is_array()) return nullptr;
    return &*it;
}

void apply_positions(std::vector<PositionEntry>& list, const nlohmann::json& updates) {
    for (const auto& element : updates) {
        std::string symbol = text_field(element, "s");
        if (symbol.empty()) continue;
        const double amount = json_str_f64(element, "pa");
        if (std::abs(amount) < kBinanceZeroTolerance) {
            std::erase_if(list, [&](const PositionEntry& p) { return p.symbol == symbol; });
            continue;
        }
        auto prior = std::find_if(list.begin(), list.end(), [&](const PositionEntry& p) { return p.symbol == symbol; });
        const double entry_price = json_str_f64(element, "ep");
        PositionEntry entry;
        entry.symbol = std::move(symbol);
        entry.side = amount > 0.0 ? "long" : "short";
        entry.margin_mode = "crossed";
        entry.size = std::abs(amount);
        entry.entry_price = entry_price > 0.0 ? entry_price : (prior != list.end() ? prior->entry_price : 0.0);
        entry.unrealized_pnl = json_str_f64(element, "up");
        entry.realized_pnl = 0.0;
        entry.leverage = prior != list.end() ? prior->leverage : 0.0;
        entry.liquidation_price = prior != list.end() ? prior->liquidation_price : 0.0;
        entry.updated_ms = now_ms();
        if (prior != list.end())
            *prior = std::move(entry);
        else
            list.push_back(std::move(entry));
    }
}

}  // namespace

std::optional<std::string> binance_pm_margin_coin(std::string_view symbol) {
    const auto at = symbol.find("USD_");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    return std::string(symbol.substr(0, at));
}

void apply_binance_pm_account_update(Shared<EngineState>& state, const std::string& account_id,
                                     const nlohmann::json& event) {
    bool coin_m = false;
    auto fs = event.is_object() ? event.find("fs") : event.end();
    if (!event.is_object() || fs == event.end() || !fs->is_string()) {
        log::warn(kLog, "BinancePM ACCOUNT_UPDATE: missing fs (account={}), fallback to UM", account_id);
    } else if (*fs == "CM") {
        coin_m = true;
    } else if (*fs != "UM") {
        log::warn(kLog, "BinancePM ACCOUNT_UPDATE: unknown fs='{}' (account={}), fallback to UM",
                  fs->get<std::string>(), account_id);
    }

    const nlohmann::json* a = nullptr;
    if (event.is_object())
        if (auto it = event.find("a"); it != event.end()) a = &*it;
    const nlohmann::json* balances = a != nullptr ? array_field(*a, "B") : nullptr;
    const nlohmann::json* positions = a != nullptr ? array_field(*a, "P") : nullptr;

    {
        // Nothing is logged under the lock: the line below goes out once it is released.
        auto guard = state.lock();
        EngineState& s = *guard;

        if (balances != nullptr) {
            auto& assets = s.binance_pm_balance_parts[account_id];
            for (const auto& element : *balances) {
                std::string asset = text_field(element, "a");
                if (asset.empty()) continue;
                PmAssetBalance& b = assets[asset];
                const double wallet = json_str_f64(element, "wb");
                const double cross = json_str_f64(element, "cw");
                if (coin_m) {
                    b.cm_wallet_balance = wallet;
                    b.cm_cross_wallet = cross;
                } else {
                    b.um_wallet_balance = wallet;
                    b.um_cross_wallet = cross;
                }
            }
        }

        if (positions != nullptr) {
            auto& list = s.positions[account_id];
            apply_positions(list, *positions);

            // The book's unrealised PnL is recomputed from the whole list, not from the event alone.
            const std::vector<PositionEntry> held = list;
            auto& assets = s.binance_pm_balance_parts[account_id];
            for (auto& [asset, b] : assets) (coin_m ? b.cm_unrealized_pnl : b.um_unrealized_pnl) = 0.0;
            if (coin_m) {
                for (const auto& p : held)
                    if (auto coin = binance_pm_margin_coin(p.symbol))
                        assets[*coin].cm_unrealized_pnl += p.unrealized_pnl;
            } else {
                double sum = 0.0;
                for (const auto& p : held)
                    if (!binance_pm_margin_coin(p.symbol)) sum += p.unrealized_pnl;
                assets["USDT"].um_unrealized_pnl = sum;
            }
        }

        if (balances != nullptr || positions != nullptr) rebuild_binance_pm_balances(s, account_id);

        AccountWsFlags& flags = s.from_ws[account_id];
        if (balances != nullptr) flags.bal_from_ws = true;
        if (positions != nullptr) flags.pos_from_ws = true;
    }

    log::info(kLog, "BinancePM private WS ACCOUNT_UPDATE (account {}, fs={})", account_id, coin_m ? "CM" : "UM");
}

void apply_binance_pm_balance_update(Shared<EngineState>& state, const std::string& account_id,
                                     const nlohmann::json& event) {
    const nlohmann::json* balances = array_field(event, "B");
    if (balances == nullptr) return;
    auto guard = state.lock();
    EngineState& s = *guard;
    auto& assets = s.binance_pm_balance_parts[account_id];
    for (const auto& element : *balances) {
        std::string asset = text_field(element, "a");
        if (asset.empty()) continue;
        PmAssetBalance& b = assets[asset];
        const double free = json_str_f64(element, "f");
        b.cross_margin_total = json_str_f64(element, "l") + free;
        b.cross_margin_free = free;
    }
    rebuild_binance_pm_balances(s, account_id);
    s.from_ws[account_id].bal_from_ws = true;
}

}  // namespace tolvek
