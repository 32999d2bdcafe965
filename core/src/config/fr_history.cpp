/*
 * Turns pacing settings into millisecond gaps and replaces zero settings with defaults.
 */
#include "config/fr_history.hpp"

#include <algorithm>

namespace tolvek {

std::uint64_t fr_history_request_spacing_ms(std::uint32_t rate_per_sec) {
    // Integer division rounds down, so 3 per second gives 333; above 1000 per second it yields 0,
    // which the outer max lifts to 1.
    return std::max<std::uint64_t>(1000 / std::max<std::uint32_t>(rate_per_sec, 1), 1);
}

std::uint64_t fr_history_hold_spacing_ms(std::uint64_t hold_ms) {
    return std::max<std::uint64_t>(hold_ms, 1);
}

void fill_unset_fr_history_values(FrHistoryConfig& c) {
    // A default-constructed record supplies the fallbacks, so they follow the member initialisers.
    const FrHistoryConfig d;
    auto fill = [](auto& value, auto fallback) {
        if (value == 0) value = fallback;
    };
    fill(c.backfill_interval_sec, d.backfill_interval_sec);
    fill(c.incremental_interval_sec, d.incremental_interval_sec);
    auto& r = c.rate_limit_per_sec;
    const auto& dr = d.rate_limit_per_sec;
    fill(r.bybit, dr.bybit);
    fill(r.bitget_uta, dr.bitget_uta);
    fill(r.binance_perp, dr.binance_perp);
    fill(r.binance_perp_hold_ms, dr.binance_perp_hold_ms);
    fill(r.kucoin, dr.kucoin);
    fill(r.hyperliquid, dr.hyperliquid);
    fill(r.okx, dr.okx);
    fill(r.grvt, dr.grvt);
    fill(r.bingx, dr.bingx);
}

}  // namespace tolvek
