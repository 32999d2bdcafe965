// Venue-specific records that the engine state keeps for single connectors.
#pragma once

#include <cstdint>

namespace tolvek {

// Per Hyperliquid perpetual coin, from the venue's meta universe.
struct HyperliquidSymbolInfo {
    std::uint32_t max_leverage = 0;
    bool only_isolated = false;
    bool operator==(const HyperliquidSymbolInfo&) const = default;
};

// The balance parts of one asset of a Binance portfolio-margin account; all 0 when created.
struct PmAssetBalance {
    double cross_margin_total = 0.0;  // free plus locked
    double cross_margin_free = 0.0;
    double um_wallet_balance = 0.0;
    double um_cross_wallet = 0.0;
    double um_unrealized_pnl = 0.0;
    double cm_wallet_balance = 0.0;
    double cm_cross_wallet = 0.0;
    double cm_unrealized_pnl = 0.0;
    bool operator==(const PmAssetBalance&) const = default;
};

// Lot rules of one CoinW instrument, cached by the CoinW order path.
struct CoinwContractInfo {
    double contract_size = 0.0;  // base-coin quantity of one contract (oneLotSize)
    double min_contracts = 0.0;  // smallest order in contracts (minSize)
    std::int64_t fetched_at_ms = 0;
    bool operator==(const CoinwContractInfo&) const = default;
};

// One premium sample of a CoinW symbol: (mark - index) / index at a time.
struct CoinwPremiumSample {
    std::uint64_t ms = 0;
    double premium = 0.0;
    bool operator==(const CoinwPremiumSample&) const = default;
};

}  // namespace tolvek
