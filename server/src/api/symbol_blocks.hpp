// GET /api/symbol-blocks: every trading restriction the engine knows per venue and symbol, the
// pending delistings of every announcement source, whether announced delistings block new entries,
// and the display time zone.
#pragma once

#include "app_state.hpp"
#include "net/http_types.hpp"

namespace tolvek {

// All tables are copied under one hold of the engine lock, so one answer shows them as they stood
// at one moment; the JSON is written after the lock is released.
net::HttpResponse get_symbol_blocks(AppState& state);

}  // namespace tolvek
