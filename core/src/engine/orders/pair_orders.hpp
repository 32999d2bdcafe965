// The one entry of the pair order pipeline. In one pass over the engine state, under the engine
// lock, it decides whether a hedge order of a tab may go out now and with which quantity: the
// order locks, sizing (KuCoin depth shrink, top-of-book cap, minimums), position value and
// liquidation distance, balances, the close-only hand-off, the position freshness check (with the
// forced REST fetch), DeltaLim, the venue restrictions and the spot caps. A refusal is only a tab
// status; a pass marks the tab placing and hands the job to its own execution thread. Nothing here
// talks to a venue or waits for the network.
#pragma once

#include "engine/orders/pretrade_checks.hpp"
#include "state/engine_state.hpp"

#include <cstdint>

namespace tolvek {

// The count of stale position checks in a row that starts the forced REST fetch.
inline constexpr std::uint32_t kPosCheckForcedFetchMisses = 3;

// The callers hold no lock. Returns at once, changing nothing, for an unknown tab or one whose
// order is still in flight. `delta_limit_multiplier` is the tab's trade_configs value (0: no check).
void place_pair_order(const Engine& engine, std::uint64_t tab_id, OrderDirection direction, double max_position_value,
                      bool close_only, bool is_auto, double delta_limit_multiplier, bool is_liquidation_avoidance);

}  // namespace tolvek
