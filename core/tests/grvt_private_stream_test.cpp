/*
 * Checks how position pushes from the Grvt private WebSocket reach the engine state, and how one
 * stream call starts, runs and ends. The first tests hand frames straight to the handler and
 * compare the account's whole position list and flags. Others check the header, frame and URL
 * builders alone. The rest run the stream as a job against a local fake venue, reached through an
 * endpoint override that must be in place before the job starts. They wait for the subscription
 * text, let the venue push, close, stall or drop, then read the job's result and the captured log.
 */
#include "grvt/private_stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "grvt/rest.hpp"
#include "grvt/stream.hpp"
#include "net/endpoints.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolvek::PositionEntry;

// The test clock is set to this value and position() uses it as its default timestamp, so an entry
// the handler writes compares equal to an expected one without special treatment of the time.
constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kAccount = "grvt-1";

// Builds an entry as the handler is expected to store it. Fields not set here keep the defaults of
// PositionEntry, and since the tests compare whole entries, a push without entry price or leverage
// must leave those defaults too.
PositionEntry position(std::string symbol, std::string side, double size, double realized = 0,
                       std::uint64_t updated = kNow) {
    PositionEntry p;
    p.symbol = std::move(symbol);
    p.side = std::move(side);
    p.margin_mode = "crossed";
    p.size = size;
    p.realized_pnl = realized;
    p.updated_ms = updated;
    return p;
}

// The members go in as raw JSON text, so the caller writes the quotes. That lets a case choose
// between "2" as text and 2 as a number, which the handler treats differently.
std::string push(const std::string& members) {
    return R"({"stream":"v1.position","selector":"5","sequence_number":"2","feed":{)" + members + "}}";
}

// One row of the table: the positions held before the frame, and the exact list, order included,
// expected after it.
struct PushCase {
    std::string name;
    std::vector<PositionEntry> before;
    std::string frame;
    std::vector<PositionEntry> after;
    bool flagged = true;  // pos_from_ws set by the push
};

class GrvtPositionPush : public testing::TestWithParam<PushCase> {};

TEST_P(GrvtPositionPush, UpdatesTheAccountsPositions) {
    const PushCase& c = GetParam();
    testkit::TestClock clock(kNow);
    auto state = stream_test::make_state({});
    // An empty `before` leaves the account out of the map altogether, so those cases also cover
    // the first push for an account nothing is known about.
    if (!c.before.empty()) state->lock()->positions[kAccount] = c.before;
    tolvek::GrvtPositionHandler handler;
    // The handler gets the shared state and not a guard, so it has to take the lock itself. The
    // test therefore locks only after this call.
    handler.handle_text(c.frame, kAccount, *state);
    auto g = state->lock();
    const auto it = g->positions.find(kAccount);
    // A missing account and an account with an empty list both read as empty here, so a case that
    // expects {} accepts either.
    const std::vector<PositionEntry> after = it == g->positions.end() ? std::vector<PositionEntry>{} : it->second;
    EXPECT_EQ(after, c.after);
    const auto flags = g->from_ws.find(kAccount);
    // No flag record counts the same as a cleared flag. Ignored frames may leave either, but must
    // not mark the positions as coming from the WebSocket.
    EXPECT_EQ(flags != g->from_ws.end() && flags->second.pos_from_ws, c.flagged);
    if (flags != g->from_ws.end()) {
        // A position push says nothing about balances, so it must not claim the balance flag along
        // with its own.
        EXPECT_FALSE(flags->second.bal_from_ws);
    }
}

// The timestamp 5 differs from kNow on purpose: an entry the push did not touch still shows 5,
// while a rewritten one shows kNow.
const PositionEntry kEthOld = position("ETH_USDT_Perp", "long", 1, 0, 5);
const PositionEntry kSolOld = position("SOL_USDT_Perp", "short", 3, 0, 5);

// The realized value 8 is "rp" 10 less "cr" 2. The same push carries "realized_pnl" 99, which must
// lose to the short name.
PositionEntry full_btc() {
    PositionEntry p = position("BTC_USDT_Perp", "long", 0.5, 8);
    p.entry_price = 65000.5;
    p.unrealized_pnl = -1.25;
    p.leverage = 10;
    p.liquidation_price = 59000;
    return p;
}

// Sizes must be text: the number 2 counts as zero and removes the position, and "1e-13" is too
// small to be one. Realized profit is the realized figure less funding, so the long names give 10
// - 2 = 8. A short name with unreadable text counts as 0 and gives 0 - 1 = -1, while a short name
// holding a JSON number is passed over for the long one and gives 10. A push that stores nothing
// still sets the flag if its instrument was readable. Case names become test names, so they must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Pushes, GrvtPositionPush,
    testing::Values(
        PushCase{"NewLongPosition",
                 {kEthOld},
                 push(R"("instrument":"BTC_USDT_Perp","size":"0.5","entry_price":"65000.5","unrealized_pnl":"-1.25",)"
                      R"("rp":"10","cr":"2","realized_pnl":"99","leverage":"10","liquidation_price":"59000")"),
                 {kEthOld, full_btc()}},
        PushCase{"NegativeSizeIsShort",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"-2")"),
                 {position("BTC_USDT_Perp", "short", 2)}},
        PushCase{"ReplacedInPlace",
                 {kEthOld, kSolOld},
                 push(R"("instrument":"ETH_USDT_Perp","size":"-4")"),
                 {position("ETH_USDT_Perp", "short", 4), kSolOld}},
        PushCase{"ZeroSizeRemoves", {kEthOld, kSolOld}, push(R"("instrument":"ETH_USDT_Perp","size":"0")"), {kSolOld}},
        PushCase{"ZeroSizeOfAnUnknownInstrumentAddsNothing",
                 {kEthOld},
                 push(R"("instrument":"BTC_USDT_Perp","size":"0")"),
                 {kEthOld}},
        PushCase{"NumberSizeCountsAsZero", {kEthOld}, push(R"("instrument":"ETH_USDT_Perp","size":2)"), {}},
        PushCase{"TinySizeIsNoPosition", {}, push(R"("instrument":"BTC_USDT_Perp","size":"1e-13")"), {}},
        PushCase{"LongRealizedNamesWithoutTheShortOnes",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"1","realized_pnl":"10",)"
                      R"("cumulative_realized_funding_payment":"2")"),
                 {position("BTC_USDT_Perp", "long", 1, 8)}},
        PushCase{"ShortRealizedTextThatIsNoNumberGivesZero",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"1","rp":"n/a","realized_pnl":"10","cr":"1")"),
                 {position("BTC_USDT_Perp", "long", 1, -1)}},
        PushCase{"ShortRealizedNumberFallsBackToTheLongName",
                 {},
                 push(R"("instrument":"BTC_USDT_Perp","size":"1","rp":3,"realized_pnl":"10")"),
                 {position("BTC_USDT_Perp", "long", 1, 10)}},
        PushCase{"FeedArrayIsIgnored",
                 {kEthOld},
                 R"({"feed":[{"instrument":"ETH_USDT_Perp","size":"0"}]})",
                 {kEthOld},
                 false},
        PushCase{"SubscriptionAnswerIsIgnored",
                 {kEthOld},
                 R"({"request_id":1,"stream":"v1.position","subs":["5"]})",
                 {kEthOld},
                 false},
        PushCase{"EmptyInstrumentIsIgnored", {kEthOld}, push(R"("instrument":"","size":"0")"), {kEthOld}, false},
        PushCase{"NumberInstrumentIsIgnored", {}, push(R"("instrument":7,"size":"1")"), {}, false},
        PushCase{
            "NotJsonIsIgnored", {kEthOld}, R"({"feed":{"instrument":"ETH_USDT_Perp","size":"0")", {kEthOld}, false}),
    [](const testing::TestParamInfo<PushCase>& info) { return info.param.name; });

// The log line is cut short but the push is not: the instrument and size stand after more than 500
// bytes of note text, so they are applied only if the whole frame is parsed.
TEST(GrvtPositionHandler, LogsTheFirst200BytesAndAppliesTheWholePush) {
    testkit::TestClock clock(kNow);
    auto state = stream_test::make_state({});
    const std::string pad(300, 'x');
    // The pad is placed so that byte 200 falls inside the two-byte "é".
    const std::string head = R"({"feed":{"note":")";
    // The head is 17 bytes, so the filler is 182 and together they make 199. The two bytes of "é"
    // are then the 200th and 201st, and a plain cut at 200 would keep half a character.
    const std::string filler(199 - head.size(), 'y');
    const std::string frame = head + filler + "\xC3\xA9" + pad + R"(","instrument":"BTC_USDT_Perp","size":"3"}})";
    tolvek::log::Capture capture;
    tolvek::GrvtPositionHandler handler;
    handler.handle_text(frame, kAccount, *state);
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Grvt private WS position update: " + head + filler));
    // The cut has to step back to 199 bytes. Keeping the first byte of "é" would leave invalid
    // UTF-8 in the log.
    EXPECT_FALSE(capture.contains(filler + "\xC3"));
    EXPECT_EQ(state->lock()->positions[kAccount], (std::vector<PositionEntry>{position("BTC_USDT_Perp", "long", 3)}));
}

// Covers the builders without a connection: two headers in a fixed order, a cookie that is present
// even for an empty session, and the exact subscription text.
TEST(GrvtPositionStream, UpgradeHeadersAndSubscription) {
    auto headers = tolvek::grvt_position_stream_headers("abc", "5");
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 2u);
    EXPECT_EQ(headers->items()[0], (tolvek::net::HttpHeaders::Item{"Cookie", "gravity=abc"}));
    EXPECT_EQ(headers->items()[1], (tolvek::net::HttpHeaders::Item{"X-Grvt-Account-Id", "5"}));
    auto empty = tolvek::grvt_position_stream_headers("", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->get("Cookie"), std::optional<std::string_view>("gravity="));

    // A value that would start a header line of its own is refused, without showing it.
    for (const auto& [session, account] : std::vector<std::pair<std::string, std::string>>{
             {"abc\r\nX-Evil: 1", "5"}, {"abc", "5\n"}, {std::string("a\0b", 3), "5"}}) {
        // The third session is built with an explicit length of 3, because a string made from the
        // bare literal would end at the NUL byte and hold only "a", which is a valid value.
        auto bad = tolvek::grvt_position_stream_headers(session, account);
        ASSERT_FALSE(bad) << session;
        EXPECT_TRUE(bad.error().starts_with("invalid header value for ")) << bad.error();
        // The message may name the header but must not repeat the session, since errors can end up
        // in logs.
        EXPECT_EQ(bad.error().find("abc"), std::string::npos);
    }

    // Compared as text, so the order of the keys counts as well. Here `is_full` is true, unlike in
    // the ticker subscription.
    EXPECT_EQ(tolvek::grvt_position_subscribe_frame("5"),
              R"({"feed":["5"],"is_full":true,"method":"subscribe","request_id":1,"stream":"v1.position"})");
    EXPECT_EQ(tolvek::grvt_position_stream_url(), "wss://trades.grvt.io/ws");
    // The URL is worked out on each call: the same function gave the public address a line earlier
    // and now gives the override, with "/ws" added to it.
    tolvek::net::endpoints::ScopedOverride local(tolvek::kGrvtTradesWsEndpoint, "ws://127.0.0.1:9");
    EXPECT_EQ(tolvek::grvt_position_stream_url(), "ws://127.0.0.1:9/ws");
}

// ---- One stream call against a stand-in ----

using stream_test::Job;
using stream_test::wait_until;
using tolvek::PrivateStreamResult;
using Level = tolvek::log::Level;

// The "5" is the `sub_account_id` from the fixture's credentials, so this text also shows that the
// dispatcher picked the right field.
const std::string kSubscribe =
    R"({"feed":["5"],"is_full":true,"method":"subscribe","request_id":1,"stream":"v1.position"})";

// The GRVT module's lines, in order, as (level, text).
std::vector<std::pair<Level, std::string>> grvt_lines(const tolvek::log::Capture& logs) {
    // Lines of other log targets are dropped, which lets a test compare the complete list without
    // depending on what the network layer logs.
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& r : logs.records())
        if (r.target == tolvek::kGrvtLogTarget) out.emplace_back(r.level, r.text);
    return out;
}

// Needs the level and the whole text to match, where `logs.contains` with a text alone says
// nothing about the level.
bool logged(const tolvek::log::Capture& logs, Level level, const std::string& text) {
    const auto lines = grvt_lines(logs);
    return std::find(lines.begin(), lines.end(), std::pair<Level, std::string>(level, text)) != lines.end();
}

// The 20 s ping and 30 s silence scaled down alike: a silent stand-in is given up at the second tick.
struct GrvtPositionStreamCall : testing::Test {
    testkit::TestClock clock{kNow};
    tolvek::stream::ScopedTiming ping{tolvek::kGrvtPingInterval, 200ms};
    tolvek::stream::ScopedTiming silence{tolvek::kGrvtSilenceLimit, 300ms};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = stream_test::make_state({});
    std::stop_source stop;
    // The dispatcher reads the credentials by reference while the call runs.
    tolvek::AccountCredentials account{kAccount, "grvt", "GRVT main", {{"sub_account_id", "5"}}};
    // Declared last so that it is destroyed first, while the account, the stop source, the state
    // and the shortened timings that the running call uses still exist.
    std::optional<Job<PrivateStreamResult>> job;

    // Through the private-stream dispatcher, as the account thread runs it.
    void start(std::optional<std::string> session) {
        // The account passed is the fixture's member and not a temporary, because the call goes on
        // reading it after start() has returned.
        job.emplace(tolvek::run_private_account_stream(kAccount, state, account, std::move(session),
                                                       tolvek::ExchangeType::Grvt, 0, stop.get_token()));
    }
    // Takes the outcome out of the job, so a test calls it once. The check is EXPECT and not
    // ASSERT because fatal assertions cannot be used in a function that returns a value.
    PrivateStreamResult result() {
        EXPECT_TRUE(job->finished());
        return job->done.get();
    }
    // GoogleTest runs this after a failed ASSERT as well, so a stream still running is asked to
    // stop here. A job whose result was already taken no longer has a valid `done` and is skipped.
    void TearDown() override {
        stop.request_stop();
        if (job && job->done.valid()) {
            EXPECT_TRUE(job->finished());
        }
    }
};

TEST_F(GrvtPositionStreamCall, TheUpgradeCarriesTheSessionThenPushesApplyUntilTheVenueCloses) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtTradesWsEndpoint, venue.ws_url());
    start("abc");
    auto s = venue.wait_ws("/ws");
    // Waiting for the first text means the upgrade is over and the subscription has arrived, so
    // the checks below need no further waiting.
    ASSERT_TRUE(s && s->wait_for_texts(1));
    EXPECT_EQ(s->upgrade().headers.get("Cookie"), std::optional<std::string_view>("gravity=abc"));
    EXPECT_EQ(s->upgrade().headers.get("X-Grvt-Account-Id"), std::optional<std::string_view>("5"));
    EXPECT_EQ(s->texts(), std::vector<std::string>{kSubscribe});

    s->send_text(R"({"feed":{"instrument":"BTC_USDT_Perp","size":"-2"}})");
    // Each poll takes the lock only for this one expression, which leaves the handler free to
    // write between polls. Reading with operator[] may create an empty list, so the test is for a
    // non-empty one.
    ASSERT_TRUE(wait_until([&] { return !state->lock()->positions[kAccount].empty(); }));
    {
        // The block lets go of the engine lock before the connection is closed and the result is
        // awaited.
        auto g = state->lock();
        EXPECT_EQ(g->positions[kAccount], (std::vector<PositionEntry>{position("BTC_USDT_Perp", "short", 2)}));
        EXPECT_TRUE(g->from_ws[kAccount].pos_from_ws);
        EXPECT_FALSE(g->from_ws[kAccount].bal_from_ws);
    }

    s->close();
    const auto ended = result();
    EXPECT_TRUE(ended) << ended.error();
    // The connecting line shows the address with a bare "/", not with the "/ws" path on which the
    // session is opened.
    const std::string address = venue.ws_url() + "/";
    // Comparing the full list proves the order and that nothing else was logged. The close is only
    // a warning, and the call has still succeeded.
    EXPECT_EQ(
        grvt_lines(logs),
        (std::vector<std::pair<Level, std::string>>{
            {Level::info, "Grvt private WS: connecting to " + address + " ..."},
            {Level::info, "Grvt private WS: connected (status=101)"},
            {Level::info, "Grvt private WS: subscribed to v1.position"},
            {Level::info, R"(Grvt private WS position update: {"feed":{"instrument":"BTC_USDT_Perp","size":"-2"}})"},
            {Level::warn, "Grvt private WS closed"},
        }));
}

// An account without a session gets the same cookie as one with an empty session: the name and the
// equals sign with nothing after it.
TEST_F(GrvtPositionStreamCall, WithoutASessionTheCookieIsStillSent) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtTradesWsEndpoint, venue.ws_url());
    start(std::nullopt);
    auto s = venue.wait_ws("/ws");
    ASSERT_TRUE(s && s->wait_for_texts(1));
    EXPECT_EQ(s->upgrade().headers.get("Cookie"), std::optional<std::string_view>("gravity="));
    stop.request_stop();
    const auto ended = result();
    EXPECT_TRUE(ended) << "the stop is an orderly end";
}

TEST_F(GrvtPositionStreamCall, AStalledVenueEndsTheCallWithSuccessAtTheFirstTickPastTheLimit) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtTradesWsEndpoint, venue.ws_url());
    // Records every silence check the stream makes, so the give-up rule can be judged by the
    // silence actually measured and not by how fast the machine is.
    tolvek::stream::ScopedSilenceRecord checks;
    // Stamped before the stream starts, so before any timer of it: the lower bound holds however
    // late this thread sees the frames.
    const auto started = std::chrono::steady_clock::now();
    start("abc");
    auto s = venue.wait_ws("/ws");
    ASSERT_TRUE(s && s->wait_for_texts(1));
    s->stall();
    // No stop is requested before this, so the call has to end by itself on the silence limit.
    ASSERT_TRUE(job->finished());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // Ticks every 200 ms: the one that reads less than 300 ms of silence only pings, the first one
    // that reads more gives up (the second, unless a loaded machine made the first late).
    EXPECT_EQ(stream_test::silence_rule_broken(checks.checks(), 300ms), "");
    const auto ended = result();
    EXPECT_TRUE(ended) << ended.error();
    // The text always speaks of 30 seconds, although the limit is 300 ms here.
    EXPECT_TRUE(logged(logs, Level::warn, "Grvt private WS: 30秒データなし, 再接続"));
    // Giving up on silence has its own line. A close line or a failed ping would mean the call
    // ended for another reason.
    EXPECT_FALSE(logs.contains("Grvt private WS closed"));
    EXPECT_FALSE(logs.contains("ping送信失敗"));
}

TEST_F(GrvtPositionStreamCall, PongsToOurPingsKeepTheConnection) {
    // These two replace the fixture's 200 ms and 300 ms for this test, giving ten ticks before the
    // limit where there were two.
    tolvek::stream::ScopedTiming fast_ping{tolvek::kGrvtPingInterval, 100ms};
    // Without the pongs counting, the tenth tick (1 s of silence) would give the connection up; a
    // pong may come up to nine intervals late (a loaded machine) and still count.
    tolvek::stream::ScopedTiming fast_silence{tolvek::kGrvtSilenceLimit, 1000ms};
    tolvek::stream::ScopedSilenceRecord checks;
    testkit::FakeVenue venue;  // answers pings, sends nothing else
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtTradesWsEndpoint, venue.ws_url());
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    start("abc");
    auto s = venue.wait_ws("/ws");
    ASSERT_TRUE(s && s->wait_for_texts(1));
    ASSERT_TRUE(s->wait_for([](const tolvek::net::WsFrame& f) { return f.type == tolvek::net::WsFrameType::Ping; }));
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 80ms) << "the first ping goes one interval late";
    // Fourteen pings: the connection outlived the tick that would have ended it without the pongs.
    const auto pings = [&] {
        const auto frames = s->frames();
        return std::count_if(frames.begin(), frames.end(), [](const tolvek::net::WsFrame& f) {
            return f.type == tolvek::net::WsFrameType::Ping && f.data.empty();
        });
    };
    // Also ends when the job does, so a connection given up too early shows at once and not after
    // the full waiting time. The two checks below tell the cases apart.
    ASSERT_TRUE(wait_until([&] { return pings() >= 14 || job->finished(0ms); }));
    EXPECT_FALSE(job->finished(0ms));
    EXPECT_GE(pings(), 14);
    const auto made = checks.checks();
    // Without this, the loop below would pass on an empty list and prove nothing.
    EXPECT_FALSE(made.empty());
    for (const auto& c : made) EXPECT_FALSE(c.gave_up) << c.silent_for.count() << " ms";
    stop.request_stop();
    EXPECT_TRUE(result());
    EXPECT_FALSE(logs.contains("30秒データなし"));
}

// After the subscription is sent, a lost connection is logged and the call still reports success,
// as with a close, a stall or a stop. Only the prefix of the line is compared, because the rest
// depends on how the read failed.
TEST_F(GrvtPositionStreamCall, ADroppedConnectionIsAReadErrorAndStillASuccess) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtTradesWsEndpoint, venue.ws_url());
    start("abc");
    auto s = venue.wait_ws("/ws");
    ASSERT_TRUE(s && s->wait_for_texts(1));
    s->drop();
    const auto ended = result();
    EXPECT_TRUE(ended) << ended.error();
    const auto lines = grvt_lines(logs);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().first, Level::warn);
    EXPECT_TRUE(lines.back().second.starts_with("Grvt private WS error: ")) << lines.back().second;
    EXPECT_FALSE(logs.contains("Grvt private WS closed"));
}

// The counterpart of the tests above: if the call fails before it has subscribed, the caller gets
// an error and not a success.
TEST(GrvtPositionStreamFailures, EverythingBeforeTheSubscriptionIsAnError) {
    testkit::FakeVenue refusing;
    refusing.refuse_ws("/ws", testkit::Reply::json(R"({"code":1000,"message":"unauthenticated"})", 401));
    struct Row {
        std::string name;
        std::string endpoint;
        std::string session;
        std::string error;
        bool whole = true;      // the error's whole text, else a part of it
        bool connects = false;  // the attempt reached the stand-in
    };
    // The bad session points at a venue that could be reached, yet no connection is expected: the
    // headers are checked before the call connects.
    const std::vector<Row> rows = {
        {"RefusedUpgrade", refusing.ws_url(), "expired", "HTTP error: 401", false, true},
        {"OnlyIpv6", "ws://[::1]:9", "abc", "no IPv4 address found for ::1"},
        {"BadSession", refusing.ws_url(), "abc\r\nX-Other: 1", "invalid header value for Cookie"},
    };
    for (const Row& row : rows) {
        // All rows share one venue and its count keeps growing, so each row compares with the
        // count just before it.
        const auto connections_before = refusing.connections();
        tolvek::log::Capture logs;
        tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtTradesWsEndpoint, row.endpoint);
        ASSERT_TRUE(endpoint.applied()) << row.endpoint;
        auto state = stream_test::make_state({});
        // A default stop token can never ask for a stop, so each attempt has to end on its own.
        Job<PrivateStreamResult> job(
            tolvek::run_grvt_private_stream(kAccount, "5", row.session, state, std::stop_token()));
        ASSERT_TRUE(job.finished()) << row.name;
        const auto result = job.done.get();
        ASSERT_FALSE(result) << row.name;
        if (!row.whole) {
            EXPECT_NE(result.error().find(row.error), std::string::npos) << result.error();
        } else {
            EXPECT_EQ(result.error(), row.error) << row.name;
        }
        EXPECT_FALSE(logs.contains("connected (status=")) << row.name;
        EXPECT_FALSE(logs.contains("Grvt private WS closed")) << row.name;
        EXPECT_EQ(refusing.connections() > connections_before, row.connects) << row.name;
    }
    // The refused upgrade reached the venue as a connection but must not count as a WebSocket
    // session.
    EXPECT_EQ(refusing.ws_sessions("/ws").size(), 0u);
}

TEST(GrvtPositionStreamTls, TheTestAuthorityIsTrustedBesideTheSystemStore) {
    testkit::TestClock clock(kNow);
    testkit::FakeVenue venue(testkit::FakeVenueOptions{.tls = true});
    ASSERT_TRUE(venue.ws_url().starts_with("wss://localhost:"));
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtTradesWsEndpoint, venue.ws_url());
    auto state = stream_test::make_state({});
    std::stop_source stop;
    // Calls the Grvt stream directly, because this is where the venue's certificate authority can
    // be passed in as the last argument. The steps after it repeat the plain-text run: upgrade,
    // subscription, push and close.
    Job<PrivateStreamResult> job(
        tolvek::run_grvt_private_stream(kAccount, "5", "abc", state, stop.get_token(), venue.ca_pem()));
    auto s = venue.wait_ws("/ws");
    ASSERT_TRUE(s && s->wait_for_texts(1));
    EXPECT_EQ(s->upgrade().headers.get("Cookie"), std::optional<std::string_view>("gravity=abc"));
    EXPECT_EQ(s->texts(), std::vector<std::string>{kSubscribe});
    s->send_text(R"({"feed":{"instrument":"ETH_USDT_Perp","size":"1.5"}})");
    ASSERT_TRUE(wait_until([&] { return !state->lock()->positions[kAccount].empty(); }));
    EXPECT_EQ(state->lock()->positions[kAccount], (std::vector<PositionEntry>{position("ETH_USDT_Perp", "long", 1.5)}));
    s->close();
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
}

}  // namespace
