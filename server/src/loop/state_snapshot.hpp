// The state snapshot builder: one consistent copy of the engine state, the tabs' trade settings
// and the mark-price edges, with the figures the pages cannot work out themselves (effective edges
// of KuCoin depth, effective minimum order values in USDT, derived open-interest quantities) and
// the reasons that stand in the way of new orders.
#pragma once

#include "app_state.hpp"
#include "loop/state_records.hpp"

#include <string>
#include <string_view>

namespace tolvek {

// Takes the engine lock, then trade_configs, then edge_mark, copies under all three and releases
// them in reverse order; the caller holds none of them. Reads only, never fails.
FullStateDto build_full_state(AppState& app);

// The block texts of a venue's symbol status for one side ("A" or "B"); a status not in the
// venue's table gets its catch-all text.
std::string binance_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status);
std::string bitget_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status);
std::string kucoin_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status);

}  // namespace tolvek
