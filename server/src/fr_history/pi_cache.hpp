// The process-wide cache of fetched premium-index series, shared by every venue of the realtime
// funding history: one series per (exchange, symbol) as the request wrote them, served again for
// 30 seconds, at most 200 of them. Its lock is held for the look-up and the store only, never
// across a fetch, so two requests may fetch at once; the later store wins.
#pragma once

#include "engine/arms/premium_index.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tolvek {

// An entry is served while now - fetched_at is at most this.
inline constexpr std::uint64_t kPremiumIndexRangeFreshMs = 29'999;
inline constexpr std::size_t kPremiumIndexRangeCacheLimit = 200;

// A series and the range it was fetched for: a point outside [start, end] may exist at the venue
// even though the series lacks it.
struct PremiumIndexRange {
    PremiumIndexSeries series;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

using PremiumIndexFetch = std::function<boost::asio::awaitable<std::expected<PremiumIndexSeries, std::string>>()>;

// A fresh entry of the key as it is (whatever range was asked now), else the fetch's series for
// [start, end], stored when it succeeds. A failed fetch leaves the cache as it was. A store first
// drops the entries 30 s old or older, then, at the limit, the oldest one.
boost::asio::awaitable<std::expected<PremiumIndexRange, std::string>> get_cached_premium_index_range(
    std::string exchange, std::string symbol, std::int64_t start_ms, std::int64_t end_ms, PremiumIndexFetch fetch);

// Test hooks.
namespace premium_index_range_cache {
void clear();
std::size_t size();
}  // namespace premium_index_range_cache

}  // namespace tolvek
