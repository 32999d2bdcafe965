// What the tab loop remembers between passes so that a pass finds every tab and both of its sides
// without hashing or comparing the same strings several times per tab.
//
// Each account id that tabs name has one entry whose facts (the account, its exchange, an open
// breaker of that exchange, a fetch error, its position list) are looked up anew at the start of
// every pass, so they are as current as the state itself; a pass costs those few look-ups per
// account, not per tab. An entry also keeps the symbols of its account's position list as the pass
// before saw them: while the list holds the same symbols in the same order, the first position of a
// symbol sits where it sat, and a tab side only checks that its account id and symbol are still the
// ones it found last time. Any other change to the list gives the entry a new stamp, and every side
// of that account looks its position up again. Nothing here relies on the writers of the engine
// state telling it of a change: every answer is checked against the state of this pass.
#pragma once

#include "state/engine_state.hpp"
#include "state/position_index.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvek {

// What the loop's decisions read about the account a tab side names.
struct AccountFacts {
    const AccountCredentials* account = nullptr;  // null: no account with the id
    std::string_view exchange_id;                 // side_exchange_id: empty without an account
    bool jpy = false;                             // is_jpy_exchange_id(exchange_id)
    bool breaker_open = false;                    // an open circuit breaker on a non-empty exchange_id
    bool fetch_error = false;                     // state.fetch_errors holds the id
};

// The facts of one account id, looked up now. Engine lock held by the caller; the views live while
// it stays held and the state unchanged.
AccountFacts account_facts(const EngineState& state, const std::string& account_id);

// One tab side as a pass sees it.
struct ResolvedSide {
    AccountFacts facts;
    const PositionEntry* position = nullptr;  // the account's first position with the symbol, or null
};

// Where a tab side found its account entry and position last time.
struct SideHint {
    std::uint32_t slot = UINT32_MAX;   // the entry's place in SideLookups
    std::uint32_t index = UINT32_MAX;  // the position's place in the account's list; UINT32_MAX: none
    std::uint64_t stamp = 0;           // the entry's stamp then (0: never found)
    std::string symbol;                // the symbol the position was found for
};

class SideLookups {
public:
    // The look-ups of one hold of the engine lock. Every answer points into `state`, so a pass
    // ends with the hold: the next hold starts a pass of its own.
    class Pass {
    public:
        // The side's account facts and its account's first position with exactly that symbol, as
        // account_facts and a scan of state.positions would give them.
        ResolvedSide resolve(const std::string& account_id, const std::string& symbol, SideHint& hint);

    private:
        friend class SideLookups;
        Pass(SideLookups& owner, const EngineState& state) : owner_(owner), state_(state) {}
        SideLookups& owner_;
        const EngineState& state_;
    };

    // Starts a pass: drops the entries no side has asked for in a while and looks up the facts and
    // position lists of the others.
    Pass begin(const EngineState& state);

    // Entries held (tests).
    std::size_t size() const noexcept { return entries_.size(); }

    // Passes an entry stays without being asked for.
    static constexpr std::uint64_t kIdlePasses = 100;

private:
    struct Entry {
        std::string id;
        std::uint64_t stamp = 0;  // new whenever `symbols` changes; unique over every entry
        std::uint64_t used = 0;   // the last pass that asked for it
        AccountFacts facts;
        const std::vector<PositionEntry>* positions = nullptr;  // this pass's list, null: none
        std::vector<std::string> symbols;                       // the list's symbols, in order
        std::vector<std::uint32_t> firsts;                      // the first place of each symbol, in symbol order
    };

    Entry& entry_for(const EngineState& state, const std::string& account_id);
    void refresh(const EngineState& state, Entry& entry);
    static std::uint32_t first_place(const Entry& entry, const std::string& symbol) noexcept;

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::uint32_t> slots_;  // entry place by account id
    std::uint64_t pass_ = 0;
    std::uint64_t last_stamp_ = 0;
};

// What the loop remembers of one trade_configs entry: where its tab sat and its two side hints.
struct TabHints {
    std::uint64_t tab_id = 0;
    std::size_t slot = SIZE_MAX;  // the tab's place in state.tabs
    SideHint a;
    SideHint b;
};

// The hints of every trade_configs entry, by its place in the list, and the account entries.
class LoopLookups {
public:
    // The hints of the k-th trade_configs entry, whose tab id is `tab_id` (fresh ones when the
    // entry at that place had another id before).
    TabHints& hints(std::size_t k, std::uint64_t tab_id);
    // The tab of the entry: the one find_tab gave for it before while that place of state.tabs
    // still holds its id, else find_tab's answer. Engine lock held.
    static const TabState* tab(const EngineState& state, TabHints& hints);
    // Keeps the hints of the first `count` entries only.
    void keep(std::size_t count);

    SideLookups sides;

private:
    std::vector<TabHints> rows_;
};

}  // namespace tolvek
