// Trade kinds as the messages name them, and the profit arithmetic of a finished trade: the fill
// edge, the profit over the hedged quantity and the profit over the whole fills, in USDT and JPY.
// Prices of JPY and TWD venues are converted with the engine's USD/JPY and USD/TWD rates; every
// other venue's quote (USDT, USDC, USD) counts as USDT one to one. All functions are pure.
#pragma once

#include "trade_db/trade_db.hpp"

#include <string_view>

namespace tolvek {

// The smallest fill size a fee is pro-rated by.
inline constexpr double kFeeProrateMinSize = 2.220446049250313e-16;

// "A買い / B売り", "バランサー B売り" ...; "不明" for a direction this system never writes.
std::string_view trade_kind_label(std::string_view direction) noexcept;
// "BUY", "SELL", "-" for the untraded leg of a balancer kind, "?" for an unknown direction.
std::string_view trade_leg_action(std::string_view direction, bool side_a) noexcept;
// The leg a balancer kind trades: A when the text holds "_a_", else B.
bool balancer_leg_is_a(std::string_view direction) noexcept;

// Units of the venue's quote currency per USD: the USD/JPY rate for bitbank and binance_japan, the
// USD/TWD rate for bitopro (each 0 when negative or not a number), 0 (no conversion) for the rest.
double venue_fx_rate(std::string_view exchange, double usdjpy_rate, double usdtwd_rate) noexcept;
// The amount divided by the venue's rate when that is above 0, else unchanged.
double to_usdt(double amount, std::string_view exchange, double usdjpy_rate, double usdtwd_rate) noexcept;

// The edge of the two fill prices in percent, in the form of the order edges: buying A gives
// (1 - A / B) x 100, selling A gives (A / B - 1) x 100. 0 for a price not above 0, a balancer kind or
// an unknown kind.
double compute_fill_edge_pct(std::string_view direction, double fill_price_a, double fill_price_b,
                             std::string_view exchange_a, std::string_view exchange_b, double usdjpy_rate,
                             double usdtwd_rate);

struct ProfitPair {
    double usdt = 0.0;
    double jpy = 0.0;  // usdt times the USD/JPY rate as given
    bool operator==(const ProfitPair&) const = default;
};

// The profit over the matched quantity (the smaller fill of a pair, the larger of a balancer trade)
// with each fee pro-rated to it; a balancer trade counts its fees only.
ProfitPair compute_pnl_hedged(const TradeRecord& trade, double usdjpy_rate, double usdtwd_rate);
// Both legs' whole fills as signed cash flows less the whole fees; an unknown kind gives the fees
// only.
ProfitPair compute_pnl_all(const TradeRecord& trade, double usdjpy_rate, double usdtwd_rate);

}  // namespace tolvek
