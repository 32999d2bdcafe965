/*
 * Keeps Bitget's delistings and the blocked symbols of Bitget and KuCoin up to date. The delisting
 * pass takes the perp list and then the spot list through apply_bitget_source, with a constant
 * BitgetSource saying which registry key, title and table belong to each. The two status passes
 * replace a single member of the engine state and touch no database. The run functions pack the
 * inputs and leave pacing and client to run_job_row.
 */
#include "engine/jobs/status_refreshers.hpp"

#include "base/log.hpp"
#include "bitget_announcements/delistings.hpp"
#include "bitget_uta/symbol_statuses.hpp"
#include "delisting/registry.hpp"
#include "engine/jobs/job_table.hpp"
#include "kucoin/symbol_statuses.hpp"
#include "trade_db/trade_db.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

// One Bitget source: its registry map replaced whole, then its table (when a database is open)
// with exactly the pairs the map keeps.
struct BitgetSource {
    std::string_view key;
    std::string_view title_prefix;
    std::string_view name;  // "Perp" or "Spot" in the log lines
    // A pointer to the TradeDb method that replaces this source's table, so that both sources
    // share one code path. It is called on a database object, hence the null check before its use.
    TradeDb::Result<void> (TradeDb::*replace)(const std::vector<DelistingPair>&) const;
};

// Key, title, name and method must all belong to the same market: a mixed-up entry would compile
// and write one market's pairs into the other's table.
constexpr BitgetSource kBitgetPerp{kBitgetPerpDelistingSource, kBitgetPerpDelistingTitle, "Perp",
                                   &TradeDb::replace_bitget_perp_delistings};
constexpr BitgetSource kBitgetSpot{kBitgetSpotDelistingSource, kBitgetSpotDelistingTitle, "Spot",
                                   &TradeDb::replace_bitget_spot_delistings};

// Replaces, never merges: a symbol missing from `pairs` disappears from the source, and an empty
// but successful list empties it.
void apply_bitget_source(const BitgetSource& source, const std::vector<DelistingPair>& pairs,
                         const EngineStateHandle& state, const std::shared_ptr<TradeDb>& db) {
    DelistingSymbolMap map = scheduled_delisting_map(source.title_prefix, pairs);
    // One row per symbol (the later pair's time): a list naming a symbol twice would otherwise fail
    // the table's primary key and leave the table behind the registry.
    std::vector<DelistingPair> rows = scheduled_delisting_pairs(map);
    {
        // Held just for the assignment; the database write below runs unlocked. The rows were
        // copied out above because the move empties the map.
        auto guard = state->lock();
        guard->pending_delistings[std::string(source.key)] = std::move(map);
    }
    if (!db) return;
    // The parentheses around the member access are required, since a call binds more tightly than
    // `.*`.
    if (auto stored = ((*db).*source.replace)(rows); !stored)
        log::warn(kLog, "Failed to persist Bitget {} delistings: {}", source.name, stored.error());
}

}  // namespace

asio::awaitable<void> refresh_bitget_delistings(net::HttpClient client, EngineStateHandle state,
                                                std::shared_ptr<TradeDb> db, std::stop_token stop) {
    // The client is not moved here because the spot fetch below uses it again.
    auto perp = co_await fetch_bitget_perp_delistings(client);
    if (stop.stop_requested()) co_return;
    // The two sources succeed or fail on their own: if the perp fetch fails and the spot fetch
    // works, perp keeps its old map and table while spot gets new ones.
    if (perp) {
        apply_bitget_source(kBitgetPerp, *perp, state, db);
    } else {
        log::warn(kLog, "Failed to fetch Bitget Perp delistings: {}", perp.error());
    }
    auto spot = co_await fetch_bitget_spot_delistings(client);
    // A stop seen here leaves perp refreshed and spot as it was. Each source still agrees with its
    // own table, since both are written in the same apply step.
    if (stop.stop_requested()) co_return;
    if (spot) {
        apply_bitget_source(kBitgetSpot, *spot, state, db);
    } else {
        log::warn(kLog, "Failed to fetch Bitget Spot delistings: {}", spot.error());
    }
}

asio::awaitable<void> refresh_bitget_symbol_statuses(net::HttpClient client, EngineStateHandle state,
                                                     std::stop_token stop) {
    auto fetched = co_await fetch_bitget_symbol_statuses(std::move(client));
    // After an error the old blocked symbols stay in force, rather than an empty set that would
    // lift every block.
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Bitget symbol statuses: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    // Locked only after the last suspension and held to the end of the coroutine, so keep awaits
    // out of the lines that follow. The same goes for the KuCoin pass.
    auto guard = state->lock();
    guard->bitget_blocked = std::move(*fetched);
}

asio::awaitable<void> refresh_kucoin_symbol_statuses(net::HttpClient client, EngineStateHandle state,
                                                     std::stop_token stop) {
    auto fetched = co_await fetch_kucoin_symbol_statuses(std::move(client));
    if (!fetched) {
        log::warn(kLog, "Failed to fetch KuCoin symbol statuses: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    auto guard = state->lock();
    guard->kucoin_blocked = std::move(*fetched);
}

// The database may be null: the pass then updates the registry maps and skips both tables.
asio::awaitable<void> run_bitget_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                     JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    return run_job_row(BackgroundJob::bitget_delistings, std::move(inputs), std::move(control));
}

// Only the state is filled in, as the pass takes neither a database nor a key; the same holds for
// the KuCoin job below.
asio::awaitable<void> run_bitget_symbol_status_refresher(EngineStateHandle state, JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    return run_job_row(BackgroundJob::bitget_symbol_statuses, std::move(inputs), std::move(control));
}

asio::awaitable<void> run_kucoin_symbol_status_refresher(EngineStateHandle state, JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    return run_job_row(BackgroundJob::kucoin_symbol_statuses, std::move(inputs), std::move(control));
}

}  // namespace tolvek
