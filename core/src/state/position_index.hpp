// The positions of every account indexed by (account id, symbol), built once from the engine
// state's position lists for one hold of the engine lock: the tab loop and the state snapshot ask
// for two sides of every tab, and scanning an account's list for each would make a pass grow with
// the square of the tab count. The index answers what the scan answers: the first position of the
// account, in list order, whose symbol is exactly the one asked for.
#pragma once

#include "exchange/query_types.hpp"
#include "state/engine_state.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

class PositionIndex {
public:
    PositionIndex() = default;
    // Views into `positions`: the index is valid while those lists stay as they are (the lock that
    // guards them held, nothing written).
    explicit PositionIndex(const std::map<std::string, std::vector<PositionEntry>>& positions);

    // The first position of the account with exactly this symbol, or null.
    const PositionEntry* find(std::string_view account_id, std::string_view symbol) const noexcept;

    // Distinct (account, symbol) pairs held.
    std::size_t size() const noexcept { return count_; }

private:
    struct Slot {
        std::string_view account;
        const PositionEntry* position = nullptr;  // null: a free slot
        std::size_t hash = 0;
    };
    static std::size_t hash_of(std::string_view account, std::string_view symbol) noexcept;

    // Open addressing with linear probing; the size is a power of two, at most half of it used.
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// The positions of a tab's two sides (null: none), found once for all the checks of a pass.
struct SidePositions {
    const PositionEntry* a = nullptr;
    const PositionEntry* b = nullptr;
};

inline SidePositions side_positions(const PositionIndex& index, const TabState& tab) noexcept {
    return {index.find(tab.account_id_a, tab.symbol_a), index.find(tab.account_id_b, tab.symbol_b)};
}

}  // namespace tolvek
