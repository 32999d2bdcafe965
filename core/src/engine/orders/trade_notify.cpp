/*
 * Builds the whole message as one string from a trade row, a profit pair and two rates, without
 * touching the network or the database. A balancer trade takes an early exit with a single line
 * for its one leg. A pair trade gets its order amounts ordered by which side buys, then a block
 * per leg with the exchange rate between them, then the profit. Both forms view a side through
 * leg_of and close with profit_block, and they take label, action and currency conversion from the
 * profit code, so the wording follows the same trade kinds as the figures.
 */
#include "engine/orders/trade_notify.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/text.hpp"
#include "engine/orders/trade_pnl.hpp"
#include "exchange/venue_names.hpp"

#include <fmt/format.h>

#include <ctime>
#include <optional>

namespace tolvek {
namespace {

// Searched for verbatim in the trade's error text, so it must stay identical to what is written
// there or the liquidation note disappears from the message.
constexpr std::string_view kLiquidationMarker = "清算回避注文";
// A buying amount at or below this yields 0% instead of a division by zero or a meaninglessly huge
// percentage.
constexpr double kMinPercentBase = 1e-12;

// The machine's local time (its own time zone, not the configured display zone) of the clock,
// "2026-06-06 11:53:07.125".
std::string local_time_text(std::uint64_t ms) {
    // The division drops the milliseconds, and the remainder is printed after the dot: 7125 ms
    // gives second 7 and ".125".
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &seconds);
#else
    tzset();  // localtime_r need not notice a changed TZ by itself
    localtime_r(&seconds, &tm);
#endif
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Zero gets a plus sign too: 0.5 gives "+0.5000%", 0 gives "+0.0000%", and -0.5 carries its own
// minus.
std::string signed_percent(double value) {
    return value >= 0 ? fmt::format("+{:.4f}%", value) : fmt::format("{:.4f}%", value);
}

// The order price a line shows: the venue's own price when recorded, else the USDT-terms one.
double shown_order_price(double raw, double price) {
    return raw > 0 ? raw : price;
}

// One side of a trade in a common shape, so the same code formats A and B. The text members are
// views, mostly into the TradeRecord, so a Leg must not outlive the record it was made from.
struct Leg {
    std::string_view exchange;
    std::string_view product_type;
    std::string_view symbol;
    double fill_size;
    double fill_price;
    double fee;
    std::string_view fee_currency;
    std::string_view result;
    std::string_view action;
};

// The initializers follow the member order of Leg. Several neighbours share a type, so reordering
// the members without changing both lists here would silently swap values.
Leg leg_of(const TradeRecord& t, bool side_a) {
    if (side_a)
        return {t.exchange_a,     t.product_type_a, t.symbol_a,
                t.fill_size_a,    t.fill_price_a,   t.fee_a,
                t.fee_currency_a, t.result_a,       trade_leg_action(t.direction, true)};
    return {t.exchange_b,     t.product_type_b, t.symbol_b,
            t.fill_size_b,    t.fill_price_b,   t.fee_b,
            t.fee_currency_b, t.result_b,       trade_leg_action(t.direction, false)};
}

// The venue line, the fill line and the fee line (with its result note) of one leg.
std::string leg_block(const Leg& leg, std::string_view base) {
    const std::string_view quote = notify_quote_currency(leg.symbol);
    const double notional = leg.fill_size * leg.fill_price;

    std::string out = fmt::format("【{} {}】 [{}]\n", venue_notify_label(leg.exchange), leg.product_type, leg.symbol);
    // The arrow runs from what was given to what was received. For 0.5 coins at 60000, a buy shows
    // 30000 quote => 0.5 base and a sell shows 0.5 base => 30000 quote; any action other than
    // "BUY" takes the sell form.
    if (leg.action == "BUY") {
        out += fmt::format("{}({}) {:.8f} {} => {:.8f} {}\n", leg.action, plain_decimal(leg.fill_price), notional,
                           quote, leg.fill_size, base);
    } else {
        out += fmt::format("{}({}) {:.8f} {} => {:.8f} {}\n", leg.action, plain_decimal(leg.fill_price), leg.fill_size,
                           base, notional, quote);
    }

    const std::string_view fee_currency = leg.fee_currency.empty() ? quote : leg.fee_currency;
    // A fee charged in the leg's own coin is valued at the fill price; an unnamed currency is the quote.
    const bool fee_in_base =
        !leg.fee_currency.empty() && to_ascii_upper(leg.fee_currency) == notify_base_asset(leg.symbol);
    // The fee is printed in its own currency, but the percentage needs it in the quote. A fee of
    // 0.001 coin at a fill price of 50000 counts as 50, which is 0.1% of a notional of 50000.
    const double fee_quote = fee_in_base ? leg.fee * leg.fill_price : leg.fee;
    const double fee_pct = notional > 0 ? fee_quote / notional * 100.0 : 0.0;
    out += fmt::format("手数料: {:.8f} {} ({:.4f}%)", leg.fee, fee_currency, fee_pct);
    // The venue's result is added only when it says something other than "OK".
    if (!leg.result.empty() && leg.result != "OK") out += fmt::format("\n「{}」", leg.result);
    return out;
}

std::string profit_block(double pnl_usdt, double pnl_jpy, std::optional<double> percent) {
    // Exact zeros are what the hedged calculation gives when one leg filled nothing: the matched
    // size is 0, so price difference and prorated fees vanish together. The text then says that a
    // one-sided fill has no profit calculation.
    if (pnl_usdt == 0.0 && pnl_jpy == 0.0) return "片側約定のため損益計算無し";
    std::string out = fmt::format("【損益】 {:.6f} USD\n【日本円損益】 {:.1f} JPY", pnl_usdt, pnl_jpy);
    if (percent) out += fmt::format(" ({})", signed_percent(*percent));
    return out;
}

}  // namespace

std::string venue_notify_label(std::string_view exchange) {
    const auto venue = exchange_from_canonical_id(exchange);
    const std::string_view name = venue ? venue_trade_notice_name(*venue) : std::string_view();
    // An id that names no venue, or a venue without a notice name, is shown as the raw id, so the
    // label is not lost.
    return std::string(name.empty() ? exchange : name);
}

std::string notify_base_asset(std::string_view symbol) {
    std::string upper = to_ascii_upper(symbol);
    if (const auto underscore = upper.find('_'); underscore != std::string::npos) return upper.substr(0, underscore);
    // At most one ending is cut: "BTCUSDT" becomes "BTC" and stops there, although BTC is itself
    // in the list, and "ETHBTC" becomes "ETH".
    for (std::string_view ending : {"USDT", "USDC", "JPY", "BTC"}) {
        if (upper.ends_with(ending)) return upper.substr(0, upper.size() - ending.size());
    }
    return upper;
}

std::string_view notify_quote_currency(std::string_view symbol) {
    // The upper-cased copy is local, but the returned views point to string literals and so stay
    // valid. A symbol with neither JPY nor USDC counts as USDT, including one quoted in BTC.
    const std::string upper = to_ascii_upper(symbol);
    if (upper.find("_JPY") != std::string::npos || upper.ends_with("JPY")) return "JPY";
    if (upper.find("_USDC") != std::string::npos || upper.ends_with("USDC")) return "USDC";
    return "USDT";
}

bool has_underscore(std::string_view symbol) noexcept {
    return symbol.find('_') != std::string_view::npos;
}

std::string format_trade_notification(const TradeRecord& t, double pnl_usdt, double pnl_jpy, double usdjpy_rate,
                                      double usdtwd_rate) {
    const std::string time = local_time_text(now_ms());
    const std::string_view label = trade_kind_label(t.direction);

    // Must come before the pair layout, which expects two traded legs. The profit is shown without
    // a percentage, as there is no buying amount set against a selling one.
    if (is_balancer_direction(t.direction)) {
        const bool side_a = balancer_leg_is_a(t.direction);
        const Leg leg = leg_of(t, side_a);
        return fmt::format("@everyone\n```\n{}\n【{}】 【{}】\n【{} {}】 [{}] {}({}) x{}\n{}\n```", time, t.tab_name,
                           label, venue_notify_label(leg.exchange), leg.product_type, leg.symbol, leg.action,
                           plain_decimal(leg.fill_price), plain_decimal(leg.fill_size),
                           profit_block(pnl_usdt, pnl_jpy, std::nullopt));
    }

    // The coin of side A names the size on both sides.
    const std::string base = notify_base_asset(t.symbol_a);
    // These are ordered amounts, price times order size, and not fills; the fills appear in the
    // leg blocks below.
    const double amount_a = shown_order_price(t.order_price_a_raw, t.order_price_a) * t.order_size;
    const double amount_b = shown_order_price(t.order_price_b_raw, t.order_price_b) * t.order_size;

    // First the buying side's cost, then the selling side's proceeds, each in its venue's currency.
    double first = 0.0;
    double second = 0.0;
    std::string_view first_currency;
    std::string_view second_currency;
    std::string_view buying_exchange;
    // A direction that is neither pair kind leaves both amounts at 0 and the currencies empty,
    // which makes the percentage 0 as well.
    if (t.direction == trade_kind_text(TradeKind::a_buy_b_sell)) {
        first = amount_a;
        first_currency = notify_quote_currency(t.symbol_a);
        second = amount_b;
        second_currency = notify_quote_currency(t.symbol_b);
        buying_exchange = t.exchange_a;
    } else if (t.direction == trade_kind_text(TradeKind::a_sell_b_buy)) {
        first = amount_b;
        first_currency = notify_quote_currency(t.symbol_b);
        second = amount_a;
        second_currency = notify_quote_currency(t.symbol_a);
        buying_exchange = t.exchange_b;
    }
    // For a buy of 1500000 JPY on bitbank at a rate of 150, this is 10000 USDT, so a profit of 5
    // USDT shows as +0.0500%.
    const double first_usdt = to_usdt(first, buying_exchange, usdjpy_rate, usdtwd_rate);
    const double percent = first_usdt > kMinPercentBase ? pnl_usdt / first_usdt * 100.0 : 0.0;

    const std::string liquidation_note =
        t.error.find(kLiquidationMarker) != std::string::npos ? "\n⚠ 清算回避注文（Liq接近による自動決済）" : "";

    std::string out = fmt::format("@everyone\n```\n{}\n【{}】 【{}】{}\n", time, t.tab_name, label, liquidation_note);
    out += fmt::format("{:.8f} {} -> {:.8f} {}: {}\n\n", first, first_currency, second, second_currency,
                       signed_percent(t.order_edge_pct));
    // Side A comes first and side B second whichever of them buys, unlike the order line above.
    out += leg_block(leg_of(t, true), base);
    out += fmt::format("\n\n【Forex】(参考) [USDJPY] {:.4f}\n\n", usdjpy_rate);
    out += leg_block(leg_of(t, false), base);
    out += "\n\n";
    out += profit_block(pnl_usdt, pnl_jpy, percent);
    out += "\n```";
    return out;
}

}  // namespace tolvek
