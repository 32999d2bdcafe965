#include "delisting/registry.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include "base/text.hpp"

#include "base/text.hpp"
namespace tolvek {
#include "base/text.hpp"

#include "base/text.hpp"
bool DelistingSource::applies_to(std::string_view exchange_id, bool spot) const noexcept {
#include "base/text.hpp"
    if (exchange_id.empty() || spot != (product_kind == DelistingProductKind::spot)) return false;
#include "base/text.hpp"
    return std::find(exchanges.begin(), exchanges.end(), exchange_id) != exchanges.end();
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
void upsert_pending_delisting(DelistingSymbolMap& map, std::string_view symbol, const PendingDelisting& entry) {
#include "base/text.hpp"
    auto it = map.find(std::string(symbol));
#include "base/text.hpp"
    if (it == map.end()) {
#include "base/text.hpp"
        map.emplace(std::string(symbol), entry);
#include "base/text.hpp"
        return;
#include "base/text.hpp"
    }
#include "base/text.hpp"
    if (entry.release_time_ms < it->second.release_time_ms) return;
#include "base/text.hpp"
    it->second = entry;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
bool is_delisting_reversal_title(std::string_view title) noexcept {
#include "base/text.hpp"
    const std::string folded = to_ascii_lower(title);
#include "base/text.hpp"
    for (std::string_view word : {"postpone", "reschedule", "relist", "resume"})
#include "base/text.hpp"
        if (folded.find(word) != std::string::npos) return true;
#include "base/text.hpp"
    return false;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
PendingDelisting scheduled_delisting(std::string_view title_prefix, std::string_view symbol, std::int64_t time_ms) {
#include "base/text.hpp"
    PendingDelisting entry;
#include "base/text.hpp"
    entry.announcement_id = 0;
#include "base/text.hpp"
    entry.title.reserve(title_prefix.size() + symbol.size());
#include "base/text.hpp"
    entry.title.append(title_prefix).append(symbol);
#include "base/text.hpp"
    entry.release_time_ms = time_ms;
#include "base/text.hpp"
    entry.delisting_at_ms = time_ms;
#include "base/text.hpp"
    return entry;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
DelistingSymbolMap scheduled_delisting_map(std::string_view title_prefix, const std::vector<DelistingPair>& pairs) {
#include "base/text.hpp"
    DelistingSymbolMap map;
#include "base/text.hpp"
    for (const DelistingPair& pair : pairs)
#include "base/text.hpp"
        map.insert_or_assign(pair.symbol, scheduled_delisting(title_prefix, pair.symbol, pair.time_ms));
#include "base/text.hpp"
    return map;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
std::vector<DelistingPair> scheduled_delisting_pairs(const DelistingSymbolMap& map) {
#include "base/text.hpp"
    std::vector<DelistingPair> pairs;
#include "base/text.hpp"
    pairs.reserve(map.size());
#include "base/text.hpp"
    for (const auto& [symbol, entry] : map)
#include "base/text.hpp"
        pairs.push_back(DelistingPair{symbol, entry.delisting_at_ms.value_or(entry.release_time_ms)});
#include "base/text.hpp"
    return pairs;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
std::int64_t delisting_load_cutoff(std::int64_t now_ms) noexcept {
#include "base/text.hpp"
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
#include "base/text.hpp"
    if (now_ms < lowest + kDelistingLoadMaxAgeMs) return lowest;
#include "base/text.hpp"
    return now_ms - kDelistingLoadMaxAgeMs;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
namespace {
#include "base/text.hpp"

#include "base/text.hpp"
// Whether a stored announcement still counts at start-up.
#include "base/text.hpp"
bool loadable(std::string_view title, const std::vector<std::string>& symbols,
#include "base/text.hpp"
              const std::optional<std::int64_t>& delisting_at_ms, std::int64_t cutoff_ms) {
#include "base/text.hpp"
    if (is_delisting_reversal_title(title)) return false;
#include "base/text.hpp"
    if (symbols.empty()) return false;
#include "base/text.hpp"
    return !delisting_at_ms || *delisting_at_ms >= cutoff_ms;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
}  // namespace
#include "base/text.hpp"

#include "base/text.hpp"
DelistingSymbolMap kucoin_delisting_map(const std::vector<KucoinDelistingAnnouncement>& announcements,
#include "base/text.hpp"
                                        std::int64_t cutoff_ms) {
#include "base/text.hpp"
    DelistingSymbolMap map;
#include "base/text.hpp"
    for (const auto& a : announcements) {
#include "base/text.hpp"
        if (!loadable(a.title, a.symbols, a.delisting_at_ms, cutoff_ms)) continue;
#include "base/text.hpp"
        const PendingDelisting entry{a.id, a.title, a.url, a.release_time_ms, a.delisting_at_ms};
#include "base/text.hpp"
        for (const std::string& symbol : a.symbols) upsert_pending_delisting(map, symbol, entry);
#include "base/text.hpp"
    }
#include "base/text.hpp"
    return map;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
DelistingSymbolMap bybit_spot_delisting_map(const std::vector<BybitSpotDelistingAnnouncement>& announcements,
#include "base/text.hpp"
                                            std::int64_t cutoff_ms) {
#include "base/text.hpp"
    DelistingSymbolMap map;
#include "base/text.hpp"
    for (const auto& a : announcements) {
#include "base/text.hpp"
        if (!loadable(a.title, a.symbols, a.delisting_at_ms, cutoff_ms)) continue;
#include "base/text.hpp"
        const PendingDelisting entry{0, a.title, a.url, a.publish_time_ms, a.delisting_at_ms};
#include "base/text.hpp"
        for (const std::string& symbol : a.symbols) upsert_pending_delisting(map, symbol, entry);
#include "base/text.hpp"
    }
#include "base/text.hpp"
    return map;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
namespace {
#include "base/text.hpp"

#include "base/text.hpp"
using SourceRead = std::expected<DelistingSymbolMap, std::string>;
#include "base/text.hpp"

#include "base/text.hpp"
SourceRead read_kucoin(const TradeDb& db, std::int64_t cutoff_ms) {
#include "base/text.hpp"
    auto rows = db.kucoin_delisting_announcements();
#include "base/text.hpp"
    if (!rows) return std::unexpected(std::move(rows.error()));
#include "base/text.hpp"
    return kucoin_delisting_map(*rows, cutoff_ms);
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
SourceRead read_bybit_spot(const TradeDb& db, std::int64_t cutoff_ms) {
#include "base/text.hpp"
    auto rows = db.bybit_spot_delisting_announcements();
#include "base/text.hpp"
    if (!rows) return std::unexpected(std::move(rows.error()));
#include "base/text.hpp"
    return bybit_spot_delisting_map(*rows, cutoff_ms);
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
// A table source: every stored row, however old (there is no cut-off for these).
#include "base/text.hpp"
template <std::expected<std::vector<DelistingPair>, std::string> (TradeDb::*Rows)() const,
#include "base/text.hpp"
          const std::string_view* Title>
#include "base/text.hpp"
SourceRead read_table(const TradeDb& db, std::int64_t) {
#include "base/text.hpp"
    auto rows = (db.*Rows)();
#include "base/text.hpp"
    if (!rows) return std::unexpected(std::move(rows.error()));
#include "base/text.hpp"
    return scheduled_delisting_map(*Title, *rows);
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
const std::array<StoredDelistingSource, 8> kStoredSources{{
#include "base/text.hpp"
    {kKucoinDelistingSource, "KuCoin", &read_kucoin},
#include "base/text.hpp"
    {kBinanceSpotDelistingSource, "Binance Spot",
#include "base/text.hpp"
     &read_table<&TradeDb::binance_spot_delistings, &kBinanceSpotDelistingTitle>},
#include "base/text.hpp"
    {kBinancePerpDelistingSource, "Binance Perp",
#include "base/text.hpp"
     &read_table<&TradeDb::binance_perp_delistings, &kBinancePerpDelistingTitle>},
#include "base/text.hpp"
    {kBybitPerpDelistingSource, "Bybit Perp", &read_table<&TradeDb::bybit_perp_delistings, &kBybitPerpDelistingTitle>},
#include "base/text.hpp"
    {kBybitSpotDelistingSource, "Bybit Spot", &read_bybit_spot},
#include "base/text.hpp"
    {kBitgetPerpDelistingSource, "Bitget Perp",
#include "base/text.hpp"
     &read_table<&TradeDb::bitget_perp_delistings, &kBitgetPerpDelistingTitle>},
#include "base/text.hpp"
    {kBitgetSpotDelistingSource, "Bitget Spot",
#include "base/text.hpp"
     &read_table<&TradeDb::bitget_spot_delistings, &kBitgetSpotDelistingTitle>},
#include "base/text.hpp"
    {kOkxPerpDelistingSource, "OKX Perp", &read_table<&TradeDb::okx_perp_delistings, &kOkxPerpDelistingTitle>},
#include "base/text.hpp"
}};
#include "base/text.hpp"

#include "base/text.hpp"
}  // namespace
#include "base/text.hpp"

#include "base/text.hpp"
const std::array<StoredDelistingSource, 8>& stored_delisting_sources() {
#include "base/text.hpp"
    return kStoredSources;
#include "base/text.hpp"
}
#include "base/text.hpp"

#include "base/text.hpp"
}  // namespace tolvek
