#include "bitget/private_stream.hpp"

#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "bitget/stream.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "stream/timing.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <stop_token>

namespace {

using namespace std::chrono_literals;
using stream_test::make_state;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
const std::string kAccount = "acc-1";

TEST(BitgetLogin, SignsSecondsWithTheVerifyPathAndSortsTheFrameKeys) {
    auto at = tolvek::bitget_ws_login_sign_at("test-secret", "1700000000");
    ASSERT_TRUE(at) << at.error();
    // Base64 HMAC-SHA256 of "1700000000GET/user/verify" under "test-secret".
    EXPECT_EQ(*at, (tolvek::BitgetLoginSign{"1700000000", "QKXMEacdjBcrVZaxWVJypn62KNrQGzBErbiQtYn6KO8="}));

    testkit::TestClock clock(kNow + 999);  // whole seconds: the milliseconds are cut, not rounded
    auto now = tolvek::bitget_ws_login_sign("test-secret");
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(*now, *at);
    EXPECT_EQ(tolvek::bitget_login_frame("key", "pass", *now),
              R"({"args":[{"apiKey":"key","passphrase":"pass","sign":"QKXMEacdjBcrVZaxWVJypn62KNrQGzBErbiQtYn6KO8=",)"
              R"("timestamp":"1700000000"}],"op":"login"})");

    clock.set(-5000);
    EXPECT_FALSE(tolvek::bitget_ws_login_sign("test-secret"));
}

TEST(BitgetLogin, SubscriptionFrameNamesAccountAndPositions) {
    EXPECT_EQ(tolvek::bitget_private_subscribe_frame(),
              R"({"args":[{"channel":"account","coin":"default","instType":"USDT-FUTURES"},)"
              R"({"channel":"positions","instId":"default","instType":"USDT-FUTURES"}],"op":"subscribe"})");
}

TEST(BitgetLogin, AnErrorEventOrANonZeroCodeRefusesTheLogin) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({"event":"login","code":0})", false},
        {R"({"event":"login","code":"0","msg":""})", false},
        {R"({"event":"login"})", false},
        {"pong", false},
        {R"([1,2])", false},
        {R"({"event":"error","code":0,"msg":"?"})", true},
        {R"({"event":"error"})", true},
        {R"({"event":"login","code":30005,"msg":"sign error"})", true},
        {R"({"event":"login","code":"30012"})", true},
        {R"({"event":"login","code":null})", true},
    };
    for (const auto& [answer, refused] : cases) {
        EXPECT_EQ(tolvek::bitget_login_refused(answer), refused) << answer;
        auto checked = tolvek::check_bitget_login_answer(answer);
        EXPECT_EQ(checked.has_value(), !refused) << answer;
        if (!checked) {
            EXPECT_EQ(checked.error(), std::string("Bitget private WS login failed: ") + answer);
        }
    }
}

PositionEntry position(std::string symbol, std::string side, double size) {
    return PositionEntry{std::move(symbol), std::move(side), "crossed", size, 0, 0, 0, 0, 0, 0};
}

TEST(BitgetStreamPositionMerge, ReplacesByteEqualSymbolAndSideAndDropsDust) {
    std::vector<PositionEntry> list = {position("BTCUSDT", "long", 1), position("BTCUSDT", "short", 2),
                                       position("ETHUSDT", "long", 3)};
    tolvek::merge_bitget_stream_position(list, position("BTCUSDT", "short", 0));  // closes that one only
    tolvek::merge_bitget_stream_position(list, position("SOLUSDT", "long", 0));   // nothing to add
    tolvek::merge_bitget_stream_position(list, position("XRPUSDT", "long", 1e-13));
    tolvek::merge_bitget_stream_position(list, position("DOGEUSDT", "short", -0.5));  // sizes count by magnitude
    tolvek::merge_bitget_stream_position(list, position("ETHUSDT", "long", 4));
    tolvek::merge_bitget_stream_position(list, position("ETHUSDT", "", 5));
    const std::vector<PositionEntry> expected = {position("BTCUSDT", "long", 1), position("ETHUSDT", "long", 4),
                                                 position("DOGEUSDT", "short", -0.5), position("ETHUSDT", "", 5)};
    EXPECT_EQ(list, expected);
}

class BitgetPrivatePush : public testing::Test {
protected:
    void handle(const std::string& frame) { handler.handle_text(frame, kAccount, *state); }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    tolvek::AccountWsFlags flags() { return state->lock()->from_ws[kAccount]; }

    testkit::TestClock clock{kNow};
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    tolvek::BitgetPrivateHandler handler;
};

TEST_F(BitgetPrivatePush, AccountPushesMergeByCurrencyAndNeverDrop) {
    state->lock()->balances[kAccount] = {{"BTC", 1, 1, 0}};
    handle(R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"account","coin":"default"},"data":[
        {"marginCoin":"USDT","frozen":"0","available":"90","equity":"100","usdtEquity":"100","unrealizedPL":"-1.5"},
        {"marginCoin":"ZERO","equity":"0","available":"0"},
        {"marginCoin":"NUM","equity":12.5,"available":"1"}],"ts":1})");
    handle(R"({"action":"update","arg":{"instType":"USDT-FUTURES","channel":"account","coin":"default"},"data":[
        {"marginCoin":"USDT","available":"80","equity":"95"}]})");
    const std::vector<BalanceEntry> expected = {
        {"BTC", 1, 1, 0}, {"USDT", 95, 80, 0}, {"ZERO", 0, 0, 0}, {"NUM", 0, 1, 0}};
    EXPECT_EQ(balances(), expected);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
}

TEST_F(BitgetPrivatePush, PositionPushesMapTheClassicFieldsAndATotalOfZeroCloses) {
    handle(R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"positions","instId":"default"},"data":[
        {"instId":"BTCUSDT","holdSide":"long","marginMode":"isolated","total":"0.5","openPriceAvg":"65000",
         "unrealizedPL":"10","achievedProfits":"-2","leverage":"10","liquidationPrice":"59000"},
        {"instId":"BTCUSDT","holdSide":"short","total":"1"},
        {"instId":"ETHUSDT","holdSide":"long","total":"0"}]})");
    const std::vector<PositionEntry> expected = {
        {"BTCUSDT", "long", "isolated", 0.5, 65000, 10, -2, 10, 59000, kNowMs},
        {"BTCUSDT", "short", "crossed", 1, 0, 0, 0, 0, 0, kNowMs},
    };
    EXPECT_EQ(positions(), expected);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{false, true}));

    handle(
        R"({"action":"update","arg":{"channel":"positions"},"data":[{"instId":"BTCUSDT","holdSide":"long","total":"0"}]})");
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{expected[1]}));
}

TEST_F(BitgetPrivatePush, AnEmptyPushStillMarksTheStreamAndOtherMessagesChangeNothing) {
    handle(R"({"action":"snapshot","arg":{"channel":"account"},"data":[]})");
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
    EXPECT_TRUE(state->lock()->balances.contains(kAccount));

    tolvek::EngineState before = *state->lock();
    for (const char* other : {"pong", R"({"event":"subscribe","arg":{"channel":"positions"}})",
                              R"({"arg":{"channel":"positions"},"data":{"instId":"BTCUSDT","total":"1"}})",
                              R"({"arg":{"channel":"orders"},"data":[{"instId":"BTCUSDT","total":"1"}]})",
                              R"({"arg":{"channel":"positions"},"data":[{"instId":"BTCUSDT","total":"1")"})
        handle(other);
    EXPECT_EQ(*state->lock(), before);
}

// ---- One connection against a fake venue over TLS ----

using stream_test::Job;
using stream_test::wait_until;
using tolvek::log::Level;

constexpr const char* kPrivatePath = "/v3/ws/private";
// The login of "KEY1" / "PASS1" under "test-secret" at 1700000000 s: the sign is the Base64
// HMAC-SHA256 of "1700000000GET/user/verify".
const std::string kLogin = R"({"args":[{"apiKey":"KEY1","passphrase":"PASS1",)"
                           R"("sign":"QKXMEacdjBcrVZaxWVJypn62KNrQGzBErbiQtYn6KO8=","timestamp":"1700000000"}],)"
                           R"("op":"login"})";
const std::string kSubscribe = R"({"args":[{"channel":"account","coin":"default","instType":"USDT-FUTURES"},)"
                               R"({"channel":"positions","instId":"default","instType":"USDT-FUTURES"}],)"
                               R"("op":"subscribe"})";

using Result = std::expected<void, std::string>;

struct BitgetPrivateStream : testing::Test {
    stream_test::ShortTimings timings{50ms};
    tolvek::stream::ScopedTiming ping{tolvek::kBitgetPingInterval, 300ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride endpoint{tolvek::kBitgetWsPrivateEndpoint, venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    std::stop_source stop;

    void answer_login(std::string answer) {
        venue.on_ws_text(kPrivatePath, [answer](const std::string& text) {
            if (text.find(R"("op":"login")") != std::string::npos) return std::vector<std::string>{answer};
            return std::vector<std::string>{};
        });
    }
    Job<Result> run() {
        tolvek::net::WsConnectOptions options;
        options.extra_ca_pem = venue.ca_pem();
        return Job<Result>(tolvek::run_bitget_private_stream(kAccount, "KEY1", "test-secret", "PASS1", state,
                                                             stop.get_token(), std::move(options)));
    }
    static Result result_of(Job<Result>& job) {
        EXPECT_TRUE(job.finished());
        return job.done.get();
    }
};

TEST_F(BitgetPrivateStream, LogsInSubscribesAppliesPushesPingsAndEndsWithTheClose) {
    answer_login(R"({"event":"login","code":0})");
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    auto job = run();
    auto s = venue.wait_ws(kPrivatePath);
    ASSERT_TRUE(s && s->wait_for_texts(2));
    EXPECT_EQ(s->texts()[0], kLogin);
    EXPECT_EQ(s->texts()[1], kSubscribe);
    EXPECT_TRUE(logs.contains(Level::info, R"(Bitget private WS login response: {"event":"login","code":0})"));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bitget private WS: subscribed to account + positions"); }));
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.text.find("PASS1"), std::string::npos) << record.text;  // the login is never logged
        EXPECT_EQ(record.text.find("QKXMEacd"), std::string::npos) << record.text;
    }

    const std::string account = R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"account",)"
                                R"("coin":"default"},"data":[{"marginCoin":"USDT","equity":"100","available":"90",)"
                                R"("unrealizedPL":"1"}],"ts":1})";
    s->send_text(account);
    ASSERT_TRUE(wait_until([&] { return state->lock()->from_ws[kAccount].bal_from_ws; }));
    EXPECT_EQ(state->lock()->balances[kAccount], (std::vector<BalanceEntry>{{"USDT", 100, 90, 1}}));
    EXPECT_TRUE(logs.contains(Level::debug, "Bitget private WS: " + account));
    s->send_text(R"({"action":"snapshot","arg":{"channel":"positions"},"data":[)"
                 R"({"instId":"BTCUSDT","holdSide":"long","total":"0.5"}]})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->positions[kAccount].size() == 1; }));
    s->send_text(R"({"action":"update","arg":{"channel":"positions"},"data":[)"
                 R"({"instId":"BTCUSDT","holdSide":"long","total":"0"}]})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->positions[kAccount].empty(); }));

    ASSERT_TRUE(s->wait_for_texts(3, 2s));
    EXPECT_EQ(s->texts()[2], "ping");
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);
    // The venue's answer is written to the debug log and nowhere else.
    s->send_text("pong");
    ASSERT_TRUE(wait_until([&] { return logs.contains(Level::debug, "Bitget private WS: pong"); }));
    EXPECT_EQ(logs.count("pong"), 1u);

    s->close();
    auto result = result_of(job);
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(logs.contains(Level::warn, "Bitget private WS closed"));
    for (const auto& record : logs.records()) EXPECT_EQ(record.target, "tolvek_core::bitget") << record.text;
}

TEST_F(BitgetPrivateStream, ARefusedLoginIsTheResultAndNothingIsSubscribed) {
    for (const std::string& refusal : {std::string(R"({"event":"error","code":"30005","msg":"Invalid sign"})"),
                                       std::string(R"({"event":"login","code":30012,"msg":"passphrase"})")}) {
        SCOPED_TRACE(refusal);
        logs.clear();
        venue.clear_requests();
        answer_login(refusal);
        const std::size_t before = venue.ws_sessions(kPrivatePath).size();
        auto job = run();
        auto result = result_of(job);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Bitget private WS login failed: " + refusal);
        EXPECT_TRUE(logs.contains(Level::info, "Bitget private WS login response: " + refusal));
        EXPECT_FALSE(logs.contains("subscribed"));
        auto s = venue.wait_ws(kPrivatePath, before);
        ASSERT_TRUE(s && s->wait_closed());
        EXPECT_EQ(s->texts(), std::vector<std::string>{kLogin});
    }
}

TEST_F(BitgetPrivateStream, AnAnswerThatIsNoRefusalGoesOnAndNoAnswerAtAllTimesOut) {
    answer_login("not json");
    {
        auto job = run();
        auto s = venue.wait_ws(kPrivatePath);
        ASSERT_TRUE(s && s->wait_for_texts(2));
        EXPECT_EQ(s->texts()[1], kSubscribe);
        s->close();
        EXPECT_TRUE(result_of(job));
    }
    tolvek::stream::ScopedTiming login{tolvek::stream::kLoginTimeout, 200ms};
    venue.on_ws_text(kPrivatePath, [](const std::string&) { return std::vector<std::string>{}; });
    auto job = run();
    auto result = result_of(job);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bitget private WS login timeout (10s)");
    auto s = venue.wait_ws(kPrivatePath, 1);
    ASSERT_TRUE(s && s->wait_closed());
    EXPECT_EQ(s->texts(), std::vector<std::string>{kLogin});
}

TEST_F(BitgetPrivateStream, AReadErrorEndsThePassLikeTheEndOfTheStream) {
    answer_login(R"({"event":"login","code":0})");
    auto job = run();
    auto s = venue.wait_ws(kPrivatePath);
    ASSERT_TRUE(s && s->wait_for_texts(2));
    // A frame with a reserved opcode: the client's read fails.
    s->send_raw(std::string("\x83\x00", 2));
    auto result = result_of(job);
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(logs.contains(Level::warn, "Bitget private WS closed"));
}

TEST_F(BitgetPrivateStream, ASilentVenueConnectFailuresAndTheStopEndThePass) {
    {
        tolvek::stream::ScopedTiming fast{tolvek::kBitgetPingInterval, 100ms};
        answer_login(R"({"event":"login","code":0})");
        auto job = run();
        auto result = result_of(job);  // no frame after the login answer for three ping intervals
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Bitget private WS: no frame for 75s");
        EXPECT_FALSE(logs.contains("Bitget private WS closed"));
    }
    {
        auto s_before = venue.ws_sessions(kPrivatePath).size();
        auto job = run();
        auto s = venue.wait_ws(kPrivatePath, s_before);
        ASSERT_TRUE(s && s->wait_for_texts(2));
        stop.request_stop();
        auto result = result_of(job);
        EXPECT_TRUE(result) << result.error();
        EXPECT_TRUE(s->wait_closed());
    }
    std::string dead;
    {
        testkit::FakeVenue gone;
        dead = gone.ws_url();
    }
    tolvek::net::endpoints::ScopedOverride nowhere(tolvek::kBitgetWsPrivateEndpoint, dead);
    std::stop_source fresh;
    stop.swap(fresh);
    auto job = run();
    auto result = result_of(job);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("WebSocket connect to"), std::string::npos) << result.error();
}

}  // namespace
