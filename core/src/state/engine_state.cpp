#include "state/engine_state.hpp"

#include "base/clock.hpp"

#include <utility>

#include <fmt/format.h>

namespace tolvek {

std::vector<TabState> EngineState::default_tabs() {
    std::vector<TabState> tabs(1);
    tabs.front().id = 1;
    return tabs;
}

TabState* EngineState::find_tab(std::uint64_t id) noexcept {
    return const_cast<TabState*>(std::as_const(*this).find_tab(id));
}

const TabState* EngineState::find_tab(std::uint64_t id) const noexcept {
    auto& slot = tab_slots.slot;
    if (auto it = slot.find(id); it != slot.end() && it->second < tabs.size() && tabs[it->second].id == id)
        return &tabs[it->second];
    // A miss: the first tab with the id, and every slot again (tabs were added, removed or moved).
    const TabState* found = nullptr;
    try {
        slot.clear();
        for (std::size_t i = 0; i < tabs.size(); ++i) slot.emplace(tabs[i].id, i);
    } catch (...) {
        slot.clear();  // no memory for the cache: the scan below still answers
    }
    for (const auto& tab : tabs) {
        if (tab.id == id) {
            found = &tab;
            break;
        }
    }
    return found;
}

void set_status(TabState& tab, std::string_view text) {
    const std::uint64_t now = now_ms();
    tab.status.assign(text);
    tab.status_updated_ms = now;
    // Compared with the newest history entry, not the previous status: a fresh tab's first
    // "待機中" is still recorded.
    if (!tab.status_history.empty() && tab.status_history.back().text == text) {
        tab.status_history.back().ms = now;
        return;
    }
    tab.status_history.push_back(StatusEntry{std::string(text), now});
    while (tab.status_history.size() > kStatusHistoryLimit) tab.status_history.pop_front();
}

std::string symbol_for_token(ExchangeType venue, std::string_view token, std::string_view product_type) {
    const bool lower = venue == ExchangeType::BitoPro || venue == ExchangeType::Bitbank;
    const std::string t = lower ? to_lower_unicode(token) : to_upper_unicode(token);
    switch (venue) {
        case ExchangeType::Grvt:
            return fmt::format("{}_USDT_Perp", t);
        case ExchangeType::Bitget:
        case ExchangeType::BitgetUta:
            return product_type == "USDC-FUTURES" ? fmt::format("{}PERP", t) : fmt::format("{}USDT", t);
        case ExchangeType::BitoPro:
            return fmt::format("{}_twd", t);
        case ExchangeType::Bitbank:
            return fmt::format("{}_jpy", t);
        case ExchangeType::Hyperliquid:
        case ExchangeType::CoinW:
            return t;
        case ExchangeType::Okx:
            return fmt::format("{}-USDT-SWAP", t);
        case ExchangeType::KucoinPerp:
            return fmt::format("{}USDTM", t);
        case ExchangeType::BinanceJapan:
            return fmt::format("{}JPY", t);
        case ExchangeType::BingX:
            return fmt::format("{}-USDT", t);
        case ExchangeType::Bybit:
        case ExchangeType::BinancePerp:
        case ExchangeType::BinanceSpot:
        case ExchangeType::BinancePm:
            return fmt::format("{}USDT", t);
    }
    return t;
}

std::optional<ExchangeType> side_exchange(const EngineState& state, const std::string& account_id,
                                          std::string_view exchange_type) {
    if (!account_id.empty()) {
        auto it = state.credentials.accounts.find(account_id);
        if (it == state.credentials.accounts.end()) return std::nullopt;
        return ExchangeType::from_id(it->second.exchange);
    }
    if (exchange_type.empty()) return std::nullopt;
    return ExchangeType::from_id(exchange_type);
}

bool Engine::start_thread(std::string name, std::function<void(std::stop_token)> body) const {
    if (thread_starter) return thread_starter(std::move(name), std::move(body));
    return threads->start(std::move(name), std::move(body));
}

}  // namespace tolvek
