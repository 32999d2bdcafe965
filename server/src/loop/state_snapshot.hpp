// The state snapshot builder: one consistent copy of the engine state, the tabs' trade settings
// and the mark-price edges, with the figures the pages cannot work out themselves (effective edges
// of KuCoin depth, effective minimum order values in USDT, derived open-interest quantities) and
// the reasons that stand in the way of new orders.
#pragma once

#include "app_state.hpp"
#include "loop/state_records.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

// Takes the engine lock, then trade_configs, then edge_mark, copies under all three and releases
// them in reverse order; the caller holds none of them. Reads only, never fails.
FullStateDto build_full_state(AppState& app);

// How long a built text is given again while no change was marked: one pause of the tab loop, so
// that what the streams and the engine's own jobs write between passes reaches GET /api/state no
// later than the feed's next frame, and the reasons that depend on the time (market data gone
// stale) stay current even without a loop.
inline constexpr std::chrono::milliseconds kStateTextMaxAge{100};

// The snapshot's JSON text, full_state_to_json(build_full_state(app)). The text built last is
// given again while no change has been marked since its build began and it is younger than
// kStateTextMaxAge on app.state_text's clock; else a new one is built and kept. The snapshot holds
// nothing of a session or user, so one text serves every client. Takes the text's lock, then the
// locks build_full_state takes; the caller holds none of them.
std::shared_ptr<const std::string> state_snapshot_text(AppState& app);

// Marks that what the snapshot reads may have changed, so that the next state_snapshot_text builds
// anew: every tab-loop pass and every request other than GET and HEAD, once answered, call it.
void mark_state_changed(AppState& app) noexcept;

// The block texts of a venue's symbol status for one side ("A" or "B"); a status not in the
// venue's table gets its catch-all text.
std::string binance_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status);
std::string bitget_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status);
std::string kucoin_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status);

}  // namespace tolvek
