// The work behind one tab: its sides subscribed to the shared market streams, the leverage and
// margin-mode jobs of its futures accounts, and its two funding pollers; stopping, restarting and
// re-pointing that work when the tab's symbols change. Every operation runs on the caller's thread
// and returns once the threads it starts are started; what goes wrong is logged or shown in the
// tab's status.
#pragma once

#include "exchange/exchange.hpp"
#include "state/engine_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// The venue a tab side trades on, under the engine lock: the account's exchange when the account id
// is set (none for an unknown account or exchange id), else the exchange-type text's venue.
std::optional<ExchangeType> resolve_side_exchange(const Engine& engine, const std::string& account_id,
                                                  std::string_view exchange_type);

// Starts everything the tab needs: the per-venue leverage jobs (Binance, Bybit, Bitget UTA, OKX,
// Hyperliquid, KuCoin, BingX) and the BingX margin-mode check, each only with targets; the stream
// subscription of each side with a symbol and a venue; and the funding and funding-history pollers
// of the tab's current generation. A tab that is not there gets nothing.
void spawn_tab_tasks(Engine& engine, std::uint64_t tab_id);

// Unsubscribes the tab, moves its generation on (retiring its pollers), empties its books, funding
// records and funding histories, and spawns its tasks again. The status is left as it is.
void restart_tab_tasks(Engine& engine, std::uint64_t tab_id);

// The same restart with new symbols (and, when given, a new token), shown in the status as
// "銘柄変更中..." and then "銘柄変更完了".
void apply_symbol_change(Engine& engine, std::uint64_t tab_id, std::string symbol_a, std::string symbol_b,
                         std::optional<std::string> token = std::nullopt);

// Books, funding records and histories back to their empty defaults, generation + 1 (lock held).
void reset_tab_market_data(TabState& tab);

}  // namespace tolvek
