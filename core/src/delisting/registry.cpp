#include "delisting/registry.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tolvek {

bool DelistingSource::applies_to(std::string_view exchange_id, bool spot) const noexcept {
    if (exchange_id.empty() || spot != (product_kind == DelistingProductKind::spot)) return false;
    return std::find(exchanges.begin(), exchanges.end(), exchange_id) != exchanges.end();
}

void upsert_pending_delisting(DelistingSymbolMap& map, std::string_view symbol, const PendingDelisting& entry) {
    auto it = map.find(std::string(symbol));
    if (it == map.end()) {
        map.emplace(std::string(symbol), entry);
        return;
    }
    if (entry.release_time_ms < it->second.release_time_ms) return;
    it->second = entry;
}

bool is_delisting_reversal_title(std::string_view title) noexcept {
    const std::string folded = to_ascii_lower(title);
    for (std::string_view word : {"postpone", "reschedule", "relist", "resume"})
        if (folded.find(word) != std::string::npos) return true;
    return false;
}

PendingDelisting scheduled_delisting(std::string_view title_prefix, std::string_view symbol, std::int64_t time_ms) {
    PendingDelisting entry;
    entry.announcement_id = 0;
    entry.title.reserve(title_prefix.size() + symbol.size());
    entry.title.append(title_prefix).append(symbol);
    entry.release_time_ms = time_ms;
    entry.delisting_at_ms = time_ms;
    return entry;
}

DelistingSymbolMap scheduled_delisting_map(std::string_view title_prefix, const std::vector<DelistingPair>& pairs) {
    DelistingSymbolMap map;
    for (const DelistingPair& pair : pairs)
        map.insert_or_assign(pair.symbol, scheduled_delisting(title_prefix, pair.symbol, pair.time_ms));
    return map;
}

std::vector<DelistingPair> scheduled_delisting_pairs(const DelistingSymbolMap& map) {
    std::vector<DelistingPair> pairs;
    pairs.reserve(map.size());
    for (const auto& [symbol, entry] : map)
        pairs.push_back(DelistingPair{symbol, entry.delisting_at_ms.value_or(entry.release_time_ms)});
    return pairs;
}

std::int64_t delisting_load_cutoff(std::int64_t now_ms) noexcept {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    if (now_ms < lowest + kDelistingLoadMaxAgeMs) return lowest;
    return now_ms - kDelistingLoadMaxAgeMs;
}

namespace {

// Whether a stored announcement still counts at start-up.
bool loadable(std::string_view title, const std::vector<std::string>& symbols,
              const std::optional<std::int64_t>& delisting_at_ms, std::int64_t cutoff_ms) {
    if (is_delisting_reversal_title(title)) return false;
    if (symbols.empty()) return false;
    return !delisting_at_ms || *delisting_at_ms >= cutoff_ms;
}

}  // namespace

DelistingSymbolMap kucoin_delisting_map(const std::vector<KucoinDelistingAnnouncement>& announcements,
                                        std::int64_t cutoff_ms) {
    DelistingSymbolMap map;
    for (const auto& a : announcements) {
        if (!loadable(a.title, a.symbols, a.delisting_at_ms, cutoff_ms)) continue;
        const PendingDelisting entry{a.id, a.title, a.url, a.release_time_ms, a.delisting_at_ms};
        for (const std::string& symbol : a.symbols) upsert_pending_delisting(map, symbol, entry);
    }
    return map;
}

DelistingSymbolMap bybit_spot_delisting_map(const std::vector<BybitSpotDelistingAnnouncement>& announcements,
                                            std::int64_t cutoff_ms) {
    DelistingSymbolMap map;
    for (const auto& a : announcements) {
        if (!loadable(a.title, a.symbols, a.delisting_at_ms, cutoff_ms)) continue;
        const PendingDelisting entry{0, a.title, a.url, a.publish_time_ms, a.delisting_at_ms};
        for (const std::string& symbol : a.symbols) upsert_pending_delisting(map, symbol, entry);
    }
    return map;
}

namespace {

using SourceRead = std::expected<DelistingSymbolMap, std::string>;

SourceRead read_kucoin(const TradeDb& db, std::int64_t cutoff_ms) {
    auto rows = db.kucoin_delisting_announcements();
    if (!rows) return std::unexpected(std::move(rows.error()));
    return kucoin_delisting_map(*rows, cutoff_ms);
}

SourceRead read_bybit_spot(const TradeDb& db, std::int64_t cutoff_ms) {
    auto rows = db.bybit_spot_delisting_announcements();
    if (!rows) return std::unexpected(std::move(rows.error()));
    return bybit_spot_delisting_map(*rows, cutoff_ms);
}

// A table source: every stored row, however old (there is no cut-off for these).
template <std::expected<std::vector<DelistingPair>, std::string> (TradeDb::*Rows)() const,
          const std::string_view* Title>
SourceRead read_table(const TradeDb& db, std::int64_t) {
    auto rows = (db.*Rows)();
    if (!rows) return std::unexpected(std::move(rows.error()));
    return scheduled_delisting_map(*Title, *rows);
}

const std::array<StoredDelistingSource, 8> kStoredSources{{
    {kKucoinDelistingSource, "KuCoin", &read_kucoin},
    {kBinanceSpotDelistingSource, "Binance Spot",
     &read_table<&TradeDb::binance_spot_delistings, &kBinanceSpotDelistingTitle>},
    {kBinancePerpDelistingSource, "Binance Perp",
     &read_table<&TradeDb::binance_perp_delistings, &kBinancePerpDelistingTitle>},
    {kBybitPerpDelistingSource, "Bybit Perp", &read_table<&TradeDb::bybit_perp_delistings, &kBybitPerpDelistingTitle>},
    {kBybitSpotDelistingSource, "Bybit Spot", &read_bybit_spot},
    {kBitgetPerpDelistingSource, "Bitget Perp",
     &read_table<&TradeDb::bitget_perp_delistings, &kBitgetPerpDelistingTitle>},
    {kBitgetSpotDelistingSource, "Bitget Spot",
     &read_table<&TradeDb::bitget_spot_delistings, &kBitgetSpotDelistingTitle>},
    {kOkxPerpDelistingSource, "OKX Perp", &read_table<&TradeDb::okx_perp_delistings, &kOkxPerpDelistingTitle>},
}};

}  // namespace

const std::array<StoredDelistingSource, 8>& stored_delisting_sources() {
    return kStoredSources;
}

}  // namespace tolvek
