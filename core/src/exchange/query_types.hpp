// Plain records returned by the venue-wide queries and kept in the engine's account and tab state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvek {

// One currency of an account.
struct BalanceEntry {
    std::string currency;
    double equity = 0.0;          // total value or holding of the currency
    double available = 0.0;       // free to use
    double unrealized_pnl = 0.0;  // 0 for plain holdings

    bool operator==(const BalanceEntry&) const = default;
};

// One open position; `margin_mode` and `updated_ms` stay internal (not shown to the pages).
struct PositionEntry {
    std::string symbol;       // the venue's own symbol, unchanged
    std::string side;         // "long" or "short"
    std::string margin_mode;  // "crossed" or "isolated"
    double size = 0.0;        // never negative; the direction is `side`
    double entry_price = 0.0;
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;
    double leverage = 0.0;
    double liquidation_price = 0.0;  // 0 when the venue gives none
    std::uint64_t updated_ms = 0;

    bool operator==(const PositionEntry&) const = default;
};

// One account's balances, positions and per-symbol leverage (the last only from the Binance USD-M
// and portfolio-margin reads).
struct AccountSnapshot {
    std::vector<BalanceEntry> balances;
    std::vector<PositionEntry> positions;
    std::map<std::string, double> symbol_leverages;

    bool operator==(const AccountSnapshot&) const = default;
};

// The fills of one order folded together.
struct FillSummary {
    std::string fee_currency;  // may be empty
    double avg_price = 0.0;    // quantity-weighted, in the quote currency; 0 when nothing filled
    double filled_qty = 0.0;   // in base-asset units; 0 = nothing filled yet
    double fee = 0.0;          // non-negative, in `fee_currency`

    bool operator==(const FillSummary&) const = default;
};

// One settled funding rate.
struct FundingSettlement {
    std::uint64_t settlement_ms = 0;
    double rate = 0.0;  // the settled interval's rate as a fraction

    bool operator==(const FundingSettlement&) const = default;
};

// The order-size rules of one market, in base-asset units and the quote currency; 0 = not known.
struct MinOrderInfo {
    double min_qty = 0.0;
    double min_notional = 0.0;
    double qty_step = 0.0;  // for KuCoin futures: the contract size (the side's contract multiplier)

    bool operator==(const MinOrderInfo&) const = default;
};

}  // namespace tolvek
