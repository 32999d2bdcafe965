#include "bitbank/depth_book.hpp"

#include <cmath>
#include <limits>

namespace tolvek {
namespace {

template <class Side>
void apply_levels(Side& side, const std::vector<BitbankLevel>& levels) {
    for (const BitbankLevel& level : levels) {
        if (level.amount > 0)
            side.insert_or_assign(level.key, level.amount);
        else
            side.erase(level.key);
    }
}

template <class Side>
void fill_side(Side& side, const std::vector<BitbankLevel>& levels) {
    side.clear();
    for (const BitbankLevel& level : levels)
        if (level.amount > 0) side.insert_or_assign(level.key, level.amount);
}

}  // namespace

std::uint64_t bitbank_price_key(double price) noexcept {
    const double scaled = std::round(price * kBitbankPriceScale);  // half away from zero
    if (!(scaled > 0)) return 0;                                   // negative, zero or NaN
    // 2^64 is exactly representable; anything at or above it saturates.
    if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
}

BitbankBest BitbankDepthBook::best() const {
    BitbankBest best;
    if (!bids.empty()) {
        best.bid_price = bitbank_key_price(bids.begin()->first);
        best.bid_size = bids.begin()->second;
    }
    if (!asks.empty()) {
        best.ask_price = bitbank_key_price(asks.begin()->first);
        best.ask_size = asks.begin()->second;
    }
    return best;
}

void apply_bitbank_depth_diff(BitbankDepthBook& book, const BitbankDepthDiff& diff) {
    apply_levels(book.asks, diff.asks);
    apply_levels(book.bids, diff.bids);
}

void apply_bitbank_depth_whole(BitbankDepthBook& book, const std::vector<BitbankLevel>& asks,
                               const std::vector<BitbankLevel>& bids, std::uint64_t sequence) {
    fill_side(book.asks, asks);
    fill_side(book.bids, bids);
    book.last_sequence = sequence;
    book.initialized = true;
    std::deque<BitbankDepthDiff> held;
    held.swap(book.pending);
    for (const BitbankDepthDiff& diff : held) {
        if (diff.sequence <= book.last_sequence) continue;
        apply_bitbank_depth_diff(book, diff);
        book.last_sequence = diff.sequence;
    }
}

bool take_bitbank_depth_diff(BitbankDepthBook& book, const BitbankDepthDiff& diff) {
    if (!book.initialized) {
        // A snapshot that never comes must not grow the list without end; the newest count most.
        if (book.pending.size() >= kBitbankPendingDiffLimit) book.pending.pop_front();
        book.pending.push_back(diff);
        return false;
    }
    if (diff.sequence <= book.last_sequence) return false;
    apply_bitbank_depth_diff(book, diff);
    book.last_sequence = diff.sequence;
    return true;
}

}  // namespace tolvek
