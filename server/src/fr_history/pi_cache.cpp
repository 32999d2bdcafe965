/*
 * Keeps fetched premium index ranges in one process-wide map and fetches only when the entry for
 * an exchange and symbol is missing or too old. The asked start and end are not part of the key,
 * so a hit comes back with the bounds it was stored with.
 */
#include "fr_history/pi_cache.hpp"

#include "base/clock.hpp"
#include "base/shared.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

struct Entry {
    PremiumIndexRange range;
    std::uint64_t fetched_at = 0;
};
using Key = std::pair<std::string, std::string>;
using Map = std::map<Key, Entry>;

Shared<Map>& cache() {
    static Shared<Map> instance;
    return instance;
}

std::uint64_t age_of(std::uint64_t now, std::uint64_t then) {
    // Another caller may store an entry after this one read its clock; such an entry counts as age
    // 0 instead of wrapping.
    return now > then ? now - then : 0;
}

}  // namespace

boost::asio::awaitable<std::expected<PremiumIndexRange, std::string>> get_cached_premium_index_range(
    std::string exchange, std::string symbol, std::int64_t start_ms, std::int64_t end_ms, PremiumIndexFetch fetch) {
    const std::uint64_t now = now_ms();
    Key key{std::move(exchange), std::move(symbol)};
    // The range is copied out under the lock, which is released before the fetch suspends. Callers
    // that miss together therefore each fetch, and the last one to store wins.
    std::optional<PremiumIndexRange> fresh;
    {
        auto map = cache().lock();
        auto it = map->find(key);
        if (it != map->end() && age_of(now, it->second.fetched_at) <= kPremiumIndexRangeFreshMs)
            fresh = it->second.range;
    }
    if (fresh) co_return std::move(*fresh);
    auto series = co_await fetch();
    // A failure is not cached, so the next call tries again.
    if (!series) co_return std::unexpected(std::move(series.error()));
    PremiumIndexRange range{std::move(*series), start_ms, end_ms};
    {
        auto map = cache().lock();
        std::erase_if(
            *map, [&](const auto& item) { return age_of(now, item.second.fetched_at) > kPremiumIndexRangeFreshMs; });
        if (map->size() >= kPremiumIndexRangeCacheLimit) {
            auto oldest = std::min_element(map->begin(), map->end(), [](const auto& a, const auto& b) {
                return a.second.fetched_at < b.second.fetched_at;
            });
            map->erase(oldest);
        }
        (*map)[std::move(key)] = Entry{range, now};
    }
    co_return range;
}

namespace premium_index_range_cache {
void clear() {
    cache().lock()->clear();
}
std::size_t size() {
    return cache().lock()->size();
}
}  // namespace premium_index_range_cache

}  // namespace tolvek
