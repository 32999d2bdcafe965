// The incremental pass: brings the newest end of every registered symbol of one venue up to date,
// walking older pages after a full answer so that no settlement between the stored newest one and
// the present is skipped.
#pragma once

#include "fr_history/db.hpp"
#include "fr_history/fetchers.hpp"
#include "fr_history/mod.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace tolvek::fr_history {

inline constexpr std::uint64_t kKucoinIncrementalLookbackMs = 7'776'000'000;  // 90 days
inline constexpr std::uint32_t kHyperliquidIncrementalMaxEntries = 2500;
// Pages one symbol's catch-up asks at most in one pass, the first included.
inline constexpr std::uint32_t kIncrementalMaxPages = 50;

// One request (and its older pages) per registered symbol of the venue. Request failures are
// recorded per symbol; a database failure ends the pass and is returned.
boost::asio::awaitable<std::expected<void, std::string>> incremental_pass(
    std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx, std::string venue,
    std::chrono::milliseconds hyperliquid_chunk_pause = kHyperliquidRangeChunkPause);

// One Binance USD-M bulk tick: the latest settlements of every symbol in one request, handed to
// each registered binance_perp symbol (symbols without a row are dropped). A failed request is
// recorded on every registered symbol; a database failure ends the tick and is returned. Skipped
// while the Binance venue pause runs.
boost::asio::awaitable<std::expected<void, std::string>> binance_bulk_tick(std::shared_ptr<FrHistoryDb> db,
                                                                           FrHistoryContext ctx);

// The incremental collector: after the start delay a cycle of incremental passes over seven venues
// every incremental_interval_sec (at least 1 s) and a Binance bulk tick every 300 s, one at a time,
// the two in random order when both are due; missed points of either schedule are dropped. Every
// failure is logged and the task goes on; it ends only at a wait after the stop.
boost::asio::awaitable<void> run_fr_incremental(std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx,
                                                FrHistoryConfig config, std::stop_token stop = {});

}  // namespace tolvek::fr_history
