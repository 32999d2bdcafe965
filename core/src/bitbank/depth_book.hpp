// The full order book of one Bitbank pair, kept from whole snapshots and sequenced differences:
// prices as fixed-point keys (8 decimals), differences that arrive before the first snapshot held
// back (the newest 1,000 at most) and replayed after it, and older or repeated differences dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace tolvek {

// Held differences of a pair still waiting for its first whole snapshot, newest kept.
inline constexpr std::size_t kBitbankPendingDiffLimit = 1000;
inline constexpr double kBitbankPriceScale = 100'000'000.0;

// price x 1e8 rounded half away from zero; 0 for a negative price or NaN, the largest key above
// the 64-bit range. Prices that differ only beyond the eighth decimal share a key.
std::uint64_t bitbank_price_key(double price) noexcept;
inline double bitbank_key_price(std::uint64_t key) noexcept {
    return static_cast<double>(key) / kBitbankPriceScale;
}

// One readable price level of a message.
struct BitbankLevel {
    std::uint64_t key = 0;
    double amount = 0.0;
    bool operator==(const BitbankLevel&) const = default;
};

// The readable content of one depth difference (`a`, `b`, `s`), levels in message order.
struct BitbankDepthDiff {
    std::uint64_t sequence = 0;  // 0 when missing or unreadable
    std::vector<BitbankLevel> asks;
    std::vector<BitbankLevel> bids;
    bool operator==(const BitbankDepthDiff&) const = default;
};

struct BitbankBest {
    double bid_price = 0.0;  // 0 and 0 for an empty side
    double bid_size = 0.0;
    double ask_price = 0.0;
    double ask_size = 0.0;
};

// One side of a book: price key -> amount, in a vector sorted so that the best level comes last
// (asks by falling key, bids by rising key). The changes of a live book fall near the top, so
// setting and removing a level there moves few entries and allocates nothing.
template <bool Asks>
class BitbankBookSide {
public:
    using Level = std::pair<std::uint64_t, double>;
    using const_iterator = std::vector<Level>::const_iterator;

    void set(std::uint64_t key, double amount);
    void erase(std::uint64_t key);
    // Replaces the side with the levels whose amount is above 0; of repeated keys the last counts.
    void assign(const std::vector<BitbankLevel>& levels);
    void clear() noexcept { levels_.clear(); }

    bool contains(std::uint64_t key) const;
    std::size_t size() const noexcept { return levels_.size(); }
    bool empty() const noexcept { return levels_.empty(); }
    // The best level (lowest ask, highest bid); the side must not be empty.
    const Level& best() const { return levels_.back(); }
    const_iterator begin() const noexcept { return levels_.begin(); }
    const_iterator end() const noexcept { return levels_.end(); }

private:
    // Whether key a sorts before key b: worse prices first.
    static bool worse(std::uint64_t a, std::uint64_t b) noexcept { return Asks ? a > b : a < b; }
    std::vector<Level>::iterator position(std::uint64_t key);

    std::vector<Level> levels_;
};

extern template class BitbankBookSide<true>;
extern template class BitbankBookSide<false>;

struct BitbankDepthBook {
    std::deque<BitbankDepthDiff> pending;  // differences before the first whole snapshot, oldest first
    BitbankBookSide<true> asks;
    BitbankBookSide<false> bids;
    std::uint64_t last_sequence = 0;
    bool initialized = false;

    // Highest bid and lowest ask.
    BitbankBest best() const;
};

// Sets each level with an amount above 0, removes the price of every other, asks first.
void apply_bitbank_depth_diff(BitbankDepthBook& book, const BitbankDepthDiff& diff);

// A whole snapshot: both sides replaced by the levels whose amount is above 0, the sequence set to
// `sequence` (also when lower than before), and the held differences replayed in arrival order,
// each applied only when newer than the sequence reached so far.
void apply_bitbank_depth_whole(BitbankDepthBook& book, const std::vector<BitbankLevel>& asks,
                               const std::vector<BitbankLevel>& bids, std::uint64_t sequence);

// A live difference: held (the oldest dropped beyond the limit) until the book has its first
// snapshot (a copy is kept), then applied only when its sequence is newer than the book's. True
// when applied.
bool take_bitbank_depth_diff(BitbankDepthBook& book, const BitbankDepthDiff& diff);

}  // namespace tolvek
