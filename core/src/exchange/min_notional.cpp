#include "exchange/min_notional.hpp"

namespace tolvek {

bool is_jpy_venue(std::string_view venue_id) noexcept {
    return venue_id == "bitbank" || venue_id == "binance_japan";
}

double min_notional_usdt(std::string_view venue_id, double min_notional, double usdjpy_rate) noexcept {
    if (!(min_notional > 0.0)) return 0.0;
    if (is_jpy_venue(venue_id) && usdjpy_rate > 0.0) return min_notional / usdjpy_rate;
    return min_notional;
}

}  // namespace tolvek
