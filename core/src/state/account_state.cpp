#include "state/account_state.hpp"

#include "net/url.hpp"

namespace tolvek {

std::vector<BalanceEntry>& live_balances(EngineState& state, const std::string& account_id) {
    return state.balances[account_id];
}

std::vector<PositionEntry>& live_positions(EngineState& state, const std::string& account_id) {
    return state.positions[account_id];
}

void mark_balances_from_ws(EngineState& state, const std::string& account_id) {
    state.from_ws[account_id].bal_from_ws = true;
}

void mark_positions_from_ws(EngineState& state, const std::string& account_id) {
    state.from_ws[account_id].pos_from_ws = true;
}

void record_fetch_error(EngineState& state, const std::string& account_id, std::uint64_t ms, std::string_view text) {
    state.fetch_errors[account_id] = FetchError{ms, net::redact_urls_in_text(text)};
}

void clear_fetch_error(EngineState& state, const std::string& account_id) {
    state.fetch_errors.erase(account_id);
}

bool account_current(const EngineState& state, const std::string& account_id, std::uint64_t generation) {
    const auto& store = state.credentials;
    return store.accounts.contains(account_id) && store.generation(account_id) == generation;
}

}  // namespace tolvek
