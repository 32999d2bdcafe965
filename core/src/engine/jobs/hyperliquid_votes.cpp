/*
 * Keeps the registry of Hyperliquid delisting votes and the set of delisted coins up to date. Two
 * independent refreshers fetch first and take the engine lock only for the update: one enters
 * announced votes, the other replaces the delisted set and settles the votes against it. They meet
 * in one registry source, where the entry title tells a vote from anything else. The map functions
 * do no locking themselves and take the time as an argument.
 */
#include "engine/jobs/hyperliquid_votes.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/jobs/job_table.hpp"
#include "hyperliquid_announcements/delisted.hpp"

#include <limits>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

// now - one day, stopping at the smallest 64-bit value.
std::int64_t day_before(std::int64_t now_ms) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // The test comes before the subtraction because signed overflow is undefined. For an ordinary
    // time of 100,000,000 the cutoff is 13,600,000.
    return now_ms < lowest + kHyperliquidVoteKeepMs ? lowest : now_ms - kHyperliquidVoteKeepMs;
}

}  // namespace

PendingDelisting hyperliquid_vote_entry(const HyperliquidVoteAnnouncement& vote) {
    PendingDelisting entry;
    entry.announcement_id = 0;
    entry.title = std::string(kHyperliquidVoteTitle);
    entry.url = vote.url;
    entry.release_time_ms = vote.vote_at_ms;
    entry.delisting_at_ms = vote.vote_at_ms;
    return entry;
}

void apply_hyperliquid_votes(DelistingSymbolMap& map, const std::vector<HyperliquidVoteAnnouncement>& votes,
                             std::int64_t now_ms) {
    for (const HyperliquidVoteAnnouncement& vote : votes) {
        const auto it = map.find(vote.symbol);
        // An entry of another kind under the coin is not a vote's to replace.
        if (it != map.end() && it->second.title != kHyperliquidVoteTitle) continue;
        map.insert_or_assign(vote.symbol, hyperliquid_vote_entry(vote));
    }
    // Removal follows insertion, so a vote more than a day old that is still announced is entered
    // and dropped again within the same pass. Entries without a delisting time stay.
    const std::int64_t cutoff = day_before(now_ms);
    std::erase_if(map, [cutoff](const auto& item) {
        const auto& at = item.second.delisting_at_ms;
        return at.has_value() && *at < cutoff;
    });
}

std::vector<RejectedHyperliquidVote> expire_hyperliquid_votes(DelistingSymbolMap& map, std::int64_t now_ms,
                                                              const std::set<std::string>& delisted) {
    std::vector<RejectedHyperliquidVote> rejected;
    const std::int64_t cutoff = day_before(now_ms);
    // The iterator advances either through erase, which returns the next element, or at the foot
    // of the loop. After an erase the coin and entry references are dead, so each such branch
    // continues at once.
    for (auto it = map.begin(); it != map.end();) {
        const std::string& coin = it->first;
        const PendingDelisting& entry = it->second;
        if (entry.title != kHyperliquidVoteTitle) {
            it = map.erase(it);
            continue;
        }
        // A missing time becomes 0, which rules out rejection; the day limit below also needs a
        // time, so such a vote stays. With a vote at 1,000,000 and the coin not delisted,
        // 4,600,000 keeps it and 4,600,001 rejects it.
        const std::int64_t vote_at = entry.delisting_at_ms.value_or(0);
        // now > vote_at > 0 keeps the difference within range.
        if (vote_at > 0 && now_ms > vote_at && now_ms - vote_at > kHyperliquidVoteRejectAfterMs &&
            !delisted.contains(coin)) {
            // The coin is copied into the result before the erase destroys the key it refers to.
            rejected.push_back(RejectedHyperliquidVote{coin, vote_at});
            it = map.erase(it);
            continue;
        }
        // For votes with a positive time this catches those whose coin is delisted, since the
        // others were already rejected after an hour.
        if (entry.delisting_at_ms && *entry.delisting_at_ms < cutoff) {
            it = map.erase(it);
            continue;
        }
        ++it;
    }
    return rejected;
}

asio::awaitable<void> refresh_hyperliquid_votes(net::HttpClient client, EngineStateHandle state, std::stop_token stop) {
    auto fetched = co_await fetch_hyperliquid_vote_announcements(std::move(client));
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Hyperliquid vote announcements: {}", fetched.error());
        co_return;
    }
    // A stop that arrives during the fetch discards the result, leaving the state as it was.
    if (stop.stop_requested()) co_return;
    const auto now = static_cast<std::int64_t>(now_ms());
    auto guard = state->lock();
    apply_hyperliquid_votes(guard->pending_delistings[std::string(kHyperliquidPerpDelistingSource)], *fetched, now);
}

asio::awaitable<void> refresh_hyperliquid_delisted(net::HttpClient client, EngineStateHandle state,
                                                   std::stop_token stop) {
    auto fetched = co_await fetch_hyperliquid_delisted_coins(std::move(client));
    if (!fetched) {
        log::warn(kLog, "Failed to fetch Hyperliquid Perp delistings: {}", fetched.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    // The set drops duplicate coins and gives the settling step a quick lookup.
    std::set<std::string> delisted(fetched->begin(), fetched->end());
    const auto now = static_cast<std::int64_t>(now_ms());
    std::vector<RejectedHyperliquidVote> rejected;
    {
        auto guard = state->lock();
        auto& registry = guard->pending_delistings;
        // The source is the vote job's to create; until its first pass there is nothing to settle.
        if (auto source = registry.find(std::string(kHyperliquidPerpDelistingSource)); source != registry.end())
            rejected = expire_hyperliquid_votes(source->second, now, delisted);
        // The set is moved only after the votes were settled against it; moved earlier, it could
        // look empty and votes for delisted coins would be rejected. Both changes share one lock,
        // so no reader sees one without the other.
        guard->hyperliquid_delisted = std::move(delisted);
    }
    for (const RejectedHyperliquidVote& vote : rejected)
        log::info(kLog, "Hyperliquid: vote rejected for {} (vote at {}, no isDelisted), removing", vote.coin,
                  vote.vote_at_ms);
}

asio::awaitable<void> run_hyperliquid_vote_refresher(EngineStateHandle state, JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    // This is a plain function, not a coroutine: it hands back the awaitable of the job table's
    // row, and nothing here waits for it.
    return run_job_row(BackgroundJob::hyperliquid_delisting_votes, std::move(inputs), std::move(control));
}

asio::awaitable<void> run_hyperliquid_delisted_refresher(EngineStateHandle state, JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    return run_job_row(BackgroundJob::hyperliquid_delisted, std::move(inputs), std::move(control));
}

}  // namespace tolvek
