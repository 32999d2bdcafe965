// A held position as the account readers store it, for tests of what reads positions.
#pragma once

#include "exchange/query_types.hpp"

#include <string>
#include <utility>

namespace tolvek::test {

inline PositionEntry position(std::string symbol, double size, std::string side = "long") {
    PositionEntry p;
    p.symbol = std::move(symbol);
    p.size = size;
    p.side = std::move(side);
    return p;
}

}  // namespace tolvek::test
