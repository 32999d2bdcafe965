/*
 * Turns a venue's minimum order value into USDT and works out the smallest order a leg may send.
 * effective_min_notional_usdt builds on min_notional_usdt; the functions keep no state.
 */
#include "engine/orders/min_notional.hpp"

#include "engine/orders/order_locks.hpp"

namespace tolvek {

double min_notional_usdt(std::string_view exchange_id, double min_notional, double usdjpy_rate) noexcept {
    // Written as a negation so that NaN also ends here.
    if (!(min_notional > 0.0)) return 0.0;
    // At a rate of 150, a bitbank minimum of 750 yen becomes 5 USDT.
    if (is_jpy_exchange_id(exchange_id) && usdjpy_rate > 0.0) return min_notional / usdjpy_rate;
    return min_notional;
}

bool product_is_not_spot(std::string_view product_type) noexcept {
    return product_type != "SPOT";
}

double contract_multiplier(std::optional<ExchangeType> venue, std::string_view product_type, double qty_step,
                           double fallback) noexcept {
    if (venue != ExchangeType::KucoinPerp || !product_is_not_spot(product_type)) return 1.0;
    if (qty_step > 0.0) return qty_step;
    if (fallback > 0.0) return fallback;
    return 1.0;
}

std::optional<double> effective_min_notional_usdt(double quantity, double multiplier, bool in_contracts, double price,
                                                  double min_notional, std::string_view exchange_id,
                                                  double usdjpy_rate) noexcept {
    const double floor = min_notional_usdt(exchange_id, min_notional, usdjpy_rate);
    const double base_qty = in_contracts ? quantity * (multiplier > 0.0 ? multiplier : 1.0) : quantity;
    // For 20 contracts of 0.1 at price 3 the value is 6; against a floor of 5 the result is 6,
    // against 10 it is 10.
    const double value = price > 0.0 && base_qty > 0.0 ? price * base_qty : 0.0;
    // Comparisons with NaN are false, so a NaN on either side leaves the other value.
    const double result = value > floor ? value : floor;
    if (!(result > 0.0)) return std::nullopt;
    return result;
}

}  // namespace tolvek
