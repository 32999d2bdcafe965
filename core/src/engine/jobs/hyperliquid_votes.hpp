// Hyperliquid's delisting votes and delisted coins. The vote job enters each coin of an announced
// vote in the registry source `hyperliquid_perp` (in memory only, never in the trade database); the
// delisted job keeps `hyperliquid_delisted` equal to the coins the venue marks delisted and settles
// the votes: a vote whose coin is still not delisted an hour after the vote is rejected, and every
// vote leaves a day after its time.
#pragma once

#include "delisting/registry.hpp"
#include "engine/jobs/background_jobs.hpp"
#include "hyperliquid_announcements/votes.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::chrono::milliseconds kHyperliquidVoteSleep{1'800'000};
inline constexpr std::chrono::milliseconds kHyperliquidDelistedSleep{60'000};
// Whole-request time-out of both jobs' clients.
inline constexpr std::chrono::milliseconds kHyperliquidVoteRequestTimeout{20'000};

// The title that marks a vote entry of `hyperliquid_perp`.
inline constexpr std::string_view kHyperliquidVoteTitle = "上場廃止投票";
// A vote whose coin is not delisted this long after the vote time is taken as rejected.
inline constexpr std::int64_t kHyperliquidVoteRejectAfterMs = 3'600'000;
// Every vote entry leaves this long after its vote time.
inline constexpr std::int64_t kHyperliquidVoteKeepMs = 86'400'000;

// The registry entry of one vote: id 0, the vote title, the message link, the vote time as both
// release and delisting time.
PendingDelisting hyperliquid_vote_entry(const HyperliquidVoteAnnouncement& vote);

// Enters the votes in order, each replacing a vote entry of its coin but never an entry with
// another title, then removes every entry (whatever its title) whose delisting time is more than a
// day before now. Called with the engine lock held.
void apply_hyperliquid_votes(DelistingSymbolMap& map, const std::vector<HyperliquidVoteAnnouncement>& votes,
                             std::int64_t now_ms);

// A vote taken as rejected.
struct RejectedHyperliquidVote {
    std::string coin;
    std::int64_t vote_at_ms = 0;

    bool operator==(const RejectedHyperliquidVote&) const = default;
};

// Settles the votes against the coins just fetched as delisted. An entry with another title is
// removed silently. A vote at T > 0 whose coin is not delisted is removed when now > T + 1 hour,
// with "Hyperliquid: vote rejected for {coin} (vote at {T}, no isDelisted), removing" (info); else
// an entry whose delisting time is before now - 1 day is removed silently. Both limits are strict.
// Gives the rejected votes, whose log lines the caller writes once it has unlocked. Called with
// the engine lock held.
std::vector<RejectedHyperliquidVote> expire_hyperliquid_votes(DelistingSymbolMap& map, std::int64_t now_ms,
                                                              const std::set<std::string>& delisted);

// ---- One pass each ----

// Fetch the page; on success create `hyperliquid_perp` when absent and apply the votes. A failure
// logs "Failed to fetch Hyperliquid vote announcements: {}" and changes nothing.
boost::asio::awaitable<void> refresh_hyperliquid_votes(net::HttpClient client, EngineStateHandle state,
                                                       std::stop_token stop = {});

// Fetch the delisted coins; on success replace `hyperliquid_delisted` and, when the source exists,
// settle its votes. A failure logs "Failed to fetch Hyperliquid Perp delistings: {}" and changes
// nothing, so no vote is removed on a failed read.
boost::asio::awaitable<void> refresh_hyperliquid_delisted(net::HttpClient client, EngineStateHandle state,
                                                          std::stop_token stop = {});

// ---- The jobs: one HTTP client each (20 s per request), passes until the stop ----

// 1800 s after each pass.
boost::asio::awaitable<void> run_hyperliquid_vote_refresher(EngineStateHandle state, JobControl control = {});
// 60 s after each pass.
boost::asio::awaitable<void> run_hyperliquid_delisted_refresher(EngineStateHandle state, JobControl control = {});

}  // namespace tolvek
