// Minimum order values in USDT. The yen venues (bitbank and Binance Japan) state their minimum
// order value in JPY; every check that compares it with a value in USDT converts it here first.
#pragma once

#include "exchange/exchange.hpp"

#include <optional>
#include <string_view>

namespace tolvek {

// A leg's minimum order value in USDT: 0 when the minimum is 0 or less (or not a number); for the
// yen venues (is_jpy_exchange_id) the minimum divided by the USD/JPY rate when that rate is
// positive, unchanged when no rate is known; for every other venue the minimum as it is.
double min_notional_usdt(std::string_view exchange_id, double min_notional, double usdjpy_rate) noexcept;

// True unless the product type is exactly "SPOT".
bool product_is_not_spot(std::string_view product_type) noexcept;

// Base units per order unit of a leg. Only KuCoin perpetuals count orders in contracts: there the
// quantity step is the contract size, so the step when positive, else the fallback (the leg's
// previous multiplier) when positive, else 1. Every other leg, KuCoin spot included, 1.
double contract_multiplier(std::optional<ExchangeType> venue, std::string_view product_type, double qty_step,
                           double fallback) noexcept;

// The smallest order of a leg in USDT: the larger of the minimum quantity's value at `price` and
// the minimum notional in USDT (min_notional_usdt). With `in_contracts` the quantity counts
// contracts and is multiplied by `multiplier` (by 1 when that is not positive). A NaN operand
// loses the comparison; nothing when the result is not positive.
std::optional<double> effective_min_notional_usdt(double quantity, double multiplier, bool in_contracts, double price,
                                                  double min_notional, std::string_view exchange_id,
                                                  double usdjpy_rate) noexcept;

}  // namespace tolvek
