// The writes both collectors' passes make for one symbol: the venue, the symbol's sync row as the
// pass read it, and the one now of the step.
#pragma once

#include "fr_history/db.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::fr_history {

struct PassStep {
    std::string_view venue;
    FrHistoryDb& db;
    const FrSyncStateRow& row;
    std::uint64_t now;

    const std::string& symbol() const { return row.symbol; }

    // A failed request (or a symbol the venue cannot be asked for): the text becomes last_error.
    std::expected<void, std::string> record_failure(std::string_view error) const {
        return db.record_attempt_error(venue, symbol(), now, error);
    }

    // Settlements that came back: stores them, notes the attempt and clears the last error.
    FrHistoryDb::Result<FrInsertOutcome> store(const std::vector<FundingSettlement>& list) const {
        auto out = db.insert_settlements(venue, symbol(), list);
        if (!out) return out;
        if (auto r = db.touch_attempt(venue, symbol(), now); !r) return std::unexpected(std::move(r.error()));
        if (auto r = db.clear_error(venue, symbol()); !r) return std::unexpected(std::move(r.error()));
        return out;
    }
};

}  // namespace tolvek::fr_history
