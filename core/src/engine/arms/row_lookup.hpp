// The row of a table of venue arms that serves a venue. Every table lists, per row, the venues its
// arm serves (one venue, or several that share a protocol); a venue that no row lists has no arm.
#pragma once

#include "exchange/exchange.hpp"

#include <vector>

namespace tolvek {

template <class Row>
const Row* row_for(const std::vector<Row>& rows, ExchangeType exchange) noexcept {
    for (const Row& row : rows)
        for (ExchangeType venue : row.venues)
            if (venue == exchange) return &row;
    return nullptr;
}

}  // namespace tolvek
