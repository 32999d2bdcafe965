// The common rules by which private streams and REST polling write an account's live state in
// the engine state. Call every function under the engine lock.
#pragma once

#include "state/engine_state.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The account's live lists, created empty on first use.
std::vector<BalanceEntry>& live_balances(EngineState& state, const std::string& account_id);
std::vector<PositionEntry>& live_positions(EngineState& state, const std::string& account_id);
// Marks that a stream wrote the account's balances / positions (never set back by a stream).
void mark_balances_from_ws(EngineState& state, const std::string& account_id);
void mark_positions_from_ws(EngineState& state, const std::string& account_id);
// Records a failed fetch or login; URLs in the text keep only scheme, host and port.
void record_fetch_error(EngineState& state, const std::string& account_id, std::uint64_t ms, std::string_view text);
void clear_fetch_error(EngineState& state, const std::string& account_id);

// Whether the account still exists with the credential generation a task was started with: a task
// whose account was removed or replaced (new keys saved) stops using the old keys.
bool account_current(const EngineState& state, const std::string& account_id, std::uint64_t generation);

}  // namespace tolvek
