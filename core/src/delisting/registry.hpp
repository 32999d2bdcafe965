// The delisting registry's rules: the fixed table of delisting sources, the per-symbol upsert the
// announcement readers share, the title test that keeps reversal notices out, the entries of the
// sources that only give (symbol, time) pairs, and the reading of every stored source back from
// the trade database at start-up. Nothing here takes the engine lock; callers hold it while they
// change the registry and release it before any database call.
#pragma once

#include "delisting/records.hpp"
#include "trade_db/trade_db.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The symbols of one registry source.
using DelistingSymbolMap = DelistingRegistry::mapped_type;

enum class DelistingProductKind { perp, spot };

// One row of DELISTING_SOURCES: a registry key, its name on the pages, the account exchange ids
// it applies to and the product kind of the sides it concerns.
struct DelistingSource {
    std::string_view key;
    std::string_view display_name;
    std::span<const std::string_view> exchanges;
    DelistingProductKind product_kind;

    // Whether a tab side on an account of this exchange id, trading spot or not, is concerned.
    // The exchange id is compared exactly; an empty id concerns no source.
    bool applies_to(std::string_view exchange_id, bool spot) const noexcept;
};

inline constexpr std::string_view kKucoinDelistingSource = "kucoin";
inline constexpr std::string_view kBinanceSpotDelistingSource = "binance_spot";
inline constexpr std::string_view kBinancePerpDelistingSource = "binance_perp";
inline constexpr std::string_view kBybitPerpDelistingSource = "bybit_perp";
inline constexpr std::string_view kBybitSpotDelistingSource = "bybit_spot";
inline constexpr std::string_view kBitgetPerpDelistingSource = "bitget_perp";
inline constexpr std::string_view kBitgetSpotDelistingSource = "bitget_spot";
inline constexpr std::string_view kOkxPerpDelistingSource = "okx_perp";
inline constexpr std::string_view kHyperliquidPerpDelistingSource = "hyperliquid_perp";

namespace delisting_source_ids {
inline constexpr std::string_view kucoin[] = {"kucoin", "kucoin_perp"};
inline constexpr std::string_view binance_spot[] = {"binance_spot", "binance_pm"};
inline constexpr std::string_view binance_perp[] = {"binance", "binance_perp", "binance_pm"};
// No account carries "bybit_spot" or "bitget_uta_spot" for Bybit's and Bitget's spot sides; the
// pre-trade check maps a spot side of such an account to these ids itself.
inline constexpr std::string_view bybit_perp[] = {"bybit"};
inline constexpr std::string_view bybit_spot[] = {"bybit_spot"};
inline constexpr std::string_view bitget_perp[] = {"bitget", "bitget_uta", "bitget_uta_usdc"};
inline constexpr std::string_view bitget_spot[] = {"bitget_uta_spot"};
inline constexpr std::string_view okx_perp[] = {"okx"};
inline constexpr std::string_view hyperliquid_perp[] = {"hyperliquid"};
}  // namespace delisting_source_ids

// The nine delisting sources in display order (the delistings page carries the same rows).
inline constexpr std::array<DelistingSource, 9> DELISTING_SOURCES{{
    {kKucoinDelistingSource, "KuCoin", delisting_source_ids::kucoin, DelistingProductKind::perp},
    {kBinanceSpotDelistingSource, "Binance Spot", delisting_source_ids::binance_spot, DelistingProductKind::spot},
    {kBinancePerpDelistingSource, "Binance USD-M Perp", delisting_source_ids::binance_perp, DelistingProductKind::perp},
    {kBybitPerpDelistingSource, "Bybit USDT Perp", delisting_source_ids::bybit_perp, DelistingProductKind::perp},
    {kBybitSpotDelistingSource, "Bybit Spot", delisting_source_ids::bybit_spot, DelistingProductKind::spot},
    {kBitgetPerpDelistingSource, "Bitget Perp", delisting_source_ids::bitget_perp, DelistingProductKind::perp},
    {kBitgetSpotDelistingSource, "Bitget Spot", delisting_source_ids::bitget_spot, DelistingProductKind::spot},
    {kOkxPerpDelistingSource, "OKX Perp", delisting_source_ids::okx_perp, DelistingProductKind::perp},
    {kHyperliquidPerpDelistingSource, "Hyperliquid Perp", delisting_source_ids::hyperliquid_perp,
     DelistingProductKind::perp},
}};

// Stores a copy of the entry under the symbol unless the map already holds an entry for it with a
// later release time; equal release times let this (later) call win.
void upsert_pending_delisting(DelistingSymbolMap& map, std::string_view symbol, const PendingDelisting& entry);

// True when the title announces a postponement, rescheduling, relisting or resumption rather than
// a delisting: it contains "postpone", "reschedule", "relist" or "resume" after folding A-Z to
// lower case (plain substrings, so longer words count too).
bool is_delisting_reversal_title(std::string_view title) noexcept;

// Title prefixes of the sources without announcements; the symbol follows the prefix.
inline constexpr std::string_view kBinanceSpotDelistingTitle = "Binance Spot delist scheduled for ";
inline constexpr std::string_view kBinancePerpDelistingTitle = "Binance USD-M Perp delisting scheduled for ";
inline constexpr std::string_view kBybitPerpDelistingTitle = "Bybit USDT Perp delisting scheduled for ";
inline constexpr std::string_view kBitgetPerpDelistingTitle = "Bitget Perp delisting scheduled for ";
inline constexpr std::string_view kBitgetSpotDelistingTitle = "Bitget Spot delisting scheduled for ";
inline constexpr std::string_view kOkxPerpDelistingTitle = "OKX Perp delisting scheduled for ";

// The entry of a source without announcements: id 0, the title prefix and the symbol, no url, and
// the time as both release and delisting time.
PendingDelisting scheduled_delisting(std::string_view title_prefix, std::string_view symbol, std::int64_t time_ms);

// The symbol map of such a source from its pairs, in order: of two pairs for one symbol the later
// one stays.
DelistingSymbolMap scheduled_delisting_map(std::string_view title_prefix, const std::vector<DelistingPair>& pairs);

// One (symbol, delisting time) pair per entry of the map, in symbol order: what the source's table
// stores, so that the table holds exactly what the registry holds.
std::vector<DelistingPair> scheduled_delisting_pairs(const DelistingSymbolMap& map);

// ---- Start-up load ----

inline constexpr std::int64_t kDelistingLoadMaxAgeMs = 86'400'000;

// now - 24 hours, stopping at the smallest 64-bit value.
std::int64_t delisting_load_cutoff(std::int64_t now_ms) noexcept;

// The KuCoin and Bybit Spot maps from their stored announcements (newest first, as the database
// gives them): reversal titles, announcements without symbols and those whose delisting time is
// before the cut-off are left out; the rest are upserted under each of their symbols.
DelistingSymbolMap kucoin_delisting_map(const std::vector<KucoinDelistingAnnouncement>& announcements,
                                        std::int64_t cutoff_ms);
DelistingSymbolMap bybit_spot_delisting_map(const std::vector<BybitSpotDelistingAnnouncement>& announcements,
                                            std::int64_t cutoff_ms);

// One source that the start-up load reads back, with the name its log lines use:
// "Loaded {name} pending delistings from DB: {count}" and
// "Failed to load {name} delisting announcements from DB: {error}".
struct StoredDelistingSource {
    std::string_view key;
    std::string_view log_name;
    std::expected<DelistingSymbolMap, std::string> (*read)(const TradeDb& db, std::int64_t cutoff_ms);
};

// The eight stored sources in load order (hyperliquid_perp lives in memory only).
const std::array<StoredDelistingSource, 8>& stored_delisting_sources();

}  // namespace tolvek
