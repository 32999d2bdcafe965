/*
 * Checks the CoinW private stream at three levels: the functions that build and judge messages,
 * the handler that writes pushes into the account state, and the whole pass over a websocket. The
 * first two are called directly and their results compared. A pass runs as a job against a fake
 * venue, and the test reads what it sent, logged, stored and returned. A test that needs an
 * answered login sets the venue's answer before it starts the job, since the login is the job's
 * first frame. The state is shared with the running job, so tests reach it through lock().
 */
#include "coinw/private_stream.hpp"

#include "base/log.hpp"
#include "coinw/rest.hpp"
#include "coinw/ws_protocol.hpp"
#include "coinw_test_support.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace {

using stream_test::make_state;
using tolvek::BalanceEntry;
using tolvek::CoinwLoginVerdict;
using tolvek::PositionEntry;

// The handler tests compare against this time: a position whose own update time is older is stored
// with this value instead.
constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kAccount = "a1";

TEST(CoinwPrivateFrames, LoginSubscriptionsAndPing) {
    // The account's secret travels in the field named passphrase.
    EXPECT_EQ(tolvek::coinw_ws_login_message("k", "s"),
              R"({"event":"login","params":{"api_key":"k","passphrase":"s"}})");
    // The comparison fixes the order too, assets before position, and the pass tests rely on it
    // when they index the frames the venue received.
    const std::array<std::string, 2> subscriptions = {
        R"({"event":"sub","params":{"biz":"futures","type":"assets"}})",
        R"({"event":"sub","params":{"biz":"futures","type":"position"}})"};
    EXPECT_EQ(tolvek::coinw_private_subscribe_frames(), subscriptions);
}

TEST(CoinwLoginAnswer, OnlyALoginAnswerDecidesAndARefusalHidesTheKeys) {
    const std::string key = "my-api-key";
    // In JSON text the quote in this secret is written with a backslash, so the plain secret is
    // not a substring of the answers below. Their expected errors still show *** in its place,
    // which a plain search and replace would not achieve.
    const std::string secret = "s3cr/et\"x";
    struct Case {
        std::string text;
        CoinwLoginVerdict verdict;
        std::string error;
    };
    // The channel decides first: anything but "login", including a pong and text that is not JSON,
    // is ignored and leaves the login open. Within a login answer only a boolean true in
    // data.result accepts. The string "true" refuses, and so does an answer with no data at all.
    const std::vector<Case> cases = {
        {R"({"channel":"login","data":{"result":true}})", CoinwLoginVerdict::Accept, ""},
        {R"({"data":{"result":true},"channel":"login","type":"login"})", CoinwLoginVerdict::Accept, ""},
        {R"({"channel":"push","data":{"result":true}})", CoinwLoginVerdict::Ignore, ""},
        {R"({"event":"pong"})", CoinwLoginVerdict::Ignore, ""},
        {"not json", CoinwLoginVerdict::Ignore, ""},
        {R"({"channel":"login","data":{"result":"true"}})", CoinwLoginVerdict::Refuse,
         R"(CoinW private WS login failed: {"channel":"login","data":{"result":"true"}})"},
        {R"({"channel":"login","data":{"result":false,"msg":"bad key my-api-key / s3cr/et\"x"}})",
         CoinwLoginVerdict::Refuse,
         R"(CoinW private WS login failed: {"channel":"login","data":{"result":false,"msg":"bad key *** / ***"}})"},
        {R"({"channel":"login","params":{"api_key":"my-api-key","passphrase":"s3cr/et\"x"}})",
         CoinwLoginVerdict::Refuse,
         R"(CoinW private WS login failed: {"channel":"login","params":{"api_key":"***","passphrase":"***"}})"},
    };
    for (const auto& c : cases) {
        const auto answer = tolvek::check_coinw_login_answer(c.text, key, secret);
        EXPECT_EQ(answer.verdict, c.verdict) << c.text;
        EXPECT_EQ(answer.error, c.error) << c.text;
    }
    // A secret that holds the key is masked whole.
    EXPECT_EQ(tolvek::coinw_mask_secrets("x abc-key-long y", "key", "abc-key-long"), "x *** y");
    EXPECT_EQ(tolvek::coinw_mask_secrets("nothing", "", ""), "nothing");
}

class CoinwPrivateHandlerTest : public ::testing::Test {
protected:
    void handle(std::string_view text) { handler.handle_text(text, kAccount, *state); }
    // The result is copied while the temporary lock is still held, since that lock lives until the
    // end of the full expression. The caller can then compare without holding it.
    std::vector<BalanceEntry> balances() { return tolvek::live_balances(*state->lock(), kAccount); }
    std::vector<PositionEntry> positions() { return tolvek::live_positions(*state->lock(), kAccount); }
    tolvek::AccountWsFlags flags() {
        auto g = state->lock();
        // Uses find so that asking for the flags creates no entry. An account without one reads as
        // default flags, which lets a test tell that nothing was marked.
        auto it = g->from_ws.find(kAccount);
        return it == g->from_ws.end() ? tolvek::AccountWsFlags{} : it->second;
    }

    testkit::TestClock clock{kNow};
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    tolvek::CoinwPrivateHandler handler;
};

TEST_F(CoinwPrivateHandlerTest, AssetsUpdateTheirCurrenciesOnly) {
    // BTC is not in the push and must survive it, while the stored USDT entry must be overwritten
    // in place.
    tolvek::live_balances(*state->lock(), kAccount) = {{"BTC", 1, 1, 0}, {"USDT", 5, 5, 0}};
    handle(R"({"biz":"futures","type":"assets","channel":"push","data":[)"
           R"({"availableMargin":"120.5","available":"100","hold":"20","profitUnreal":"-0.5"},)"
           R"({"currency":"eth","availableMargin":0,"available":"2","hold":"0.5","profitUnreal":0},)"
           R"(7]})");
    // The first element names no currency and counts as USDT; its margin of 120.5 is taken as
    // given, not as 100 + 20. The ETH element has a margin of 0, so its total becomes available
    // plus hold, 2 + 0.5 = 2.5. The name is put in upper case, and the bare 7 is skipped without
    // spoilling its neighbours.
    const std::vector<BalanceEntry> expected = {{"BTC", 1, 1, 0}, {"USDT", 120.5, 100, -0.5}, {"ETH", 2.5, 2, 0}};
    EXPECT_EQ(balances(), expected);
    EXPECT_TRUE(flags().bal_from_ws);
    EXPECT_FALSE(flags().pos_from_ws);
}

TEST_F(CoinwPrivateHandlerTest, PushesWithoutElementsOrOfOtherKindsChangeNothing) {
    // Each text fails for its own reason: an empty list, data that is no list, another type, an
    // event field beside otherwise usable assets, JSON cut off before its end, and no JSON at all.
    for (std::string_view text : {R"({"type":"assets","data":[]})", R"({"type":"position","data":{}})",
                                  R"({"type":"order","data":[{"currency":"USDT","available":1}]})",
                                  R"({"event":"pong","type":"assets","data":[{"available":1}]})",
                                  R"({"type":"assets","data":[{"available":1})", "pong"})
        handle(text);
    EXPECT_TRUE(balances().empty());
    EXPECT_EQ(flags(), tolvek::AccountWsFlags{});

    // Elements that are all skipped still mark the list as the stream's.
    handle(R"({"type":"position","data":[{"instrument":"BTC","direction":"both","baseSize":1}]})");
    EXPECT_TRUE(positions().empty());
    EXPECT_TRUE(flags().pos_from_ws);
}

// Builds an entry with fixed values in the remaining fields. Its update time of 1 differs from the
// clock's, so an entry the handler rewrote by mistake would no longer compare equal.
PositionEntry stored(std::string symbol, std::string side, double size) {
    return {std::move(symbol), std::move(side), "crossed", size, 1, 0, 0, 5, 0, 1};
}

TEST_F(CoinwPrivateHandlerTest, PositionsAreStoredBySymbolAndSide) {
    tolvek::live_positions(*state->lock(), kAccount) = {stored("BTC", "long", 1), stored("ETH", "short", 2)};
    handle(R"({"data":[)"
           R"({"instrument":"btc","direction":"LONG","baseSize":"-3","openPrice":"95000","profitUnreal":"1.5",)"
           R"("netProfit":"-0.2","leverage":10,"liquidationPrice":"80000","positionModel":1,"status":"open",)"
           R"("updatedDate":1600000000000},)"
           R"({"instrument":"XRP_USDT","direction":"short","baseSize":50,"positionModel":0,)"
           R"("updatedDate":"1700000090000"},)"
           R"({"direction":"long","baseSize":1},)"
           R"({"instrument":"SOL","direction":"Both","baseSize":1})"
           R"(],"type":"position","channel":"push"})");
    // The size loses its sign (-3 becomes 3) because the side carries the direction, and XRP_USDT
    // is cut to XRP. Position model 1 gives crossed and 0 gives isolated. BTC's update time lies
    // before the clock and becomes kNow; XRP's lies 90 seconds after it and is kept. BTC keeps its
    // place, ETH is untouched as the push does not name it, and XRP is appended. The elements
    // without an instrument or with direction Both are dropped.
    const std::vector<PositionEntry> expected = {
        {"BTC", "long", "crossed", 3, 95000, 1.5, -0.2, 10, 80000, static_cast<std::uint64_t>(kNow)},
        stored("ETH", "short", 2),
        {"XRP", "short", "isolated", 50, 0, 0, 0, 0, 0, 1'700'000'090'000},
    };
    EXPECT_EQ(positions(), expected);
    EXPECT_TRUE(flags().pos_from_ws);
    EXPECT_FALSE(flags().bal_from_ws);
}

TEST_F(CoinwPrivateHandlerTest, ClosedCancelledOrEmptyPositionsRemoveThatSideOnly) {
    for (std::string_view status : {R"("status":"close")", R"("status":"CANCEL")", R"("status":1)", R"("status":2)",
                                    R"("status":"open","baseSize":0)"}) {
        // Refilled for each status, as the round before removed the BTC long. The BTC short and
        // the ETH long show that removal needs both symbol and side to match.
        tolvek::live_positions(*state->lock(), kAccount) = {stored("BTC", "long", 1), stored("BTC", "short", 2),
                                                            stored("ETH", "long", 3)};
        // A size of 1 is added unless the status text brings its own, so in the first four cases
        // only the status can cause the removal, and in the last, with status open, only the zero
        // size can.
        const std::string text =
            std::string(R"({"type":"position","data":[{"instrument":"BTC","direction":"long",)") +
            (std::string_view(status).find("baseSize") == std::string_view::npos ? std::string(R"("baseSize":1,)")
                                                                                 : std::string()) +
            std::string(status) + "}]}";
        handle(text);
        const std::vector<PositionEntry> expected = {stored("BTC", "short", 2), stored("ETH", "long", 3)};
        EXPECT_EQ(positions(), expected) << text;
    }
    // A status number other than 1 or 2 is an open position.
    handle(R"({"type":"position","data":[{"instrument":"BTC","direction":"long","baseSize":4,"status":3}]})");
    // The loop left no BTC long, so this one is new and lands at the back of the list.
    EXPECT_EQ(positions().back().size, 4);
}

// ---- The stream pass against a fake venue ----

using namespace std::chrono_literals;
using PassResult = std::expected<void, std::string>;
using stream_test::Job;
using stream_test::wait_until;

const std::string kWsPath(tolvek::kCoinwWsPath);
const std::string kLoginOk = R"({"channel":"login","data":{"result":true}})";

// Members are destroyed in reverse order, so the job goes before the state, the log capture, the
// endpoint override and the venue it works with. Keep the job declared after them.
struct CoinwPrivatePass : testing::Test {
    // Short enough for a test to wait out, yet each test that answers or ends the login has to do
    // so within these 400 ms, or the pass ends with a timeout instead.
    tolvek::stream::ScopedTiming login{tolvek::kCoinwLoginTimeout, 400ms};
    tolvek::stream::ScopedTiming quiet{tolvek::kCoinwPingInterval, 10s};  // a test that counts pings shortens it
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kCoinwWsEndpoint, venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    std::stop_source stop;
    std::optional<Job<PassResult>> job;
    std::shared_ptr<coinw_test::TextArrivals> arrivals = std::make_shared<coinw_test::TextArrivals>();

    // Stops a pass that is still running and waits for it before the transfers are shut down and
    // the members go. A test that already took the result through result() leaves an invalid
    // future, and then there is nothing to wait for.
    ~CoinwPrivatePass() override {
        stop.request_stop();
        if (job && job->done.valid()) {
            EXPECT_TRUE(job->finished());
        }
        tolvek::net::shutdown_http_transfers();
    }
    void start(std::string key = "k", std::string secret = "s") {
        tolvek::net::WsConnectOptions options;
        // The venue speaks TLS with its own certificate authority, which the client has to be
        // given for this connection.
        options.extra_ca_pem = venue.ca_pem();
        job.emplace(tolvek::run_coinw_private_stream(kAccount, std::move(key), std::move(secret), state,
                                                     stop.get_token(), std::move(options)));
    }
    // The venue answers the login with `answer` and every ping with a pong.
    void answer_login(std::string answer) {
        // The callback holds copies of the answer and of the shared pointer, so it stays valid
        // after this call returns and even once the fixture's own pointer is gone. Each text is
        // recorded before it is answered, so its arrival time does not include the reply.
        venue.on_ws_text(kWsPath, [answer, arrivals = arrivals](const std::string& text) {
            arrivals->add(text);
            if (text.find(R"("event":"login")") != std::string::npos) return std::vector<std::string>{answer};
            if (text == R"({"event":"ping"})") return std::vector<std::string>{R"({"event":"pong"})"};
            return std::vector<std::string>{};
        });
    }
    // Call it once for each started job: get() takes the value out of the future.
    PassResult result() {
        EXPECT_TRUE(job->finished());
        return job->done.get();
    }
};

TEST_F(CoinwPrivatePass, TheLoginFrameComesFirstAndOtherFramesDoNotRenewItsDeadline) {
    // Stamped before the pass starts, so before its login deadline does.
    const auto started = std::chrono::steady_clock::now();
    // No answer is set up here, so the login stays open until its deadline.
    start();
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(1));
    EXPECT_EQ(s->texts()[0], R"({"event":"login","params":{"api_key":"k","passphrase":"s"}})");
    // Frames that are no login answer come at once and then every 50 ms until the pass ends: a
    // deadline they renewed would never pass while they do, and the sending would stop only at
    // its cap (600 frames, half a minute), never by the pass's end.
    const std::vector<std::string> others = {R"({"channel":"push","type":"assets","data":[]})", "not json",
                                             R"({"event":"pong"})"};
    std::size_t sent = 0;
    // The first three go out without a pause, one of each kind, so each has been sent even if the
    // pass ends soon after.
    for (; sent < 3; ++sent) s->send_text(others[sent]);
    constexpr std::size_t kCap = 600;
    while (sent < kCap && !job->finished(50ms)) s->send_text(others[sent++ % others.size()]);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_LT(sent, kCap) << "the pass outlived its login deadline while frames came";
    const PassResult r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CoinW private WS login timeout");
    EXPECT_GE(ended - started, 400ms);
    EXPECT_EQ(s->texts().size(), 1u);  // nothing subscribed
}

TEST_F(CoinwPrivatePass, AnAcceptedLoginClearsTheFetchErrorSubscribesBothChannelsAndReadsPushes) {
    // Pings every second; the silence limit (three intervals) leaves a pong two seconds to come.
    tolvek::stream::ScopedTiming fast{tolvek::kCoinwPingInterval, 1s};
    tolvek::stream::ScopedSilenceRecord checks;
    // An error left by an earlier fetch, put there so that its removal can be seen after the
    // login.
    state->lock()->fetch_errors[kAccount] = tolvek::FetchError{1, "CoinW positions: timeout"};
    answer_login(kLoginOk);
    // Stamped before the pass starts, so before its ping clock: the n-th ping cannot arrive sooner
    // than n intervals after it (arrival gaps alone carry the delivery jitter of a loaded machine).
    const auto started = std::chrono::steady_clock::now();
    start();
    auto s = venue.wait_ws(kWsPath);
    // Three texts are the login and the two subscriptions.
    ASSERT_TRUE(s && s->wait_for_texts(3));
    // Frames reaching the venue do not show how far the pass has come on its own side. Its log
    // line does, so the state is read only after it.
    ASSERT_TRUE(wait_until([&] { return logs.contains("CoinW private WS subscribed (account a1)"); }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "CoinW private WS subscribed (account a1)"));
    EXPECT_EQ(state->lock()->fetch_errors.count(kAccount), 0u);
    const auto subscriptions = tolvek::coinw_private_subscribe_frames();
    EXPECT_EQ(s->texts()[1], subscriptions[0]);
    EXPECT_EQ(s->texts()[2], subscriptions[1]);

    s->send_text(R"({"biz":"futures","type":"assets","channel":"push","data":[)"
                 R"({"currency":"usdt","availableMargin":"50","available":"40","hold":"1","profitUnreal":"2"}]})");
    // The push is handled on the job's side, so the test polls until the entry appears. The empty
    // list it started from makes any entry proof of the push.
    ASSERT_TRUE(wait_until([&] { return !tolvek::live_balances(*state->lock(), kAccount).empty(); }));
    const std::vector<BalanceEntry> expected = {{"USDT", 50, 40, 2}};
    EXPECT_EQ(tolvek::live_balances(*state->lock(), kAccount), expected);
    // From here on the venue sends nothing but pongs.
    const auto pushed_at = std::chrono::steady_clock::now();

    // A ping every interval from the subscribe line on; the answered pings keep the pass alive.
    const std::string ping = R"({"event":"ping"})";
    // Six texts are the login, two subscriptions and three pings, so indexes 3 and 5 are the first
    // and the third ping.
    ASSERT_TRUE(s->wait_for_texts(6));
    EXPECT_EQ(s->texts()[3], ping);
    EXPECT_EQ(s->texts()[5], ping);
    // The index counts from zero, so 2 is the third ping. Arrival times are recorded by the
    // venue's callback, apart from the session's list of texts, and are therefore waited for
    // separately.
    ASSERT_TRUE(wait_until([&] { return arrivals->at(ping, 2).has_value(); }));
    const auto subscribed = arrivals->at(subscriptions[1]);
    ASSERT_TRUE(subscribed);
    EXPECT_GT(*arrivals->at(ping), *subscribed);
    EXPECT_GE(*arrivals->at(ping) - started, 1s);
    EXPECT_GE(*arrivals->at(ping, 2) - started, 3s);
    // A silence check that counted a pong as the last sign of life kept the pass, and no check
    // gave it up.
    ASSERT_TRUE(wait_until([&] {
        // The time of a check minus its silence is the moment of the last sign of life. A check
        // 2.5 s after the push with 0.4 s of silence points to 2.1 s after it, and only a pong can
        // have come then.
        for (const auto& c : checks.checks())
            if (!c.gave_up && c.at - c.silent_for >= pushed_at) return true;
        return false;
    }));
    for (const auto& c : checks.checks()) {
        EXPECT_EQ(c.limit, 3s);
        EXPECT_FALSE(c.gave_up) << "after " << c.silent_for.count() << " ms of silence";
    }

    // The venue's close ends the pass with success and its warning.
    s->close();
    const PassResult r = result();
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "CoinW private WS closed"));
    // The pass does not reconnect by itself after the close; a second session here would mean it
    // had.
    EXPECT_EQ(venue.ws_sessions(kWsPath).size(), 1u);
}

TEST_F(CoinwPrivatePass, AReadErrorAfterTheLoginIsWarnedAndReturnedToTheAccountThread) {
    answer_login(kLoginOk);
    start();
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    ASSERT_TRUE(wait_until([&] { return logs.contains("CoinW private WS subscribed (account a1)"); }));
    // The length is passed because the second byte is zero: built from the literal alone, the
    // string would end before it and the venue would send half a frame header.
    s->send_raw(std::string("\x8f\x00", 2));  // a frame with a reserved opcode
    const PassResult r = result();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("CoinW private WS read error: ")) << r.error();
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "CoinW private WS read error: "));
    // A broken frame and an orderly close must stay apart: the first returns an error, the second
    // success.
    EXPECT_FALSE(logs.contains("CoinW private WS closed"));
}

TEST_F(CoinwPrivatePass, ARefusedLoginGivesAMaskedErrorAndNoLineHoldsTheSecret) {
    const std::string key = "key-7f3a";
    const std::string secret = "sec-91bd";
    // The venue echoes both credentials in its refusal, so an error that quoted the answer
    // unchanged would carry them to the caller and into the log.
    answer_login(
        R"({"channel":"login","data":{"result":false},"params":{"api_key":"key-7f3a","passphrase":"sec-91bd"}})");
    start(key, secret);
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s);
    const PassResult r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), R"(CoinW private WS login failed: {"channel":"login","data":{"result":false},)"
                         R"("params":{"api_key":"***","passphrase":"***"}})");
    EXPECT_EQ(s->texts().size(), 1u);  // no subscription after a refusal
    // Covers every captured record at every level, and runs after the pass has ended so that its
    // last lines are included.
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find(key), std::string::npos) << record.text;
    }
}

TEST_F(CoinwPrivatePass, AnEndBeforeTheAnswerClosesTheLogin) {
    struct Case {
        std::string name;
        std::function<void(testkit::FakeWsSession&)> act;
    };
    // Three ways for the connection to become useless before a verdict. They share one error, and
    // it differs from the timeout's, so a pass that merely waited out its deadline would fail
    // here.
    const std::vector<Case> cases = {
        {"binary frame", [](testkit::FakeWsSession& s) { s.send_binary("\x01\x02"); }},
        {"close", [](testkit::FakeWsSession& s) { s.close(); }},
        {"dropped connection", [](testkit::FakeWsSession& s) { s.drop(); }},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job.reset();
        start();
        // The venue keeps the sessions of earlier rounds, so each pass is found by its number: 0,
        // 1, then 2.
        auto s = venue.wait_ws(kWsPath, index++);
        ASSERT_TRUE(s && s->wait_for_texts(1));
        c.act(*s);
        const PassResult r = result();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "CoinW private WS closed before login");
    }
}

TEST(CoinwPrivateDispatch, TheCoinwRowLogsInWithTheAccountsKeyAndSecret) {
    tolvek::stream::ScopedTiming quiet{tolvek::kCoinwPingInterval, 10s};
    // The dispatch call below takes no connect options, so there is no way to hand it a
    // certificate authority; this venue is created without the TLS option.
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kCoinwWsEndpoint, venue.ws_url()};
    // Pings get no answer here. With an interval of 10 s the silence limit is far beyond the
    // length of this test.
    venue.on_ws_text(kWsPath, [](const std::string& text) {
        return text.find(R"("event":"login")") != std::string::npos ? std::vector<std::string>{kLoginOk}
                                                                    : std::vector<std::string>{};
    });
    auto state = make_state({});
    // The secret is listed before the key, so the login frame comes out right only if the two are
    // looked up by name and not by position.
    const tolvek::AccountCredentials account{
        kAccount, "coinw", "CoinW main", {{"secret_key", "sec-2"}, {"api_key", "key-2"}}};
    state->lock()->credentials.put_account(account);
    // Read after the account is stored, so the number belongs to the credentials that the stream
    // is started with.
    const std::uint64_t generation = state->lock()->credentials.generation(kAccount);
    std::stop_source stop;
    Job<PassResult> job(tolvek::run_private_account_stream(kAccount, state, account, std::nullopt,
                                                           tolvek::ExchangeType::CoinW, generation, stop.get_token()));
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    EXPECT_EQ(s->texts()[0], R"({"event":"login","params":{"api_key":"key-2","passphrase":"sec-2"}})");
    // A requested stop counts as a normal end: the pass returns success, as it does when the venue
    // closes.
    stop.request_stop();
    ASSERT_TRUE(job.finished());
    const PassResult ended = job.done.get();
    EXPECT_TRUE(ended) << ended.error();
    // Comes after the job has finished, the same order as in the fixture's destructor.
    tolvek::net::shutdown_http_transfers();
}

}  // namespace
