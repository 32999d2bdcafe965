/*
 * Checks the private account stream in three layers: the login and subscribe texts, what a pushed
 * wallet or position frame does to the shared engine state, and a whole connection run against a
 * fake venue. The push tests call the handler directly for one account and read the state back
 * under its lock. The connection tests point the private endpoint at a local server, run the
 * stream as a job and watch the sent texts, the state and the log. The clock is pinned, since the
 * login expiry and the position timestamps come from it.
 */
#include "bybit/private_stream.hpp"

#include "base/log.hpp"
#include "bybit/stream.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::make_state;
using stream_test::wait_until;
using tolvek::AccountWsFlags;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::PositionEntry;
using tolvek::Shared;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kAccount = "acc1";

TEST(BybitPrivateFrames, AuthFrameCarriesKeyExpiryTextAndHexSignature) {
    // openssl: printf 'GET/realtime1700000010000' | openssl dgst -sha256 -hmac test-secret
    auto frame = tolvek::bybit_private_auth_frame("KEY1", "test-secret", 1'700'000'010'000);
    ASSERT_TRUE(frame) << frame.error();
    // The expected text is compared byte for byte, so the order of the members counts as well. The
    // signature covers GET/realtime followed by the same expiry that stands in the frame; if the
    // two numbers differed, the digest would not match what is sent.
    EXPECT_EQ(*frame, R"({"args":["KEY1","1700000010000",)"
                      R"("977d2a1068009c263a4e3e15a2838ccaf62d1eda4ca2ff08b5456910b481b58b"],"op":"auth"})");
    EXPECT_EQ(tolvek::bybit_private_subscribe_frame(), R"({"args":["position.linear","wallet"],"op":"subscribe"})");
}

TEST(BybitPrivateFrames, OnlyASuccessfulAuthAnswerPasses) {
    EXPECT_TRUE(tolvek::check_bybit_auth_answer(R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c1"})"));
    // The flag has to be the JSON value true and the op has to be auth. The text "true", an answer
    // to a subscribe, a missing flag, broken JSON and an array are refused alike.
    for (std::string answer : {R"({"success":false,"ret_msg":"Params Error","op":"auth","conn_id":"c1"})",
                               R"({"success":"true","op":"auth"})", R"({"success":true,"op":"subscribe"})",
                               R"({"op":"auth"})", "not json", "[]"}) {
        auto checked = tolvek::check_bybit_auth_answer(answer);
        ASSERT_FALSE(checked) << answer;
        EXPECT_EQ(checked.error(), "Bybit private WS auth failed: " + answer);
    }
}

// ---- Pushes ----

struct BybitPrivatePush : testing::Test {
    testkit::TestClock clock{kNow};
    std::shared_ptr<Shared<EngineState>> state = make_state({});
    tolvek::BybitPrivateHandler handler;
    tolvek::log::Capture logs;

    void push(const std::string& text) { handler.handle_text(text, kAccount, *state); }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    AccountWsFlags flags() { return state->lock()->from_ws[kAccount]; }
};

TEST_F(BybitPrivatePush, WalletUpdatesEntriesByCurrencyAndKeepsTheRest) {
    // The entries hold currency, equity, available amount and unrealised profit in that order. The
    // push below leaves out the profit of ETH, and its old 6 becomes 0, whereas an available
    // amount that cannot be read leaves the old one in place.
    state->lock()->balances[kAccount] = {{"USDT", 1, 2, 3}, {"ETH", 4, 5, 6}};
    push(R"({"id":"1","topic":"wallet","creationTime":1,"data":[{"accountType":"UNIFIED","coin":[)"
         R"({"coin":"USDT","equity":"1000.5","walletBalance":"990","availableToWithdraw":"","unrealisedPnl":"10.5"},)"
         R"({"coin":"ETH","equity":"2","availableToWithdraw":"x","walletBalance":5},)"
         R"({"coin":"BTC","unrealisedPnl":"0.1"}]}]})");
    EXPECT_EQ(balances(), (std::vector<BalanceEntry>{
                              {"USDT", 1000.5, 990, 10.5},  // empty availableToWithdraw: wallet balance
                              {"ETH", 2, 5, 0},             // neither usable: available kept
                              {"BTC", 0, 0, 0.1},           // new entry without equity or available
                          }));
    EXPECT_EQ(flags(), (AccountWsFlags{true, false}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Bybit private WS wallet update"));
}

// A withdrawable amount that reads as no finite number is no amount: the wallet balance stands in,
// as for an empty one, so that no infinite or undefined balance reaches the sizing of orders.
TEST_F(BybitPrivatePush, NonFiniteWithdrawableFallsBackToTheWalletBalance) {
    for (const std::string word : {"inf", "-inf", "Infinity", "nan", "NaN", "1e999"}) {
        state->lock()->balances[kAccount] = {};
        push(R"({"topic":"wallet","data":[{"coin":[{"coin":"USDT","equity":"10","walletBalance":"9",)"
             R"("availableToWithdraw":")" +
             word + R"("}]}]})");
        EXPECT_EQ(balances(), (std::vector<BalanceEntry>{{"USDT", 10, 9, 0}})) << word;
    }
}

TEST_F(BybitPrivatePush, PositionsAreMergedBySymbolAndSide) {
    // Behind symbol, side and margin mode come size, entry price, unrealised and realised profit,
    // leverage, liquidation price and the time of the last update, here 1 so that a fresh stamp
    // shows.
    state->lock()->positions[kAccount] = {
        {"BTCUSDT", "long", "crossed", 1, 60000, 0, 0, 5, 0, 1},
        {"XRPUSDT", "Other", "isolated", 3, 0.5, 0, 0, 2, 0, 1},
    };
    // Buy is stored as long and Sell as short, so the first item meets the existing long entry.
    // Margin mode is crossed for the integer 0 and isolated for the other forms shown, a missing
    // one included. Leverage is not carried over: XRPUSDT had 2, sends none and ends with 0.
    // Matched entries keep their place and new ones follow in the order of the push.
    push(R"({"topic":"position.linear","data":[)"
         R"({"symbol":"BTCUSDT","side":"Buy","size":"2","avgPrice":"0","unrealisedPnl":"5","curRealisedPnl":"-1",)"
         R"("leverage":"10","tradeMode":0,"liqPrice":"50000"},)"
         R"({"symbol":"ETHUSDT","side":"Sell","size":"0.5","avgPrice":"3000","tradeMode":1},)"
         R"({"symbol":"SOLUSDT","side":"Sell","size":"1","tradeMode":"0"},)"
         R"({"symbol":"DOGEUSDT","side":"Buy","size":"1","tradeMode":0.0},)"
         R"({"symbol":"XRPUSDT","side":"Other","size":"4","avgPrice":"0.6"}]})");
    const std::uint64_t now = kNow;
    EXPECT_EQ(
        positions(),
        (std::vector<PositionEntry>{
            {"BTCUSDT", "long", "crossed", 2, 60000, 5, -1, 10, 50000, now},  // zero avgPrice keeps the entry price
            {"XRPUSDT", "Other", "isolated", 4, 0.6, 0, 0, 0, 0, now},        // unknown side kept as text
            {"ETHUSDT", "short", "isolated", 0.5, 3000, 0, 0, 0, 0, now},
            {"SOLUSDT", "short", "isolated", 1, 0, 0, 0, 0, 0, now},  // "0" as text is no integer
            {"DOGEUSDT", "long", "isolated", 1, 0, 0, 0, 0, 0, now},  // 0.0 is no integer either
        }));
    EXPECT_EQ(flags(), (AccountWsFlags{false, true}));
    EXPECT_TRUE(logs.contains("Bybit private WS position update: 5 items"));
}

TEST_F(BybitPrivatePush, ZeroSizeRemovesTheSymbolOnBothSides) {
    state->lock()->positions[kAccount] = {
        {"BTCUSDT", "long", "crossed", 1, 1, 0, 0, 1, 0, 1},
        {"ETHUSDT", "long", "crossed", 1, 1, 0, 0, 1, 0, 1},
        {"BTCUSDT", "short", "crossed", 1, 1, 0, 0, 1, 0, 1},
    };
    // The item names the Buy side, yet the short entry goes as well: removal goes by the symbol
    // and not by the side.
    push(R"({"topic":"position.linear","data":[{"symbol":"BTCUSDT","side":"Buy","size":"0"}]})");
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(positions()[0].symbol, "ETHUSDT");
}

TEST_F(BybitPrivatePush, EmptyListsStillSetTheFlagsAndOtherShapesChangeNothing) {
    push(R"({"topic":"position.linear","data":{"symbol":"BTCUSDT","size":"1"}})");  // data is no array
    push(R"({"topic":"order","data":[{"symbol":"BTCUSDT"}]})");
    push(R"({"op":"pong","args":["1"]})");
    push("not json");
    {
        // The containers are checked as a whole, so an entry for a wrong account, or an empty one
        // left behind by an ignored frame, would fail here too.
        auto g = state->lock();
        EXPECT_TRUE(g->from_ws.empty());
        EXPECT_TRUE(g->balances.empty());
        EXPECT_TRUE(g->positions.empty());
    }
    // An empty list is still an answer: the account has nothing, which differs from not having
    // heard yet. The flags carry that difference.
    push(R"({"topic":"wallet","data":[]})");
    push(R"({"topic":"position.linear","data":[]})");
    EXPECT_EQ(flags(), (AccountWsFlags{true, true}));
    EXPECT_TRUE(balances().empty());
}

// ---- One connection against a fake venue ----

struct BybitPrivateStream : testing::Test {
    stream_test::ShortTimings timings{50ms};
    tolvek::stream::ScopedTiming ping{tolvek::kBybitPingInterval, 300ms};
    // The login expiry is computed from this clock: 1700000000000 plus 10000 gives the
    // 1700000010000 the tests expect, and with it the fixed signature.
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint{"BYBIT_WS_PRIVATE", venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = make_state({});

    // Replies to the login text alone. A subscribe or a ping gets no answer, so a stream that
    // waited for one before applying pushes would fail these tests.
    void answer_auth(std::string answer) {
        venue.on_ws_text("/v5/private", [answer](const std::string& text) {
            if (text.find(R"("op":"auth")") != std::string::npos) return std::vector<std::string>{answer};
            return std::vector<std::string>{};
        });
    }
    Job<std::expected<void, std::string>> run() {
        return Job<std::expected<void, std::string>>(
            tolvek::run_bybit_private_stream(kAccount, "KEY1", "test-secret", state));
    }
};

TEST_F(BybitPrivateStream, LogsInSubscribesAppliesPushesAndEndsWithTheConnection) {
    answer_auth(R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c1"})");
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    auto job = run();
    auto s = venue.wait_ws("/v5/private");
    ASSERT_TRUE(s && s->wait_for_texts(2));
    EXPECT_EQ(s->texts()[0], R"({"args":["KEY1","1700000010000",)"
                             R"("977d2a1068009c263a4e3e15a2838ccaf62d1eda4ca2ff08b5456910b481b58b"],"op":"auth"})");
    EXPECT_EQ(s->texts()[1], R"({"args":["position.linear","wallet"],"op":"subscribe"})");
    EXPECT_TRUE(wait_until([&] { return logs.contains("Bybit private WS: subscribed (account acc1)"); }));

    s->send_text(R"({"topic":"wallet","data":[{"coin":[{"coin":"USDT","equity":"50","walletBalance":"40"}]}]})");
    // The balances are read next without a wait of their own, so they have to be in place once the
    // flag is visible.
    EXPECT_TRUE(wait_until([&] { return state->lock()->from_ws[kAccount].bal_from_ws; }));
    EXPECT_EQ(state->lock()->balances[kAccount], (std::vector<BalanceEntry>{{"USDT", 50, 40, 0}}));

    s->send_text(R"({"topic":"position.linear","data":[{"symbol":"BTCUSDT","side":"Buy","size":"1"}]})");
    EXPECT_TRUE(wait_until([&] { return state->lock()->positions[kAccount].size() == 1; }));
    s->send_text(R"({"topic":"position.linear","data":[{"symbol":"BTCUSDT","side":"Buy","size":"0"}]})");
    EXPECT_TRUE(wait_until([&] { return state->lock()->positions[kAccount].empty(); }));

    ASSERT_TRUE(s->wait_for_texts(3, 2s));
    EXPECT_EQ(s->texts()[2], R"({"op":"ping"})");
    // The bound sits a little under the 300 ms interval, to leave room for timer rounding; a ping
    // sent right after the login would fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);

    s->close();
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    // A close by the venue after a successful login counts as a normal end and yields no error
    // text.
    EXPECT_TRUE(result) << result.error();
}

TEST_F(BybitPrivateStream, ARefusedLoginIsAnErrorAndNothingIsSubscribed) {
    const std::string refusal = R"({"success":false,"ret_msg":"Params Error","op":"auth","conn_id":"c1"})";
    answer_auth(refusal);
    auto job = run();
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bybit private WS auth failed: " + refusal);
    EXPECT_TRUE(logs.contains("Bybit private WS auth response: " + refusal));
    auto s = venue.wait_ws("/v5/private");
    ASSERT_TRUE(s && s->wait_closed());
    // Counted after the close, when no further text can arrive; the one text is the login itself.
    EXPECT_EQ(s->texts().size(), 1u);
}

TEST_F(BybitPrivateStream, NoConnectionIsAnError) {
    std::string dead;
    {
        testkit::FakeVenue gone;
        // The address outlives its venue, which is gone at the end of this block, so the connect
        // below meets a port where the venue no longer listens.
        dead = gone.ws_url();
    }
    tolvek::net::endpoints::ScopedOverride nowhere("BYBIT_WS_PRIVATE", dead);
    auto job = run();
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("WebSocket connect to"), std::string::npos) << result.error();
}

}  // namespace
