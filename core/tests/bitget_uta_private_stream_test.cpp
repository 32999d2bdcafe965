#include "bitget_uta/private_stream.hpp"

#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "bitget/stream.hpp"
#include "net/endpoints.hpp"
#include "stream/timing.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using stream_test::make_state;
using tolvek::BalanceEntry;
using tolvek::PositionEntry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
const std::string kAccount = "uta-1";

TEST(BitgetUtaPrivateFrames, SubscribesAccountAndPositionAndNamesItselfWhenRefused) {
    EXPECT_EQ(
        tolvek::bitget_uta_private_subscribe_frame(),
        R"({"args":[{"instType":"UTA","topic":"account"},{"instType":"UTA","topic":"position"}],"op":"subscribe"})");
    EXPECT_TRUE(tolvek::check_bitget_uta_login_answer(R"({"event":"login","code":"0"})"));
    auto refused = tolvek::check_bitget_uta_login_answer(R"({"event":"error","code":"30005","msg":"sign"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(Bitget UTA private WS login failed: {"event":"error","code":"30005","msg":"sign"})");
}

class BitgetUtaPush : public testing::Test {
protected:
    void handle(const std::string& frame) { handler.handle_text(frame, kAccount, *state); }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    tolvek::AccountWsFlags flags() { return state->lock()->from_ws[kAccount]; }

    testkit::TestClock clock{kNow};
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});
    tolvek::BitgetUtaPrivateHandler handler;
};

TEST_F(BitgetUtaPush, CoinsComeFromTheFirstElementAndZeroEquityIsNotAdded) {
    // The REST polling left an unrealized PnL on USDT; the stream writes 0 there.
    state->lock()->balances[kAccount] = {{"USDT", 50, 40, 7}, {"ETH", 1, 1, 0}};
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"account"},"data":[
        {"unrealisedPnL":"1","coin":[
            {"coin":"USDT","equity":"100","available":"90","debts":"0"},
            {"coin":"ETH","equity":"0","available":"0"},
            {"coin":"NEW0","equity":"0.0000000000001","available":"0"},
            {"coin":"BTC","equity":"0.5","available":"0.5"}]},
        {"coin":[{"coin":"SECOND","equity":"9"}]}],"ts":1})");
    const std::vector<BalanceEntry> expected = {{"USDT", 100, 90, 0}, {"ETH", 0, 0, 0}, {"BTC", 0.5, 0.5, 0}};
    EXPECT_EQ(balances(), expected);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
}

TEST_F(BitgetUtaPush, AnAccountPushWithoutCoinsStillMarksTheStream) {
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"account"},"data":[{"totalEquity":"1"}]})");
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, false}));
    EXPECT_TRUE(state->lock()->balances.contains(kAccount));
    EXPECT_TRUE(balances().empty());
}

TEST_F(BitgetUtaPush, PositionPushesMapTheUnifiedFields) {
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"position"},"data":[
        {"symbol":"BTCUSDT","posSide":"long","marginMode":"isolated","size":"0.2","avgPrice":"65000",
         "unrealisedPnl":"4","curRealisedPnl":"1.5","totalFundingFee":"-0.2","openFeeTotal":"-0.1",
         "leverage":"5","liqPrice":"","liquidationPrice":"51000"},
        {"symbol":"ETHUSDT","posSide":"short","size":"1","liquidationPrice":"25000.5"},
        {"symbol":"SOLUSDT","posSide":"short","size":"2","liqPrice":"150","liquidationPrice":"1"},
        {"symbol":"XRPUSDT","posSide":"long","size":"0"}]})");
    const auto list = positions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NEAR(list[0].realized_pnl, 1.2, 1e-12);
    PositionEntry first = list[0];
    first.realized_pnl = 0;
    // An empty liqPrice text reads 0 without looking at liquidationPrice.
    EXPECT_EQ(first, (PositionEntry{"BTCUSDT", "long", "isolated", 0.2, 65000, 4, 0, 5, 0, kNowMs}));
    EXPECT_EQ(list[1], (PositionEntry{"ETHUSDT", "short", "crossed", 1, 0, 0, 0, 0, 25000.5, kNowMs}));
    EXPECT_EQ(list[2].liquidation_price, 150);
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{false, true}));
}

TEST_F(BitgetUtaPush, TheChannelNamesThePushWhenThereIsNoTopicAndTheClassicNameIsNotOurs) {
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","channel":"position"},"data":[
        {"symbol":"BTCUSDT","posSide":"long","size":"1"}]})");
    EXPECT_EQ(positions().size(), 1u);

    tolvek::EngineState before = *state->lock();
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"positions"},"data":[
        {"symbol":"ETHUSDT","posSide":"long","size":"1"}]})");
    handle(R"({"action":"snapshot","arg":{"instType":"UTA","topic":"position"},"data":{"symbol":"ETHUSDT"}})");
    handle("pong");
    EXPECT_EQ(*state->lock(), before);
}

// ---- One connection against a fake venue over TLS ----

using Result = std::expected<void, std::string>;
using stream_test::Job;
using stream_test::wait_until;
using tolvek::log::Level;

constexpr const char* kPrivatePath = "/v3/ws/private";

struct BitgetUtaPrivateStream : testing::Test {
    tolvek::stream::ScopedTiming ping{tolvek::kBitgetPingInterval, 300ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride endpoint{tolvek::kBitgetWsPrivateEndpoint, venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({});

    void answer_login(std::string answer) {
        venue.on_ws_text(kPrivatePath, [answer](const std::string& text) {
            if (text.find(R"("op":"login")") != std::string::npos) return std::vector<std::string>{answer};
            return std::vector<std::string>{};
        });
    }
    Job<Result> run() {
        tolvek::net::WsConnectOptions options;
        options.extra_ca_pem = venue.ca_pem();
        return Job<Result>(tolvek::run_bitget_uta_private_stream(kAccount, "KEY1", "test-secret", "PASS1", state, {},
                                                                 std::move(options)));
    }
};

TEST_F(BitgetUtaPrivateStream, LogsInWithTheClassicLoginSubscribesTheUnifiedTopicsAndEndsWithTheClose) {
    answer_login(R"({"event":"login","code":"0"})");
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    auto job = run();
    auto s = venue.wait_ws(kPrivatePath);
    ASSERT_TRUE(s && s->wait_for_texts(2));
    EXPECT_EQ(s->texts()[0], R"({"args":[{"apiKey":"KEY1","passphrase":"PASS1",)"
                             R"("sign":"QKXMEacdjBcrVZaxWVJypn62KNrQGzBErbiQtYn6KO8=","timestamp":"1700000000"}],)"
                             R"("op":"login"})");
    EXPECT_EQ(
        s->texts()[1],
        R"({"args":[{"instType":"UTA","topic":"account"},{"instType":"UTA","topic":"position"}],"op":"subscribe"})");
    EXPECT_TRUE(logs.contains(Level::info, R"(Bitget UTA private WS login response: {"event":"login","code":"0"})"));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bitget UTA private WS: subscribed to account + position"); }));

    const std::string push = R"({"arg":{"instType":"UTA","topic":"account"},"data":[{"coin":[)"
                             R"({"coin":"USDT","equity":"250","available":"200"},{"coin":"DOGE","equity":"0"}]}]})";
    s->send_text(push);
    ASSERT_TRUE(wait_until([&] { return state->lock()->from_ws[kAccount].bal_from_ws; }));
    EXPECT_EQ(state->lock()->balances[kAccount], (std::vector<BalanceEntry>{{"USDT", 250, 200, 0}}));
    EXPECT_TRUE(logs.contains(Level::debug, "Bitget UTA private WS: " + push));
    ASSERT_TRUE(s->wait_for_texts(3, 2s));
    EXPECT_EQ(s->texts()[2], "ping");
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);

    s->close();
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(logs.contains(Level::warn, "Bitget UTA private WS closed"));
    for (const auto& record : logs.records()) EXPECT_EQ(record.target, "tolvek_core::bitget_uta") << record.text;
}

TEST_F(BitgetUtaPrivateStream, ARefusedLoginIsTheResultAndNothingIsSubscribed) {
    const std::string refusal = R"({"event":"error","code":"30005","msg":"Invalid sign"})";
    answer_login(refusal);
    auto job = run();
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bitget UTA private WS login failed: " + refusal);
    EXPECT_TRUE(logs.contains(Level::info, "Bitget UTA private WS login response: " + refusal));
    auto s = venue.wait_ws(kPrivatePath);
    ASSERT_TRUE(s && s->wait_closed());
    EXPECT_EQ(s->texts().size(), 1u);
}

}  // namespace
