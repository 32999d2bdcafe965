// Announced delistings and the venues' trading restrictions per symbol, held in the engine state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tolvek {

// One announced delisting of one symbol.
struct PendingDelisting {
    std::int64_t announcement_id = 0;  // 0 for sources without announcement ids
    std::string title;
    std::string url;                   // empty for sources without announcements
    std::int64_t release_time_ms = 0;  // publication, or the delisting time itself
    std::optional<std::int64_t> delisting_at_ms;

    bool operator==(const PendingDelisting&) const = default;
};

// Source key ("kucoin", "binance_spot", "binance_perp", "bybit_perp", "bybit_spot", "bitget_perp",
// "bitget_spot", "okx_perp", "hyperliquid_perp") -> symbol -> delisting. An absent key and an
// empty map mean the same.
using DelistingRegistry = std::map<std::string, std::map<std::string, PendingDelisting>>;

// Price-limit ratios of one Bybit linear symbol (priceLimitRatioX, priceLimitRatioY).
struct BybitPriceLimit {
    double ratio_x = 0.0;
    double ratio_y = 0.0;
    bool operator==(const BybitPriceLimit&) const = default;
};

// The PERCENT_PRICE filter of one Binance USD-M symbol (multiplierUp, multiplierDown).
struct BinancePercentPrice {
    double multiplier_up = 0.0;
    double multiplier_down = 0.0;
    bool operator==(const BinancePercentPrice&) const = default;
};

// The venues' trading restrictions. Symbols are the venue's own texts; Hyperliquid members are
// bare coin names. All empty when the engine starts. EngineState derives from this record, so each
// member is also a direct member of the engine state.
struct SymbolBlocks {
    DelistingRegistry pending_delistings;
    std::set<std::string> hyperliquid_oi_capped;  // coins at their open-interest cap
    std::set<std::string> bybit_prelaunch;        // linear symbols in pre-launch
    std::map<std::string, BybitPriceLimit> bybit_price_limits;
    std::set<std::string> bybit_price_limit;                           // live best price outside the cap/floor
    std::map<std::string, std::string> binance_blocked;                // symbol -> contract status
    std::map<std::string, std::string> binance_position_risk_control;  // symbol -> refused side
    std::map<std::string, BinancePercentPrice, std::less<>> binance_percent_price_filters;
    std::set<std::string, std::less<>> binance_percent_price;  // live best price outside the band
    std::map<std::string, std::string> bitget_blocked;  // symbol -> status text
    std::map<std::string, std::string> kucoin_blocked;  // symbol -> trading-status text
    std::set<std::string> hyperliquid_delisted;         // coins flagged delisted

    bool operator==(const SymbolBlocks&) const = default;
};

}  // namespace tolvek
