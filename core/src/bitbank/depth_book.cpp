#include "bitbank/depth_book.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace tolvek {
template <bool Asks>
std::vector<typename BitbankBookSide<Asks>::Level>::iterator BitbankBookSide<Asks>::position(std::uint64_t key) {
    // Most changes are near the best level, at the back: walk a few levels down from there (cheaper
    // than a search whose branches cannot be predicted), then search the rest.
    constexpr std::size_t kNearTop = 32;
    auto at = levels_.end();
    for (std::size_t n = 0; n < kNearTop; ++n) {
        if (at == levels_.begin()) return at;
        auto below = std::prev(at);
        if (worse(below->first, key)) return at;
        at = below;
    }
    return std::lower_bound(levels_.begin(), at, key,
                            [](const Level& level, std::uint64_t k) { return worse(level.first, k); });
}

template <bool Asks>
void BitbankBookSide<Asks>::set(std::uint64_t key, double amount) {
    auto at = position(key);
    if (at != levels_.end() && at->first == key)
        at->second = amount;
    else
        levels_.insert(at, Level{key, amount});
}

template <bool Asks>
void BitbankBookSide<Asks>::erase(std::uint64_t key) {
    auto at = position(key);
    if (at != levels_.end() && at->first == key) levels_.erase(at);
}

template <bool Asks>
bool BitbankBookSide<Asks>::contains(std::uint64_t key) const {
    auto at = std::lower_bound(levels_.begin(), levels_.end(), key,
                               [](const Level& level, std::uint64_t k) { return worse(level.first, k); });
    return at != levels_.end() && at->first == key;
}

template <bool Asks>
void BitbankBookSide<Asks>::assign(const std::vector<BitbankLevel>& levels) {
    levels_.clear();
    levels_.reserve(levels.size());
    for (const BitbankLevel& level : levels)
        if (level.amount > 0) levels_.emplace_back(level.key, level.amount);
    // Sorting keeps the message order of equal keys; the last of each run is the one that counts.
    std::stable_sort(levels_.begin(), levels_.end(),
                     [](const Level& a, const Level& b) { return worse(a.first, b.first); });
    auto out = levels_.begin();
    for (auto it = levels_.begin(); it != levels_.end(); ++it) {
        auto next = std::next(it);
        if (next != levels_.end() && next->first == it->first) continue;
        *out++ = *it;
    }
    levels_.erase(out, levels_.end());
}

template class BitbankBookSide<true>;
template class BitbankBookSide<false>;

namespace {

template <class Side>
void apply_levels(Side& side, const std::vector<BitbankLevel>& levels) {
    for (const BitbankLevel& level : levels) {
        if (level.amount > 0)
            side.set(level.key, level.amount);
        else
            side.erase(level.key);
    }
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
        best.bid_price = bitbank_key_price(bids.best().first);
        best.bid_size = bids.best().second;
    }
    if (!asks.empty()) {
        best.ask_price = bitbank_key_price(asks.best().first);
        best.ask_size = asks.best().second;
    }
    return best;
}

void apply_bitbank_depth_diff(BitbankDepthBook& book, const BitbankDepthDiff& diff) {
    apply_levels(book.asks, diff.asks);
    apply_levels(book.bids, diff.bids);
}

void apply_bitbank_depth_whole(BitbankDepthBook& book, const std::vector<BitbankLevel>& asks,
                               const std::vector<BitbankLevel>& bids, std::uint64_t sequence) {
    book.asks.assign(asks);
    book.bids.assign(bids);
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
