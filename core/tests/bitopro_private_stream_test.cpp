/*
 * Follows the BitoPro account-balance stream from its signed upgrade, through pushes merged into
 * the engine's balance list, to the REST polling that takes over once the stream ends. The first
 * half calls the header builders, the push handler and the poll functions directly. The second
 * half runs the whole arm as a job against a fake TLS venue and watches it from outside, through
 * the shared engine state, the captured log and the requests the venue recorded. The expected
 * signatures are fixed texts, so they hold only for the one email and for a clock that reads kNow.
 * Where a test expects polls, it sets the venue's answer before it starts the job.
 */
#include "bitopro/private_stream.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitopro/stream.hpp"
#include "bitopro_test_support.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using bitopro_test::BitoproVenueTest;
using bitopro_test::kKey;
using bitopro_test::kNow;
using bitopro_test::kSecret;
using testkit::Reply;
using tolvek::AccountWsFlags;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::FetchError;
using tolvek::net::HttpHeaders;

constexpr const char* kAccount = "acc-1";
// This address is encoded in the two constants below, so changing it means computing both of them
// again.
constexpr const char* kEmail = "trader@example.com";
// Base64 of {"identity":"trader@example.com","nonce":1700000000000} and its HMAC-SHA384 under
// "test-secret" (openssl).
constexpr const char* kStreamPayload = "eyJpZGVudGl0eSI6InRyYWRlckBleGFtcGxlLmNvbSIsIm5vbmNlIjoxNzAwMDAwMDAwMDAwfQ==";
constexpr const char* kStreamSignature =
    "b575a591f5de91523a6081e9075f7e24fed5eac317ac7bdd26103f27b45a4c7930b31d4e391f321b65986cd57232c7b7";

TEST(BitoproBalanceStreamUpgrade, ThreeSignedHeadersOverTheEmailAndNonce) {
    EXPECT_EQ(tolvek::bitopro_balance_stream_url("wss://stream.example:443"),
              "wss://stream.example:443/ws/v1/pub/auth/account-balance");

    auto headers = tolvek::build_bitopro_balance_stream_headers(kKey, kSecret, kEmail, 1'700'000'000'000);
    ASSERT_TRUE(headers) << headers.error();
    const std::vector<HttpHeaders::Item> expected = {
        {"X-BITOPRO-APIKEY", kKey},
        {"X-BITOPRO-PAYLOAD", kStreamPayload},
        {"X-BITOPRO-SIGNATURE", kStreamSignature},
    };
    // The whole item list is compared, so an extra header or a different order fails as well as a
    // wrong value.
    EXPECT_EQ(headers->items(), expected);
    // Decoding the constant ties it to readable JSON: if the constant itself were wrong, this line
    // would tell that apart from a signing error.
    EXPECT_EQ(tolvek::base64_decode(kStreamPayload), R"({"identity":"trader@example.com","nonce":1700000000000})");

    // The clocked form takes a fresh nonce from the clock.
    testkit::TestClock clock(kNow);
    EXPECT_EQ(tolvek::bitopro_balance_stream_headers(kKey, kSecret, kEmail).value().items(), expected);
    // One millisecond moves the nonce from 1700000000000 to 1700000000001, so it is the clock's
    // time in milliseconds, neither rounded to seconds nor taken from a counter.
    clock.advance(1);
    const auto later = tolvek::bitopro_balance_stream_headers(kKey, kSecret, kEmail).value();
    EXPECT_EQ(tolvek::base64_decode(std::string(*later.get("X-BITOPRO-PAYLOAD"))),
              R"({"identity":"trader@example.com","nonce":1700000000001})");
}

TEST(BitoproBalanceStreamUpgrade, EachWayItCannotBeBuiltHasItsText) {
    testkit::TestClock clock(kNow);
    auto no_email = tolvek::bitopro_balance_stream_headers(kKey, kSecret, "");
    ASSERT_FALSE(no_email);
    EXPECT_EQ(no_email.error(), "BitoPro private WS requires email in credentials");
    // The form with an explicit nonce refuses an empty email with the same text, so callers see
    // one message whichever form they use.
    EXPECT_EQ(tolvek::build_bitopro_balance_stream_headers(kKey, kSecret, "", 1).error(),
              "BitoPro private WS requires email in credentials");

    // A CR LF inside the key would end the header line and begin another one. The message has two
    // layers: the stream's own prefix, then the text the REST request builders give for the same
    // key.
    auto bad_key = tolvek::bitopro_balance_stream_headers("key\r\nHost: elsewhere", kSecret, kEmail);
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error(),
              "BitoPro private WS request build error: BitoPro API key cannot be sent as a header value");

    // The email is checked before the clock: without one, the clock is never the reason.
    clock.set(-1);
    EXPECT_EQ(tolvek::bitopro_balance_stream_headers(kKey, kSecret, "").error(),
              "BitoPro private WS requires email in credentials");
    auto early = tolvek::bitopro_balance_stream_headers(kKey, kSecret, kEmail);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().starts_with("system clock reads -1 ms")) << early.error();
}

TEST(BitoproPrivateTexts, AreTheLinesTheStreamEndsWith) {
    // The line wraps a reason between a fixed start and a fixed ending. The arm tests below search
    // the log for these same words, so a change of wording has to be made there too.
    EXPECT_EQ(tolvek::bitopro_fallback_line(tolvek::kBitoproPrivateServerClosed),
              "BitoPro private WS failed: BitoPro private WS: server closed. Falling back to REST polling.");
    EXPECT_EQ(tolvek::bitopro_private_connect_error("timed out"), "BitoPro private WS connect error: timed out");
    EXPECT_EQ(tolvek::bitopro_private_read_error("eof"), "BitoPro private WS read error: eof");
    EXPECT_EQ(tolvek::bitopro_private_connected_line(kAccount), "BitoPro private WS: connected (account=acc-1)");
    EXPECT_EQ(std::string(tolvek::kBitoproPrivateConnectionClosed), "BitoPro private WS: connection closed");
}

std::string push(std::string_view data) {
    // Doubled braces are fmt's escape for literal ones, which leaves the last pair as the only
    // placeholder. The data goes in unquoted, so a case can pass an array or a text where the
    // handler expects an object.
    return fmt::format(R"({{"event":"ACCOUNT_BALANCE","timestamp":1700000000123,"datetime":"x","data":{}}})", data);
}

std::string coin(std::string_view amount, std::string_view available) {
    // Amounts are JSON strings, because the handler counts a JSON number as zero. The currency
    // member reads x in every entry while the expected rows say TWD or ETH: the name is taken from
    // the member's key, in upper case.
    return fmt::format(R"({{"currency":"x","amount":"{}","available":"{}","stake":"0","tradable":true}})", amount,
                       available);
}

// The accepted field stands for three results at once: what handle_text returns, whether the
// account is marked as fed by the stream, and whether the earlier fetch error is gone.
struct MergeCase {
    std::string name;
    std::string frame;
    bool accepted;
    std::vector<BalanceEntry> balances;  // after the push
};

// Before every push: TWD 100, USDT 5 with a profit figure, BTC 1, and a fetch error.
std::vector<BalanceEntry> starting_balances() {
    // TWD has different total and available figures and USDT has a profit figure of 1.5, so an
    // update that mixes up or resets a field shows in the comparison.
    return {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}};
}

class BitoproBalancePush : public testing::TestWithParam<MergeCase> {};

TEST_P(BitoproBalancePush, MergesByTheStreamRules) {
    const auto& c = GetParam();
    auto state = std::make_shared<tolvek::Shared<EngineState>>();
    {
        // The handler is given the shared state and takes the lock itself, so this guard has to be
        // released before the call.
        auto g = state->lock();
        g->balances[kAccount] = starting_balances();
        tolvek::record_fetch_error(*g, kAccount, 5, "earlier failure");
    }
    tolvek::BitoproBalanceHandler handler;
    EXPECT_EQ(handler.handle_text(c.frame, kAccount, *state), c.accepted);

    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], c.balances);
    // The second flag stays false in every case, since a balance push marks only the balances. For
    // an ignored frame the lookup may create the entry, and its defaults then compare equal to two
    // false flags.
    EXPECT_EQ(g->from_ws[kAccount], (AccountWsFlags{c.accepted, false}));
    // An ignored frame must leave the old error in place: it brought no news about the account.
    EXPECT_EQ(g->fetch_errors.contains(kAccount), !c.accepted);
}

// An amount of 0.00000001 or less removes a coin's row, or adds none, while TWD stays as a row at
// zero. Coins that a push does not name are left alone, updated rows keep their place and profit
// figure, and new ones go to the end. The byte-order case shows the rules together: "USDT" at 0
// removes the row with its 1.5, then "usdt" at 3 appends a new one after BTC with a profit of 0.
INSTANTIATE_TEST_SUITE_P(
    Pushes, BitoproBalancePush,
    testing::Values(MergeCase{"ZeroUsdtRemovesItZeroTwdStays",
                              push(fmt::format(R"({{"twd":{},"usdt":{}}})", coin("0", "0"), coin("0", "0"))),
                              true,
                              {{"TWD", 0, 0, 0}, {"BTC", 1, 1, 0}}},
                    MergeCase{"UpdateInPlaceKeepsTheProfitFigure",
                              push(fmt::format(R"({{"usdt":{}}})", coin("7.5", "2"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 7.5, 2, 1.5}, {"BTC", 1, 1, 0}}},
                    MergeCase{"NewCurrencyAppended",
                              push(fmt::format(R"({{"eth":{}}})", coin("0.2", "0.1"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}, {"ETH", 0.2, 0.1, 0}}},
                    MergeCase{"DustNeverAppended", push(fmt::format(R"({{"eth":{}}})", coin("0.00000001", "0"))), true,
                              starting_balances()},
                    MergeCase{"ExactlyDustRemoves",
                              push(fmt::format(R"({{"btc":{}}})", coin("0.00000001", "0"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}}},
                    MergeCase{"AmountAsANumberCountsZero",
                              push(R"({"btc":{"amount":1,"available":"1"}})"),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}}},
                    MergeCase{"TwdAppendedAtZeroWhenAbsent",
                              push(R"({"twd":{"amount":"0"}})"),
                              true,
                              {{"TWD", 0, 0, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}}},
                    MergeCase{"CurrencyValueNotAnObjectCountsZero",
                              push(R"({"btc":"1"})"),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}}},
                    // Byte order: "USDT" comes before "usdt", so the lower-case member is applied last.
                    MergeCase{"MembersAppliedInByteOrderOfTheirNames",
                              push(fmt::format(R"({{"usdt":{},"USDT":{}}})", coin("3", "3"), coin("0", "0"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"BTC", 1, 1, 0}, {"USDT", 3, 3, 0}}},
                    MergeCase{"ANameGivenTwiceKeepsItsLastValue",
                              push(fmt::format(R"({{"eth":{},"eth":{}}})", coin("1", "1"), coin("2", "2"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}, {"ETH", 2, 2, 0}}},
                    MergeCase{"EmptyDataOnlyMarksAndClears", push("{}"), true, starting_balances()},
                    MergeCase{"DataAnArrayIgnored", push(R"([{"usdt":{"amount":"0"}}])"), false, starting_balances()},
                    MergeCase{"DataATextIgnored", push(R"("x")"), false, starting_balances()},
                    MergeCase{"DataMissingIgnored", R"({"event":"ACCOUNT_BALANCE"})", false, starting_balances()},
                    MergeCase{"OtherEventIgnored", R"({"event":"ORDER","data":{"usdt":{"amount":"0"}}})", false,
                              starting_balances()},
                    MergeCase{"EventLastStillCounts",
                              R"({"data":{"usdt":{"amount":"0"}},"event":"ACCOUNT_BALANCE"})",
                              true,
                              {{"TWD", 100, 90, 0}, {"BTC", 1, 1, 0}}},
                    MergeCase{"TruncatedIgnored", R"({"event":"ACCOUNT_BALANCE","data":{"usdt":{"amount":"0"})", false,
                              starting_balances()},
                    MergeCase{"NotJsonIgnored", "ACCOUNT_BALANCE", false, starting_balances()}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(BitoproBalanceHandler, AFirstPushCreatesTheAccountsListAndFlags) {
    auto state = std::make_shared<tolvek::Shared<EngineState>>();
    tolvek::BitoproBalanceHandler handler;
    // The account has no list yet. TWD is added with 10 and 4, while SOL at zero gets no row.
    EXPECT_TRUE(handler.handle_text(push(fmt::format(R"({{"twd":{},"sol":{}}})", coin("10", "4"), coin("0", "0"))),
                                    "acc-2", *state));
    auto g = state->lock();
    EXPECT_EQ(g->balances["acc-2"], (std::vector<BalanceEntry>{{"TWD", 10, 4, 0}}));
    EXPECT_TRUE(g->from_ws["acc-2"].bal_from_ws);
    // A push writes only to the account it was received for, so no entry appears for the other
    // one.
    EXPECT_FALSE(g->balances.contains(kAccount));
}

TEST(BitoproBalancePoll, AResultReplacesTheListAnErrorIsRecordedBesideIt) {
    EngineState state;
    state.balances[kAccount] = starting_balances();
    // Set by hand before the polls, so that the check further down can tell whether a poll resets
    // it.
    state.from_ws[kAccount].bal_from_ws = true;

    // A failed poll keeps the last known balances and puts the error beside them, with the time it
    // was given, here 42.
    tolvek::apply_bitopro_balance_poll(state, kAccount, std::unexpected(std::string("BitoPro API error: x")), 42);
    EXPECT_EQ(state.balances[kAccount], starting_balances());
    EXPECT_EQ(state.fetch_errors[kAccount], (FetchError{42, "BitoPro API error: x"}));

    const std::vector<BalanceEntry> fresh = {{"TWD", 1, 1, 0}};
    // Unlike a push, a poll replaces the list: USDT and BTC vanish because the result does not
    // name them. Success also removes the error recorded at 42.
    tolvek::apply_bitopro_balance_poll(state, kAccount, fresh, 43);
    EXPECT_EQ(state.balances[kAccount], fresh);
    EXPECT_FALSE(state.fetch_errors.contains(kAccount));
    EXPECT_TRUE(state.from_ws[kAccount].bal_from_ws);  // the poll never touches the flag

    // An empty result is still a result, so it empties the list, whereas an error would have kept
    // it.
    tolvek::apply_bitopro_balance_poll(state, kAccount, std::vector<BalanceEntry>{}, 44);
    EXPECT_TRUE(state.balances[kAccount].empty());
}

using BitoproBalancePollTest = BitoproVenueTest;

TEST_F(BitoproBalancePollTest, OnePollReadsTheRestBalancesIntoTheEngine) {
    auto state = std::make_shared<tolvek::Shared<EngineState>>();
    // The guard is a temporary, so the lock is free again at the end of this statement and the
    // poll can take it.
    state->lock()->balances[kAccount] = starting_balances();

    venue.on("GET", "/v3/accounts/balance", Reply::json(R"({"error":"Too many requests"})", 429));
    auto failed = run(tolvek::poll_bitopro_balances_once(client, kAccount, kKey, kSecret, state));
    // The failure goes two ways: back to the caller and, with the clock's time, into the engine
    // state.
    ASSERT_FALSE(failed);
    {
        auto g = state->lock();
        EXPECT_EQ(g->balances[kAccount], starting_balances());
        EXPECT_EQ(g->fetch_errors[kAccount],
                  (FetchError{static_cast<std::uint64_t>(kNow), "BitoPro API error: Too many requests"}));
    }

    // Setting the same route again replaces the earlier answer for the requests that follow.
    venue.on("GET", "/v3/accounts/balance",
             Reply::json(R"({"data":[{"currency":"twd","amount":"5","available":"5"}]})"));
    clock.advance(10'000);
    auto ok = run(tolvek::poll_bitopro_balances_once(client, kAccount, kKey, kSecret, state));
    ASSERT_TRUE(ok) << ok.error();
    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], (std::vector<BalanceEntry>{{"TWD", 5, 5, 0}}));
    EXPECT_FALSE(g->fetch_errors.contains(kAccount));
    // Two calls made two requests: the 429 is not retried within a poll.
    EXPECT_EQ(venue.requests("/v3/accounts/balance").size(), 2u);
}

// ---- The arm against a fake venue: the stream over TLS, then the REST polling ----

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using tolvek::log::Level;
namespace net = tolvek::net;
namespace stream = tolvek::stream;

constexpr const char* kStreamPath = "/ws/v1/pub/auth/account-balance";
constexpr const char* kBalancePath = "/v3/accounts/balance";
constexpr const char* kServerClosedLine =
    "BitoPro private WS failed: BitoPro private WS: server closed. Falling back to REST polling.";

using ArmResult = std::expected<void, std::string>;

// The order of the members matters. The overrides need the venue's address, so the venue comes
// before them. The job comes last and is therefore destroyed first, while the state, the stop
// source and the credentials it works with still exist.
struct BitoproPrivateArm : testing::Test {
    stream_test::ShortTimings timings{50ms};
    stream::ScopedTiming poll_period{tolvek::kBitoproBalancePollPeriod, 200ms};
    // This clock stands still until a test moves it, which keeps the nonce and the signature
    // predictable. The keep-alive and poll periods run in real time regardless.
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    net::endpoints::ScopedOverride ws{tolvek::kBitoproWsEndpoint, venue.ws_url()};
    // The REST base address includes /v3, so a call for /accounts/balance arrives as
    // /v3/accounts/balance. The stream's override has no path, because the stream adds its own.
    net::endpoints::ScopedOverride rest{"BITOPRO_REST", venue.url("/v3")};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<EngineState>> state = stream_test::make_state({});
    std::uint64_t generation = 0;
    std::stop_source stop;
    tolvek::AccountCredentials account;  // the dispatcher's copy outlives the arm
    std::optional<Job<ArmResult>> job;

    void SetUp() override {
        auto g = state->lock();
        g->credentials.put_account(tolvek::AccountCredentials{
            kAccount, "bitopro", "Main", {{"api_key", kKey}, {"secret_key", kSecret}, {"email", kEmail}}});
        // Read after put_account, because saving an account changes its generation. The arm is
        // bound to this value and stops polling once the account is removed or saved again.
        generation = g->credentials.generation(kAccount);
        g->balances[kAccount] = starting_balances();
    }
    // This runs before the members are destroyed, so the arm ends while everything it uses is
    // still there. The job is already empty if the test took its result. The transfers are shut
    // down last, when no poll can need them.
    void TearDown() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        net::shutdown_http_transfers();
    }
    void start(std::string email = kEmail) {
        // An empty email makes the arm skip the stream and poll at once, which the polling tests
        // use. The options carry the fake venue's CA, without which its TLS certificate could not
        // be verified.
        job.emplace(tolvek::run_bitopro_private_stream(kAccount, kKey, kSecret, std::move(email), state, generation,
                                                       stop.get_token(),
                                                       tolvek::BitoproPrivateOptions{venue.ca_pem()}));
    }
    // Requests are counted when they reach the venue, before the arm has handled the answer. A
    // test that needs the result has to wait for the balances as well.
    std::size_t polls() const { return venue.requests(kBalancePath).size(); }
    // Ends the arm by the stop and gives its result (the wait only turns a hang into a failure).
    ArmResult stopped() {
        stop.request_stop();
        EXPECT_TRUE(job->finished());
        // The result is taken before reset destroys the job that holds it. With the job empty,
        // TearDown does not wait for it again.
        auto result = job->done.get();
        job.reset();
        return result;
    }
};

TEST_F(BitoproPrivateArm, SignedUpgradeMergedPushesThenPollingForGoodAfterTheServerCloses) {
    stream::ScopedTiming keep_alive{tolvek::kBitoproKeepAliveInterval, 100ms};
    venue.on("GET", kBalancePath, Reply::json(R"({"data":[{"currency":"twd","amount":"7","available":"6"}]})"));
    // Recorded before the start, so that its removal can be put down to the connection: no push
    // has been sent by then.
    tolvek::record_fetch_error(*state->lock(), kAccount, 1, "earlier failure");
    start();
    auto session = venue.wait_ws(kStreamPath);
    ASSERT_TRUE(session);

    // The upgrade: the three signed headers over the email and the clock's nonce, and one ALPN offer.
    const std::vector<HttpHeaders::Item> signed_headers = {
        {"X-BITOPRO-APIKEY", kKey}, {"X-BITOPRO-PAYLOAD", kStreamPayload}, {"X-BITOPRO-SIGNATURE", kStreamSignature}};
    EXPECT_EQ(bitopro_test::bitopro_headers(session->upgrade().headers), signed_headers);
    // Building the headers again from kNow shows that the nonce on the wire was the clock's time.
    EXPECT_EQ(tolvek::build_bitopro_balance_stream_headers(kKey, kSecret, kEmail, kNow).value().items(),
              signed_headers);
    // The WebSocket upgrade used here is an HTTP/1.1 mechanism. Offering h2 as well would let a
    // server choose a protocol in which this upgrade request is not valid.
    EXPECT_EQ(session->alpn_offered(), std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(session->upgrade().target, kStreamPath);

    // Connecting removes the fetch error; a push merges under the stream rules and removes it again.
    ASSERT_TRUE(wait_until([&] { return !state->lock()->fetch_errors.contains(kAccount); }));
    EXPECT_TRUE(logs.contains(Level::info, "BitoPro private WS: connected (account=acc-1)"));
    // Put back after the connect removed it, so that the second removal can only come from the
    // push.
    tolvek::record_fetch_error(*state->lock(), kAccount, 2, "failed again");
    session->send_text(
        R"({"event":"ACCOUNT_BALANCE","data":{"twd":{"amount":"0","available":"0"},"usdt":{"amount":"0","available":"0"}}})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->from_ws[kAccount].bal_from_ws; }));
    {
        auto g = state->lock();
        // TWD at zero keeps its row, USDT at zero loses its own, and BTC was not named and stays
        // at 1.
        EXPECT_EQ(g->balances[kAccount], (std::vector<BalanceEntry>{{"TWD", 0, 0, 0}, {"BTC", 1, 1, 0}}));
        EXPECT_FALSE(g->fetch_errors.contains(kAccount));
    }

    // The keep-alive is an empty Pong; a server Ping gets its payload back.
    EXPECT_TRUE(
        session->wait_for([](const net::WsFrame& f) { return f.type == net::WsFrameType::Pong && f.data.empty(); }));
    session->ping("hb");
    EXPECT_TRUE(
        session->wait_for([](const net::WsFrame& f) { return f.type == net::WsFrameType::Pong && f.data == "hb"; }));
    // Polling replaces the stream and does not run beside it, so no balance request may have
    // arrived while the stream is up.
    EXPECT_EQ(polls(), 0u);

    // The server's Close: the one fallback line, then polls on the period's grid (the first one
    // at once: TheFirstPollAfterTheServersCloseComesAtOnce).
    const auto closed_at = std::chrono::steady_clock::now();
    session->close();
    ASSERT_TRUE(wait_until([&] { return polls() >= 3; }));
    const auto requests = venue.requests(kBalancePath);
    // Two periods after the close was seen (the first poll comes at once), not back to back.
    EXPECT_GE(requests[2].arrived - closed_at, 400ms);
    EXPECT_EQ(logs.count(kServerClosedLine), 1u);
    EXPECT_TRUE(logs.contains(Level::warn, kServerClosedLine));
    // BTC survived the push but is gone now, because a poll replaces the whole list.
    EXPECT_EQ(state->lock()->balances[kAccount], (std::vector<BalanceEntry>{{"TWD", 7, 6, 0}}));
    EXPECT_TRUE(state->lock()->from_ws[kAccount].bal_from_ws);  // the polls leave the flag alone

    // A failed poll records its text with the clock's time and keeps the balances.
    clock.advance(5000);
    venue.on("GET", kBalancePath, Reply::json(R"({"error":"x"})"));
    ASSERT_TRUE(wait_until([&] { return state->lock()->fetch_errors.contains(kAccount); }));
    {
        auto g = state->lock();
        EXPECT_EQ(g->fetch_errors[kAccount],
                  (FetchError{static_cast<std::uint64_t>(kNow + 5000), "BitoPro API error: x"}));
        EXPECT_EQ(g->balances[kAccount], (std::vector<BalanceEntry>{{"TWD", 7, 6, 0}}));
    }
    EXPECT_EQ(venue.ws_sessions(kStreamPath).size(), 1u);  // the stream is never tried again

    // The stop comes in the wait between two polls; an arm that missed it would poll for ever.
    auto result = stopped();
    EXPECT_TRUE(result) << result.error();
}

TEST_F(BitoproPrivateArm, TheFirstPollAfterTheServersCloseComesAtOnce) {
    // A period of an hour: a first poll that waited one would never come within the wait.
    stream::ScopedTiming long_period{tolvek::kBitoproBalancePollPeriod, std::chrono::hours(1)};
    venue.on("GET", kBalancePath, Reply::json(R"({"data":[{"currency":"twd","amount":"7","available":"6"}]})"));
    start();
    auto session = venue.wait_ws(kStreamPath);
    ASSERT_TRUE(session);
    // wait_ws reports the venue's side of the upgrade. The log line shows that the arm's side is
    // through as well, so the close below ends a stream the arm knows as connected.
    ASSERT_TRUE(wait_until([&] { return logs.contains("BitoPro private WS: connected (account=acc-1)"); }));
    EXPECT_EQ(polls(), 0u);
    session->close();
    ASSERT_TRUE(wait_until([&] { return polls() >= 1; }));
    ASSERT_TRUE(wait_until([&] { return state->lock()->balances[kAccount].size() == 1; }));
    EXPECT_EQ(state->lock()->balances[kAccount], (std::vector<BalanceEntry>{{"TWD", 7, 6, 0}}));
    EXPECT_EQ(logs.count(kServerClosedLine), 1u);
    // The next poll is an hour away, so an arm that finishes now shows that the stop cuts the wait
    // short.
    auto result = stopped();
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(polls(), 1u);
}

struct StreamEndCase {
    const char* name;
    std::function<void(testkit::FakeVenue&, const std::shared_ptr<testkit::FakeWsSession>&)> end;
    std::string reason;  // the start of the text in the fallback line
    // False when the upgrade itself is refused. No session exists then, so end is not called and
    // may be null.
    bool connects = true;
};

// The fixture already derives from testing::Test. TestWithParam would bring in a second Test base,
// so only the parameter interface is added.
class BitoproStreamEnd : public BitoproPrivateArm, public testing::WithParamInterface<StreamEndCase> {};

TEST_P(BitoproStreamEnd, EveryEndOfTheStreamLeadsToTheOneFallbackLineAndPolling) {
    // The silence limit is three keep-alive periods, 300 ms here. In whole seconds that is 0,
    // hence the "no frame for 0s." expected in the Silent case.
    stream::ScopedTiming keep_alive{tolvek::kBitoproKeepAliveInterval, 100ms};
    const auto& c = GetParam();
    // An empty list differs from the three starting rows, so the wait for empty balances below
    // proves that a poll's result was written.
    venue.on("GET", kBalancePath, Reply::json(R"({"data":[]})"));
    if (!c.connects) venue.refuse_ws(kStreamPath, Reply::text("forbidden", 403));
    start();
    if (c.connects) {
        auto session = venue.wait_ws(kStreamPath);
        ASSERT_TRUE(session);
        ASSERT_TRUE(wait_until([&] { return logs.contains("BitoPro private WS: connected"); }));
        c.end(venue, session);
    }
    ASSERT_TRUE(wait_until([&] { return polls() >= 1; }));
    const std::string prefix = "BitoPro private WS failed: " + c.reason;
    EXPECT_EQ(logs.count(prefix), 1u);
    EXPECT_EQ(logs.count(". Falling back to REST polling."), 1u);
    // Counted without the reason too: a second failure with another cause would get past the check
    // on the prefix, but not past this one.
    EXPECT_EQ(logs.count("BitoPro private WS failed: "), 1u);
    EXPECT_TRUE(wait_until([&] { return state->lock()->balances[kAccount].empty(); }));
    EXPECT_EQ(venue.ws_sessions(kStreamPath).size(), c.connects ? 1u : 0u);
    EXPECT_TRUE(stopped());
}

// A lost or silent connection counts as a read error, a refused upgrade as a connect error. Each
// reason is only the beginning of the text, as the test looks for it as a part of the line.
INSTANTIATE_TEST_SUITE_P(Ends, BitoproStreamEnd,
                         testing::Values(StreamEndCase{"Dropped", [](auto&, const auto& s) { s->drop(); },
                                                       "BitoPro private WS read error: "},
                                         // Three keep-alive periods without any frame from the venue.
                                         StreamEndCase{"Silent", [](auto&, const auto& s) { s->stall(); },
                                                       "BitoPro private WS read error: no frame for 0s."},
                                         StreamEndCase{"UpgradeRefused", nullptr,
                                                       "BitoPro private WS connect error: ", false}),
                         [](const testing::TestParamInfo<StreamEndCase>& info) { return info.param.name; });

TEST_F(BitoproPrivateArm, TheStopDuringTheStreamEndsItWithoutFallingBack) {
    start();
    auto session = venue.wait_ws(kStreamPath);
    ASSERT_TRUE(session);
    ASSERT_TRUE(wait_until([&] { return logs.contains("BitoPro private WS: connected"); }));
    // The keep-alive (30 s) and the silence limit are far away: only the stop ends the stream.
    auto result = stopped();
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(session->wait_closed());
    EXPECT_FALSE(logs.contains("Falling back"));
    EXPECT_EQ(polls(), 0u);
}

// Through the dispatcher's row, as the account thread runs it: an account without an email never
// connects and is polled from the start, signed with the row's key and secret.
TEST_F(BitoproPrivateArm, WithoutAnEmailTheDispatchedArmPollsFromTheStart) {
    testkit::FakeVenue plain;  // the dispatcher adds no test CA
    // Polls now go to the plain venue, while the stream's override still points at the fixture's
    // TLS venue. Zero connections there show that the stream was not even attempted.
    net::endpoints::ScopedOverride plain_rest{"BITOPRO_REST", plain.url("/v3")};
    plain.on("GET", kBalancePath, Reply::json(R"({"data":[{"currency":"usdt","amount":"3","available":"3"}]})"));
    account = tolvek::AccountCredentials{kAccount, "bitopro", "Main", {{"api_key", kKey}, {"secret_key", kSecret}}};
    {
        auto g = state->lock();
        g->credentials.put_account(account);
        // Saving the account a second time gave it a new generation. With the value from SetUp the
        // arm would take its account for replaced and end.
        generation = g->credentials.generation(kAccount);
    }
    job.emplace(tolvek::run_private_account_stream(kAccount, state, account, std::nullopt,
                                                   tolvek::ExchangeType::BitoPro, generation, stop.get_token()));
    ASSERT_TRUE(wait_until([&] { return plain.requests(kBalancePath).size() >= 2; }));
    EXPECT_TRUE(logs.contains(Level::warn,
                              "BitoPro private WS failed: BitoPro private WS requires email in credentials. "
                              "Falling back to REST polling."));
    EXPECT_EQ(logs.count("Falling back"), 1u);
    EXPECT_EQ(venue.ws_sessions(kStreamPath).size(), 0u);
    EXPECT_EQ(venue.connections(), 0u);
    // The GET payload is signed over an empty identity, which is why polling works for an account
    // that has no email.
    const std::vector<HttpHeaders::Item> signed_get = {{"X-BITOPRO-APIKEY", kKey},
                                                       {"X-BITOPRO-PAYLOAD", bitopro_test::kGetPayload},
                                                       {"X-BITOPRO-SIGNATURE", bitopro_test::kGetSignature}};
    EXPECT_EQ(bitopro_test::bitopro_headers(plain.requests(kBalancePath)[0].headers), signed_get);
    EXPECT_TRUE(wait_until([&] {
        return state->lock()->balances[kAccount] == std::vector<BalanceEntry>{{"USDT", 3, 3, 0}};
    }));
    EXPECT_TRUE(stopped());
}

struct AccountChange {
    const char* name;
    std::function<void(tolvek::CredentialStore&)> change;
};

class BitoproPollingAccount : public BitoproPrivateArm, public testing::WithParamInterface<AccountChange> {};

TEST_P(BitoproPollingAccount, AnAccountRemovedOrReplacedWhilePollingEndsTheArm) {
    // The longer period leaves time to change the account before the second poll is due, so the
    // final count of one is meaningful.
    stream::ScopedTiming slower{tolvek::kBitoproBalancePollPeriod, 400ms};
    venue.on("GET", kBalancePath, Reply::json(R"({"data":[{"currency":"twd","amount":"1","available":"1"}]})"));
    start("");
    ASSERT_TRUE(wait_until([&] { return polls() >= 1; }));
    // The first answer must be written before the account changes. A change during a request is a
    // case of its own, tested below.
    ASSERT_TRUE(wait_until([&] { return state->lock()->balances[kAccount].size() == 1; }));
    GetParam().change(state->lock()->credentials);
    // Nobody requests a stop here: the arm has to notice the change by itself, and one second
    // covers the 400 ms wait between polls.
    ASSERT_TRUE(job->finished(1s));
    auto result = job->done.get();
    job.reset();
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(polls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BitoproPollingAccount,
    testing::Values(
        AccountChange{"Removed", [](tolvek::CredentialStore& c) { c.remove_account(kAccount); }},
        AccountChange{
            "NewKeysSaved",
            [](tolvek::CredentialStore& c) {
                // The id stays the same and only the keys differ. The old arm must still end,
                // since it would go on signing with the key and secret it was started with.
                c.put_account(tolvek::AccountCredentials{kAccount, "bitopro", "Main", {{"api_key", "new-key"}}});
            }}),
    [](const testing::TestParamInfo<AccountChange>& info) { return info.param.name; });

// A poll that was under way when its account went away writes nothing.
TEST_F(BitoproPrivateArm, AnAnswerThatArrivesAfterTheAccountWentAwayIsNotWritten) {
    venue.on("GET", kBalancePath, [](const testkit::RecordedRequest&) {
        Reply reply = Reply::json(R"({"data":[{"currency":"twd","amount":"9","available":"9"}]})");
        // The venue counts the request at once but answers 300 ms later, which leaves a gap in
        // which to remove the account.
        reply.delay = 300ms;
        return reply;
    });
    start("");
    ASSERT_TRUE(wait_until([&] { return polls() >= 1; }));
    state->lock()->credentials.remove_account(kAccount);
    ASSERT_TRUE(job->finished(2s));
    job.reset();
    // The late answer of TWD 9 is dropped. Removing the credentials does not clear the balances
    // either, so the three starting rows remain.
    EXPECT_EQ(state->lock()->balances[kAccount], starting_balances());
    EXPECT_EQ(polls(), 1u);
}

}  // namespace
