// Minimum order values in USDT. The yen venues (bitbank and Binance Japan) state their minimum
// order value in JPY; every check that compares it with a value in USDT converts it here first.
#pragma once

#include <string_view>

namespace tolvek {

// Whether the venue id names a venue that quotes in yen ("bitbank", "binance_japan"): its
// minimum order value and its raw order prices are in JPY.
bool is_jpy_venue(std::string_view venue_id) noexcept;

// A leg's minimum order value in USDT: 0 when the minimum is 0 or less (or not a number); for the
// yen venues the minimum divided by the USD/JPY rate when that rate is positive (unchanged when no
// rate is known); for every other venue the minimum as it is.
double min_notional_usdt(std::string_view venue_id, double min_notional, double usdjpy_rate) noexcept;

}  // namespace tolvek
