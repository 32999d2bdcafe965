// Starting values the trading pages offer for a tab whose own values are still zero.
#pragma once

namespace tolvek {

struct TradeDefaults {
    double size_jpy = 5000.0;
    double threshold = 0.3;
    double max_pv_jpy = 50000.0;
    double delta_lim = 3.0;

    bool operator==(const TradeDefaults&) const = default;
};

}  // namespace tolvek
