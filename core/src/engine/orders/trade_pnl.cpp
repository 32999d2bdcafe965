/*
 * Pure arithmetic on a trade row and two exchange rates, with no state and no I/O. Prices and fees
 * are first brought to USDT through to_usdt, so venues quoting in yen or Taiwan dollars can be
 * compared with the others. On that footing come the fill edge and two profit pairs: the hedged
 * one counts the size both legs filled, the other counts all the cash that moved. The direction
 * text decides the signs, and an unrecognized direction is charged its fees only.
 */
#include "engine/orders/trade_pnl.hpp"

#include <cmath>
#include <optional>

namespace tolvek {
namespace {

// Which leg is paid for: buy-A (A paid, B received), sell-A (the reverse), or none (fees only).
enum class CashGroup { buy_a, sell_a, none };

// A balancer trade joins the pair kind with the same sign on its one leg: selling on B adds B's
// proceeds just as in buy-A, and a side with no fill contributes 0.
CashGroup cash_group(std::string_view direction) noexcept {
    const std::optional<TradeKind> kind = trade_kind_from_text(direction);
    if (!kind) return CashGroup::none;
    switch (*kind) {
        case TradeKind::a_buy_b_sell:
        case TradeKind::balancer_a_buy:
        case TradeKind::balancer_b_sell:
            return CashGroup::buy_a;
        case TradeKind::a_sell_b_buy:
        case TradeKind::balancer_a_sell:
        case TradeKind::balancer_b_buy:
            return CashGroup::sell_a;
    }
    // Reached only by a kind the switch does not list, so a new TradeKind has to be sorted in
    // above or its trades will count fees only.
    return CashGroup::none;
}

double non_negative_rate(double rate) noexcept {
    return rate >= 0 ? rate : 0.0;  // also 0 for NaN
}

// One leg's fee in USDT: converted to the symbol's quote, then to USDT by the venue's rate.
double fee_usdt(double fee, std::string_view currency, std::string_view symbol, double fill_price,
                std::string_view exchange, double usdjpy_rate, double usdtwd_rate) {
    return to_usdt(fee_in_quote(fee, currency, symbol, fill_price, exchange), exchange, usdjpy_rate, usdtwd_rate);
}

}  // namespace

std::string_view trade_kind_label(std::string_view direction) noexcept {
    const std::optional<TradeKind> kind = trade_kind_from_text(direction);
    if (!kind) return "不明";
    switch (*kind) {
        case TradeKind::a_buy_b_sell:
            return "A買い / B売り";
        case TradeKind::a_sell_b_buy:
            return "A売り / B買い";
        case TradeKind::balancer_a_buy:
            return "バランサー A買い";
        case TradeKind::balancer_a_sell:
            return "バランサー A売り";
        case TradeKind::balancer_b_buy:
            return "バランサー B買い";
        case TradeKind::balancer_b_sell:
            return "バランサー B売り";
    }
    return "不明";
}

// A "-" marks the side a balancer trade does not touch, and "?" a direction that is not
// recognized. The views refer to literals and remain valid.
std::string_view trade_leg_action(std::string_view direction, bool side_a) noexcept {
    const std::optional<TradeKind> kind = trade_kind_from_text(direction);
    if (!kind) return "?";
    switch (*kind) {
        case TradeKind::a_buy_b_sell:
            return side_a ? "BUY" : "SELL";
        case TradeKind::a_sell_b_buy:
            return side_a ? "SELL" : "BUY";
        case TradeKind::balancer_a_buy:
            return side_a ? "BUY" : "-";
        case TradeKind::balancer_a_sell:
            return side_a ? "SELL" : "-";
        case TradeKind::balancer_b_buy:
            return side_a ? "-" : "BUY";
        case TradeKind::balancer_b_sell:
            return side_a ? "-" : "SELL";
    }
    return "?";
}

// A plain substring test in which everything without "_a_" counts as B, so the answer means
// something only once is_balancer_direction holds.
bool balancer_leg_is_a(std::string_view direction) noexcept {
    return direction.find("_a_") != std::string_view::npos;
}

// A result of 0 means "do not convert": it covers venues outside these lists as well as a rate
// that is missing, negative or NaN.
double venue_fx_rate(std::string_view exchange, double usdjpy_rate, double usdtwd_rate) noexcept {
    if (exchange == "bitbank" || exchange == "binance_japan") return non_negative_rate(usdjpy_rate);
    if (exchange == "bitopro") return non_negative_rate(usdtwd_rate);
    return 0.0;
}

double to_usdt(double amount, std::string_view exchange, double usdjpy_rate, double usdtwd_rate) noexcept {
    const double rate = venue_fx_rate(exchange, usdjpy_rate, usdtwd_rate);
    // 15000 on bitbank at 150 gives 100. Without a usable rate the amount passes through
    // unchanged, which also avoids dividing by 0.
    return rate > 0 ? amount / rate : amount;
}

double compute_fill_edge_pct(std::string_view direction, double fill_price_a, double fill_price_b,
                             std::string_view exchange_a, std::string_view exchange_b, double usdjpy_rate,
                             double usdtwd_rate) {
    // `!(x > 0)` also turns a price that is not a number into "no edge".
    if (!(fill_price_b > 0) || !(fill_price_a > 0) || is_balancer_direction(direction)) return 0.0;
    // Both kinds divide by B's price, so the two directions are not mirror images: buying A at 100
    // and selling B at 101 gives about 0.99%, while selling A at 101 and buying B at 100 gives 1%.
    const double pa = to_usdt(fill_price_a, exchange_a, usdjpy_rate, usdtwd_rate);
    const double pb = to_usdt(fill_price_b, exchange_b, usdjpy_rate, usdtwd_rate);
    if (direction == trade_kind_text(TradeKind::a_buy_b_sell)) return (1.0 - pa / pb) * 100.0;
    if (direction == trade_kind_text(TradeKind::a_sell_b_buy)) return (pa / pb - 1.0) * 100.0;
    return 0.0;
}

ProfitPair compute_pnl_hedged(const TradeRecord& t, double usdjpy_rate, double usdtwd_rate) {
    // A pair counts the smaller fill, the part both sides covered: 1.0 on A and 0.8 on B give 0.8.
    // A balancer trade takes the larger one, since the minimum would be 0 when its other side has
    // no fill and would drop the fee.
    const bool balancer = is_balancer_direction(t.direction);
    // fmin / fmax ignore an operand that is not a number.
    const double q = balancer ? std::fmax(t.fill_size_a, t.fill_size_b) : std::fmin(t.fill_size_a, t.fill_size_b);
    // Charges the matched share of the fee: with 1.0 filled and 0.8 matched, 80% of it counts. The
    // lower bound on the divisor keeps a leg with no fill from dividing by zero.
    const double fa = fee_usdt(t.fee_a * q / std::fmax(t.fill_size_a, kFeeProrateMinSize), t.fee_currency_a, t.symbol_a,
                               t.fill_price_a, t.exchange_a, usdjpy_rate, usdtwd_rate);
    const double fb = fee_usdt(t.fee_b * q / std::fmax(t.fill_size_b, kFeeProrateMinSize), t.fee_currency_b, t.symbol_b,
                               t.fill_price_b, t.exchange_b, usdjpy_rate, usdtwd_rate);
    const double pa = to_usdt(t.fill_price_a, t.exchange_a, usdjpy_rate, usdtwd_rate);
    const double pb = to_usdt(t.fill_price_b, t.exchange_b, usdjpy_rate, usdtwd_rate);

    double usdt = 0.0;
    if (balancer) {
        // A balancer trade has no opposite leg to set its price against, so only its fees count as
        // a loss.
        usdt = -(fa + fb);
    } else if (t.direction == trade_kind_text(TradeKind::a_buy_b_sell)) {
        usdt = pb * q - pa * q - fa - fb;
    } else if (t.direction == trade_kind_text(TradeKind::a_sell_b_buy)) {
        usdt = pa * q - pb * q - fa - fb;
    } else {
        usdt = -fa - fb;
    }
    // The yen value uses the rate as given, so a USD/JPY rate of 0 gives 0 yen even when the USDT
    // profit is not 0.
    return {usdt, usdjpy_rate * usdt};
}

// Takes every fill at full size with its full fee, so an unmatched remainder counts as cash spent
// or received. Buying 1.0 on A at 100 and selling 0.8 on B at 101, without fees, gives 80.8 - 100
// = -19.2, where the hedged figure is +0.8.
ProfitPair compute_pnl_all(const TradeRecord& t, double usdjpy_rate, double usdtwd_rate) {
    const double fa =
        fee_usdt(t.fee_a, t.fee_currency_a, t.symbol_a, t.fill_price_a, t.exchange_a, usdjpy_rate, usdtwd_rate);
    const double fb =
        fee_usdt(t.fee_b, t.fee_currency_b, t.symbol_b, t.fill_price_b, t.exchange_b, usdjpy_rate, usdtwd_rate);
    const double na = t.fill_size_a * to_usdt(t.fill_price_a, t.exchange_a, usdjpy_rate, usdtwd_rate);
    const double nb = t.fill_size_b * to_usdt(t.fill_price_b, t.exchange_b, usdjpy_rate, usdtwd_rate);

    double usdt = 0.0;
    // The groups also cover the balancer kinds, so here a balancer buy shows its whole cost as
    // negative and a sell its whole proceeds as positive, unlike the fees-only hedged figure.
    switch (cash_group(t.direction)) {
        case CashGroup::buy_a:
            usdt = nb - na - fa - fb;
            break;
        case CashGroup::sell_a:
            usdt = na - nb - fa - fb;
            break;
        case CashGroup::none:
            usdt = -fa - fb;
            break;
    }
    return {usdt, usdjpy_rate * usdt};
}

}  // namespace tolvek
