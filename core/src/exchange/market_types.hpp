// The live market record of one tab side, written by the shared market streams.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvek {

// One depth level.
struct BookLevel {
    double price = 0.0;
    double size = 0.0;
    bool operator==(const BookLevel&) const = default;
};

// Best bid and ask with sizes, depth, open interest, mark and index price of one tab side. Prices
// are in the quote currency of the venue's symbol, sizes in its base unit; 0 means not known yet.
struct LegBook {
    double best_bid_price = 0.0;
    double best_bid_size = 0.0;
    double best_ask_price = 0.0;
    double best_ask_size = 0.0;
    std::vector<BookLevel> depth_bids;  // best first; empty when the venue's stream gives no depth
    std::vector<BookLevel> depth_asks;  // best first
    std::uint64_t updated_ms = 0;       // last top-of-book write; 0 = never
    double open_interest_usdt = 0.0;    // as a quote-currency amount
    double open_interest_qty = 0.0;     // in contracts or base units
    std::uint64_t oi_updated_ms = 0;
    bool oi_from_ws = false;  // last open-interest write came from a stream
    double mark_price = 0.0;
    bool mark_price_from_ws = false;
    double index_price = 0.0;

    bool operator==(const LegBook&) const = default;
};

// The current funding of one symbol on one venue (also the answer of the REST funding query).
struct FundingInfo {
    double rate = 0.0;                     // one interval's rate as a fraction (0.0001 = 0.01 %)
    std::uint64_t next_settlement_ms = 0;  // 0 = not known
    std::uint64_t interval_hours = 0;      // 0 = not known
    double cap_upper = 0.0;                // 0 = none published
    double cap_lower = 0.0;
    bool from_ws = false;  // last written by a stream (false: by a REST read)

    bool operator==(const FundingInfo&) const = default;
};

}  // namespace tolvek
