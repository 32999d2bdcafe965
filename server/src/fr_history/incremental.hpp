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

}  // namespace tolvek::fr_history
