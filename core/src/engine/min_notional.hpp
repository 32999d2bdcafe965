// Minimum order values in USDT. The yen venues (bitbank and Binance Japan) state their minimum
// order value in JPY; every check that compares it with a value in USDT converts it here first.
#pragma once

#include <string_view>

namespace tolvek {

// A leg's minimum order value in USDT: 0 when the minimum is 0 or less (or not a number); for the
// yen venues (is_jpy_exchange_id) the minimum divided by the USD/JPY rate when that rate is
// positive, unchanged when no rate is known; for every other venue the minimum as it is.
double min_notional_usdt(std::string_view exchange_id, double min_notional, double usdjpy_rate) noexcept;

}  // namespace tolvek
