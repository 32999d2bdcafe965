// The start-up load of the delisting registry from the trade database's delisting tables.
#pragma once

#include "state/engine_state.hpp"

namespace tolvek {

// Called once at engine start, after the trade database opened and before the background jobs
// start. Without a database it does nothing and logs nothing. Otherwise it reads the eight stored
// sources in order (each read outside the engine lock), puts each fresh map under its key with
// one short hold of the engine lock, and logs "Loaded {name} pending delistings from DB: {n}"; a
// source whose read fails logs "Failed to load {name} delisting announcements from DB: {error}"
// as a warning, keeps its key as it was, and the others still load.
void load_pending_delistings(const Engine& engine);

}  // namespace tolvek
