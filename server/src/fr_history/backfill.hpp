// The backfill pass: walks one venue's settled funding rates backwards, one window per pending
// symbol, stores what comes back and decides when a symbol's history is complete.
#pragma once

#include "fr_history/db.hpp"
#include "fr_history/mod.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek::fr_history {

inline constexpr std::int64_t kBackfillTargetsPerPass = 100;
inline constexpr std::uint64_t kKucoinBackfillWindowMs = 7'776'000'000;  // 90 days
inline constexpr std::uint64_t kBackfillTargetAgeMs = 604'800'000;       // 7 days
inline constexpr std::uint32_t kBitgetBackfillPageSize = 100;
inline constexpr std::uint32_t kBitgetBackfillMaxPages = 100;

// One symbol's run of empty windows: the earliest_ms it was seen with and how many in a row.
struct EmptyWindowState {
    std::optional<std::int64_t> earliest_ms;
    std::uint32_t empty_count = 0;
};

using EmptyWindowMap = std::map<std::string, EmptyWindowState, std::less<>>;

// The empty-window memory of the venues that complete on two empty windows (all but bitget_uta).
// Lives with the collector and is lent to every pass; a restart forgets it.
struct EmptyWindowMemory {
    EmptyWindowMap bybit;
    EmptyWindowMap binance_perp;
    EmptyWindowMap kucoin;
    EmptyWindowMap hyperliquid;
    EmptyWindowMap okx;
    EmptyWindowMap grvt;
    EmptyWindowMap bingx;
};

// The one-time job's done flag in fr_meta.
inline constexpr std::string_view kBinanceRecentDoneKey = "binance_recent_backfill_done_v1";

// One backfill window for each of at most 100 pending symbols of the venue, least recently
// attempted first. Request failures are recorded per symbol; a database failure ends the pass and
// is returned, leaving the remaining targets for a later pass.
boost::asio::awaitable<std::expected<void, std::string>> backfill_pass(std::string venue,
                                                                       std::shared_ptr<FrHistoryDb> db,
                                                                       FrHistoryContext ctx, EmptyWindowMemory& memory);

// The backfill collector: after the start delay the one-time Binance seven-day job (once per
// database), then a tick every backfill_interval_sec (at least 1 s): the symbol refresh when the
// last one is an hour old, then one backfill pass per venue. Every failure is logged and the task
// goes on; it ends only at a wait after the stop.
boost::asio::awaitable<void> run_fr_backfill(std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx,
                                             FrHistoryConfig config, std::stop_token stop = {});

}  // namespace tolvek::fr_history
