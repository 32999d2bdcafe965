/*
 * Runs the two Hyperliquid delisting jobs against a fake venue and a settable clock. One job turns
 * votes announced on a Telegram preview page into hyperliquid_perp entries of the shared engine
 * state; the other reads the coins marked isDelisted, replaces the stored set and settles the
 * votes. Both work on that one map, so a test seeds it, registers replies, sets the clock, runs a
 * job to its end and then compares the whole map. The expiry rules are also checked on a plain
 * map, and the last test runs both jobs on threads.
 */
#include "engine/jobs/hyperliquid_votes.hpp"

#include "base/log.hpp"
#include "hyperliquid/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using testkit::FakeVenue;
using testkit::Reply;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kVoteAt = 1'749'117'600'000;  // 2025-06-05 10:00 UTC
constexpr std::string_view kLink = "https://t.me/hyperliquid_announcements/5";

// Wraps the text in the markup of one channel message. The text goes in as raw HTML, so the caller
// must escape it, and the message link is the one vote() expects in an entry.
std::string page_with(std::string_view text) {
    return fmt::format(
        R"(<html><div class="tgme_widget_message_wrap js-widget_message_wrap"><div class="tgme_widget_message">)"
        R"(<div class="tgme_widget_message_text js-message_text" dir="auto">{}</div>)"
        R"(<a class="tgme_widget_message_date" href="{}"><time datetime="2025-06-01T09:00:00+00:00" class="time">)"
        R"(09:00</time></a></div></div></html>)",
        text, kLink);
}
// The list mixes a dollar sign, a comma and an escaped ampersand; ABC, DEF and GHI must each come
// out as a bare coin name.
const std::string kFixturePage = page_with("Vote to delist $ABC, DEF &amp; GHI on June 5 around 10:00 UTC.");

// Builds the entry expected for a vote. The title is what marks it as a vote, and the time fills
// both the plain and the optional time field.
PendingDelisting vote(std::int64_t at, std::string url = std::string(kLink)) {
    return PendingDelisting{0, std::string(kHyperliquidVoteTitle), std::move(url), at, at};
}
PendingDelisting other(std::optional<std::int64_t> at) {
    return PendingDelisting{7, "Hyperliquid will delist ABC", "https://example.invalid/a", at.value_or(0), at};
}

// Gives each test its own clock, venue, state and client. Members are destroyed in reverse order,
// so the overrides go before the venue whose URL they were given.
class HyperliquidVotes : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the shutdown happens while the venue and the
    // client still exist.
    void TearDown() override { net::shutdown_http_transfers(); }

    static void run(boost::asio::awaitable<void> job) { net::run_local(std::move(job)); }
    void serve_page(std::string page) { venue.on("GET", "/s/hyperliquid_announcements", Reply::text(std::move(page))); }
    void serve_meta(std::string body) { venue.on("POST", "/info", Reply::json(std::move(body))); }
    void set_source(DelistingSymbolMap map) { state->lock()->pending_delistings["hyperliquid_perp"] = std::move(map); }
    // Copies the entries out under the lock. An empty optional means the source is absent, which
    // is not the same as a source without entries.
    std::optional<DelistingSymbolMap> source() {
        auto guard = state->lock();
        auto it = guard->pending_delistings.find("hyperliquid_perp");
        if (it == guard->pending_delistings.end()) return std::nullopt;
        return it->second;
    }

    testkit::TestClock clock{kVoteAt - 3 * kDay};
    FakeVenue venue;
    net::endpoints::ScopedOverride preview{kTelegramPreviewEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride api{kHyperliquidApiEndpoint, venue.http_url()};
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
    net::HttpClient client;
};

// ---- Votes ----

TEST_F(HyperliquidVotes, AnnouncedCoinsBecomeVoteEntries) {
    // The clock stands three days before the vote. GHI's old time is therefore still a day ahead,
    // so it is replaced for being a vote and not because it expired, while OLD lies two days back.
    set_source({
        {"DEF", other(kVoteAt + kDay)},                 // another kind of entry: never replaced
        {"GHI", vote(kVoteAt - 2 * kDay, "old link")},  // an earlier vote of the coin: replaced
        {"OLD", other(kVoteAt - 5 * kDay)},             // more than a day past: removed
        {"NOTIME", other(std::nullopt)},                // no delisting time: kept
    });
    serve_page(kFixturePage);
    log::Capture capture;
    run(refresh_hyperliquid_votes(client, state));

    const DelistingSymbolMap expected = {
        {"ABC", vote(kVoteAt)},
        {"DEF", other(kVoteAt + kDay)},
        {"GHI", vote(kVoteAt)},
        {"NOTIME", other(std::nullopt)},
    };
    EXPECT_EQ(source(), expected);
    EXPECT_TRUE(capture.records().empty());
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/s/hyperliquid_announcements");
    EXPECT_EQ(requests[0].headers.get("User-Agent"), "Mozilla/5.0 (compatible; TolvekBot/1.0)");
}

TEST_F(HyperliquidVotes, APageWithoutMessagesStillCreatesTheSource) {
    // A 503 with a body, even an empty one, counts as a page read without announcements. It must
    // leave an empty source, and a missing one would not compare equal to the empty map.
    for (std::string page : {std::string(), std::string("<html><body>Service unavailable</body></html>")}) {
        state->lock()->pending_delistings.clear();
        venue.on("GET", "/s/hyperliquid_announcements", Reply::text(page, 503));
        run(refresh_hyperliquid_votes(client, state));
        EXPECT_EQ(source(), DelistingSymbolMap{}) << page;
    }
}

TEST_F(HyperliquidVotes, AVoteMoreThanADayOldNeverStays) {
    serve_page(page_with("delist ABC on June 5 10:00 UTC"));
    // The page announces the vote in both runs, so only the clock decides: exactly 86,400,000 ms
    // after the vote it is entered, one millisecond later it is not.
    const std::vector<std::pair<std::int64_t, bool>> cases = {
        {kVoteAt + kDay, true},
        {kVoteAt + kDay + 1, false},
    };
    for (const auto& [now, kept] : cases) {
        state->lock()->pending_delistings.clear();
        clock.set(now);
        run(refresh_hyperliquid_votes(client, state));
        ASSERT_TRUE(source());
        EXPECT_EQ(source()->contains("ABC"), kept) << now;
    }
}

TEST_F(HyperliquidVotes, AFailedPageReadChangesNothing) {
    const DelistingSymbolMap before = {{"OLD", vote(kVoteAt - 10 * kDay)}};
    set_source(before);
    venue.on("GET", "/s/hyperliquid_announcements", Reply::no_answer());
    net::HttpClientOptions quick;
    quick.timeout = 150ms;
    log::Capture capture;
    // The temporary client lives until the end of this statement, which covers the whole run of
    // the job.
    run(refresh_hyperliquid_votes(net::HttpClient(quick), state));
    EXPECT_TRUE(capture.contains(log::Level::warn, "Failed to fetch Hyperliquid vote announcements: "));
    EXPECT_EQ(source(), before);  // not even the one-day removal ran
}

// ---- Delisted coins and the settling of votes ----

TEST(HyperliquidVoteExpiry, Rules) {
    // A coin not marked as delisted keeps its vote for one hour inclusive, then the vote is
    // removed and returned as rejected. A delisted coin keeps it for one day inclusive, then it is
    // removed without being returned. A vote without a time stays, and an entry with another title
    // is removed unreported even when its time is still ahead.
    const std::int64_t t = kVoteAt;
    struct Case {
        std::string_view what;
        PendingDelisting entry;
        std::int64_t now;
        bool delisted;
        bool kept;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {"an hour after the vote", vote(t), t + kHour, false, true, false},
        {"just past the hour", vote(t), t + kHour + 1, false, false, true},
        {"past the hour, coin delisted", vote(t), t + 2 * kHour, true, true, false},
        {"a day after the vote, coin delisted", vote(t), t + kDay, true, true, false},
        {"past a day, coin delisted", vote(t), t + kDay + 1, true, false, false},
        {"past a day, coin not delisted", vote(t), t + 2 * kDay, false, false, true},
        {"before the vote", vote(t), t - kDay, false, true, false},
        {"a vote without a time", PendingDelisting{0, std::string(kHyperliquidVoteTitle), "", 0, std::nullopt},
         t + 30 * kDay, false, true, false},
        {"another title", other(t + kDay), t, false, false, false},
        {"another title without a time", other(std::nullopt), t, true, false, false},
    };
    for (const Case& c : cases) {
        DelistingSymbolMap map = {{"ABC", c.entry}};
        // The set has a member in both cases, so the outcome depends on ABC being in it and not on
        // the set being empty.
        const std::set<std::string> delisted =
            c.delisted ? std::set<std::string>{"ABC"} : std::set<std::string>{"OTHER"};
        const auto rejected = expire_hyperliquid_votes(map, c.now, delisted);
        EXPECT_EQ(map.contains("ABC"), c.kept) << c.what;
        const std::vector<RejectedHyperliquidVote> expected =
            c.rejected ? std::vector<RejectedHyperliquidVote>{{"ABC", t}} : std::vector<RejectedHyperliquidVote>{};
        EXPECT_EQ(rejected, expected) << c.what;
    }
}

TEST_F(HyperliquidVotes, DelistedCoinsReplaceTheSetAndSettleTheVotes) {
    // GONE is not in the reply, so it must disappear: the set is replaced, not added to.
    state->lock()->hyperliquid_delisted = {"GONE"};
    set_source({{"ABC", vote(kVoteAt)}, {"DEF", vote(kVoteAt)}, {"XYZ", other(kVoteAt)}});
    // Only the boolean true marks a coin as delisted; the text "true" of TXT and the missing field
    // of BTC do not.
    serve_meta(R"({"universe":[{"name":"DEF","isDelisted":true},{"name":"TXT","isDelisted":"true"},
                                {"name":"BTC"}]})");

    // Exactly one hour after the vote ABC is still waiting. One millisecond later, in the second
    // run, it is rejected, while DEF stays because it is in the delisted set.
    clock.set(kVoteAt + kHour);
    log::Capture capture;
    run(refresh_hyperliquid_delisted(client, state));
    EXPECT_EQ(state->lock()->hyperliquid_delisted, std::set<std::string>{"DEF"});
    EXPECT_EQ(source(), (DelistingSymbolMap{{"ABC", vote(kVoteAt)}, {"DEF", vote(kVoteAt)}}));
    EXPECT_TRUE(capture.records().empty());  // the other title left silently

    clock.set(kVoteAt + kHour + 1);
    run(refresh_hyperliquid_delisted(client, state));
    EXPECT_EQ(source(), (DelistingSymbolMap{{"DEF", vote(kVoteAt)}}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].target, "tolvek_core::engine");
    EXPECT_EQ(records[0].text, "Hyperliquid: vote rejected for ABC (vote at 1749117600000, no isDelisted), removing");

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/info");
    EXPECT_EQ(requests[0].body, R"({"dex":"","type":"meta"})");
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
}

TEST_F(HyperliquidVotes, WithoutTheSourceOnlyTheSetChanges) {
    // The votes job creates a missing source; this job must leave it missing.
    serve_meta(R"({"universe":[{"name":"DEF","isDelisted":true}]})");
    run(refresh_hyperliquid_delisted(client, state));
    EXPECT_EQ(state->lock()->hyperliquid_delisted, std::set<std::string>{"DEF"});
    EXPECT_FALSE(source());

    // An empty universe is a valid answer and clears the set, while a reply without the array is a
    // failure.
    serve_meta(R"({"universe":[]})");
    run(refresh_hyperliquid_delisted(client, state));
    EXPECT_TRUE(state->lock()->hyperliquid_delisted.empty());
}

TEST_F(HyperliquidVotes, AFailedMetaReadRemovesNoVote) {
    state->lock()->hyperliquid_delisted = {"DEF"};
    const DelistingSymbolMap before = {{"ABC", vote(kVoteAt)}, {"XYZ", other(kVoteAt)}};
    set_source(before);
    // A week past the vote both entries would go if the expiry ran. It has to wait for a good
    // read, because without a current delisted set a passed vote could look rejected.
    clock.set(kVoteAt + 7 * kDay);
    serve_meta("{}");
    log::Capture capture;
    run(refresh_hyperliquid_delisted(client, state));
    EXPECT_TRUE(capture.contains(
        log::Level::warn, "Failed to fetch Hyperliquid Perp delistings: Hyperliquid meta: missing universe array"));
    EXPECT_EQ(source(), before);
    EXPECT_EQ(state->lock()->hyperliquid_delisted, std::set<std::string>{"DEF"});

    venue.on("POST", "/info", Reply::text("<html>bad gateway</html>", 502));
    capture.clear();
    run(refresh_hyperliquid_delisted(client, state));
    EXPECT_TRUE(capture.contains(log::Level::warn, "Failed to fetch Hyperliquid Perp delistings: "));
    EXPECT_EQ(source(), before);
}

TEST_F(HyperliquidVotes, BothJobsTogetherEnterAndRejectAVote) {
    serve_page(kFixturePage);
    serve_meta(R"({"universe":[{"name":"DEF","isDelisted":true}]})");
    // Two hours after the vote the coins are still recent enough to be entered but past the one
    // hour limit, so ABC and GHI are rejected once the other job sees them.
    clock.set(kVoteAt + 2 * kHour);
    log::Capture capture;
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread votes = start_job_thread(runtime, "hyperliquid_delisting_votes",
                                         run_hyperliquid_vote_refresher(state, JobControl(stop.get_token())));
    // The threads run in no fixed order. If this job comes before the page is read it finds no
    // votes, so it needs the short 20 ms interval to meet them later.
    std::thread delisted = start_job_thread(
        runtime, "hyperliquid_delisted", run_hyperliquid_delisted_refresher(state, JobControl(stop.get_token(), 20ms)));
    // Waits on the real steady clock, since the test clock stands still. After three seconds the
    // loop gives up and the checks below fail.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(capture.contains("vote rejected for ABC") && capture.contains("vote rejected for GHI")))
        std::this_thread::sleep_for(10ms);
    // The stop request has to come before the joins, or the repeating jobs would not end. The
    // runtime is stopped last because the jobs run on it.
    stop.request_stop();
    votes.join();
    delisted.join();
    runtime->stop();
    EXPECT_EQ(source(), (DelistingSymbolMap{{"DEF", vote(kVoteAt)}}));
    EXPECT_EQ(venue.requests("/s/hyperliquid_announcements").size(), 1u);  // the next page read is 30 min away
}

}  // namespace
