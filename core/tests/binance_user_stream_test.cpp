#include "binance/private_stream.hpp"
#include "binance_common/futures_stream.hpp"
#include "binance_common/rest.hpp"
#include "binance_common/user_stream.hpp"
#include "binance_pm/private_stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using testkit::FakeVenue;
using testkit::Reply;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kStamp = static_cast<std::uint64_t>(kNow);

using PassResult = std::expected<void, std::string>;

// ---- The USD-M account events, without a socket ----

struct UsdmEvents : ::testing::Test {
    testkit::TestClock clock{kNow};
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
    BinanceUsdmUserDataHandler handler;

    BinanceUsdmUserDataHandler::Outcome apply(const std::string& frame) { return handler.apply(frame, "acc1", *state); }
};

TEST_F(UsdmEvents, PositionsAreKeyedBySymbolAndKeepWhatTheEventLacks) {
    state->lock()->positions["acc1"] = {
        {"BTCUSDT", "long", "crossed", 1, 60000, 0, 9, 20, 40000, 1},
        {"ETHUSDT", "long", "crossed", 2, 3000, 0, 0, 10, 1000, 1},
        {"ETHUSDT", "short", "crossed", 1, 3100, 0, 0, 10, 5000, 1},
    };
    const auto outcome = apply(R"({"e":"ACCOUNT_UPDATE","E":1,"T":1,"a":{"m":"ORDER","P":[
        {"s":"BTCUSDT","pa":"-0.5","ep":"0","up":"-3","mt":"cross","ps":"BOTH"},
        {"s":"ETHUSDT","pa":"0","ep":"3000","up":"0","mt":"cross"},
        {"s":"SOLUSDT","pa":"4","ep":"150","up":"2","mt":"isolated"},
        {"s":"XRPUSDT","pa":"1","ep":"0.5","up":"0"},
        {"s":"DOGEUSDT","pa":"x","ep":"0.1"}]}})");
    EXPECT_TRUE(outcome.account_update);
    EXPECT_FALSE(outcome.listen_key_expired);
    const std::vector<PositionEntry> expected = {
        // ep 0 keeps the entry price; leverage and liquidation price always stay; realized is 0.
        {"BTCUSDT", "short", "crossed", 0.5, 60000, -3, 0, 20, 40000, kStamp},
        {"SOLUSDT", "long", "isolated", 4, 150, 2, 0, 0, 0, kStamp},
        {"XRPUSDT", "long", "isolated", 1, 0.5, 0, 0, 0, 0, kStamp},  // no mt: isolated
    };
    auto s = state->lock();
    EXPECT_EQ(s->positions["acc1"], expected);  // pa 0 and an unreadable pa removed every ETH / DOGE entry
    EXPECT_TRUE(s->from_ws["acc1"].pos_from_ws);
    EXPECT_FALSE(s->from_ws["acc1"].bal_from_ws);
}

TEST_F(UsdmEvents, BalancesKeepTheirUnrealisedProfitInTheEquity) {
    state->lock()->balances["acc1"] = {{"USDT", 90, 80, 5}, {"BNB", 1, 1, 0}};
    apply(R"({"e":"ACCOUNT_UPDATE","a":{"B":[{"a":"USDT","wb":"100","cw":"95","bc":"0"},
                                             {"a":"USDC","wb":"7","cw":"6"}]}})");
    auto s = state->lock();
    // The REST read's equity is wallet + unrealised profit: the stream keeps that meaning.
    EXPECT_EQ(s->balances["acc1"],
              (std::vector<BalanceEntry>{{"USDT", 105, 95, 5}, {"BNB", 1, 1, 0}, {"USDC", 7, 6, 0}}));
    EXPECT_TRUE(s->from_ws["acc1"].bal_from_ws);
    EXPECT_FALSE(s->from_ws["acc1"].pos_from_ws);
}

TEST_F(UsdmEvents, OtherFramesChangeNothingOrOnlyCreateTheFlags) {
    state->lock()->balances["acc1"] = {{"USDT", 1, 1, 0}};
    struct Case {
        std::string frame;
        bool update;
        bool expired;
    };
    const std::vector<Case> cases = {
        {R"({"e":"ORDER_TRADE_UPDATE","o":{"s":"BTCUSDT"}})", false, false},
        {R"({"e":"ACCOUNT_UPDATE","a":{"B":[{"a":"USDT","wb":"5"}]})", false, false},  // cut short: not JSON
        {"not json", false, false},
        {R"(["ACCOUNT_UPDATE"])", false, false},
        {R"({"e":"listenKeyExpired","E":1})", false, true},
        {R"({"e":"ACCOUNT_UPDATE","a":{"m":"FUNDING_FEE","B":{},"P":null}})", true, false},
    };
    for (const Case& c : cases) {
        const auto outcome = apply(c.frame);
        EXPECT_EQ(outcome.account_update, c.update) << c.frame;
        EXPECT_EQ(outcome.listen_key_expired, c.expired) << c.frame;
    }
    auto s = state->lock();
    EXPECT_EQ(s->balances["acc1"], (std::vector<BalanceEntry>{{"USDT", 1, 1, 0}}));
    // The update without lists created the flags, both still false.
    ASSERT_TRUE(s->from_ws.contains("acc1"));
    EXPECT_FALSE(s->from_ws["acc1"].bal_from_ws);
    EXPECT_FALSE(s->from_ws["acc1"].pos_from_ws);
    EXPECT_FALSE(s->positions.contains("acc1"));
}

TEST(BinanceListenKey, RequestsCarryTheKeyHeaderAloneAndAnswersAreRead) {
    const net::HttpRequest post =
        build_binance_listen_key_request(net::HttpMethod::Post, "https://x/fapi/v1/listenKey", "key1");
    EXPECT_EQ(post.method, net::HttpMethod::Post);
    EXPECT_EQ(post.url, "https://x/fapi/v1/listenKey");
    EXPECT_EQ(post.headers.size(), 1u);
    EXPECT_EQ(post.headers.get("X-MBX-APIKEY"), "key1");
    EXPECT_FALSE(post.body);

    EXPECT_EQ(parse_binance_listen_key(R"({"listenKey":"lk9"})", "no key").value(), "lk9");
    EXPECT_EQ(parse_binance_listen_key(R"({"code":-1,"msg":"x"})", "no key").error(), "no key");
    EXPECT_EQ(parse_binance_listen_key(R"({"listenKey":9})", "no key").error(), "no key");
    // A cut answer must not quote the key back in the error.
    const auto cut = parse_binance_listen_key(R"({"listenKey":"secretkey)", "no key");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().find("secretkey"), std::string::npos);
    EXPECT_EQ(cut.error(), "error decoding response body: the listenKey answer is not JSON");

    EXPECT_EQ(binance_user_stream_url("wss://h", "/pm/ws", "lk9"), "wss://h/pm/ws/lk9");
    EXPECT_EQ(binance_user_stream_url("wss://h", "/ws", "a/b?c"), "wss://h/ws/a%2Fb%3Fc");
}

// ---- Both arms against a fake venue ----

struct Arm {
    std::string name;
    std::string listen_key_path;
    std::string stream_path;  // with the key "lk9"
    std::string label;
    std::string no_key_error;
    bool pm;
};

const std::vector<Arm> kArms = {
    {"usdm", "/fapi/v1/listenKey", "/ws/lk9", "Binance private WS", "Binance: failed to get listenKey", false},
    {"pm", "/papi/v1/listenKey", "/pm/ws/lk9", "BinancePM private WS", "BinancePM: failed to get listenKey", true},
};

struct UserStreams : ::testing::Test {
    void TearDown() override { net::shutdown_http_transfers(); }

    Job<PassResult> run(const Arm& arm, std::stop_token stop = {}) {
        if (arm.pm) return Job<PassResult>(run_binance_pm_private_stream("acc1", "key1", "sec1", state, stop));
        return Job<PassResult>(run_binance_private_stream("acc1", "key1", "sec1", state, stop));
    }
    void give_key(const Arm& arm, std::string body = R"({"listenKey":"lk9"})") {
        venue.on("POST", arm.listen_key_path, Reply::json(std::move(body)));
        venue.on("PUT", arm.listen_key_path, Reply::json("{}"));
    }

    stream_test::ShortTimings timings{60ms};
    testkit::TestClock clock{kNow};
    FakeVenue venue;
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride ws{kBinanceUsdmWsEndpoint, venue.ws_url()};
    log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
};

TEST_F(UserStreams, AListenKeyOpensItsStreamWhichEndsWithTheVenuesClose) {
    for (const Arm& arm : kArms) {
        SCOPED_TRACE(arm.name);
        venue.clear_requests();
        logs.clear();
        give_key(arm);
        auto job = run(arm);
        auto session = venue.wait_ws(arm.stream_path);
        ASSERT_TRUE(session);
        const auto posts = venue.requests(arm.listen_key_path);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].method, "POST");
        EXPECT_EQ(posts[0].headers.get("X-MBX-APIKEY"), "key1");
        EXPECT_EQ(posts[0].query, "");  // no timestamp, no signature
        EXPECT_EQ(posts[0].body, "");
        EXPECT_TRUE(
            wait_until([&] { return logs.contains(log::Level::info, arm.label + ": connected (account acc1)"); }));
        session->close();
        ASSERT_TRUE(job.finished());
        EXPECT_TRUE(job.done.get()) << arm.name;
        EXPECT_EQ(logs.count("lk9"), 0u);
    }
}

TEST_F(UserStreams, NoListenKeyMeansNoConnection) {
    // The streams on a venue of their own: any connect attempt would show there.
    FakeVenue streams;
    net::endpoints::ScopedOverride stream_host{kBinanceUsdmWsEndpoint, streams.ws_url()};
    for (const Arm& arm : kArms) {
        SCOPED_TRACE(arm.name);
        give_key(arm, R"({"code":-1,"msg":"x"})");
        auto job = run(arm);
        ASSERT_TRUE(job.finished());
        auto result = job.done.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), arm.no_key_error);
        EXPECT_EQ(venue.requests(arm.listen_key_path).size(), 1u);
    }
    EXPECT_EQ(streams.connections(), 0u);
    // A body that is no JSON at all is the decoding error.
    venue.on("POST", "/fapi/v1/listenKey", Reply::text("<html>", 502));
    auto job = run(kArms[0]);
    ASSERT_TRUE(job.finished());
    EXPECT_EQ(job.done.get().error(), "error decoding response body: the listenKey answer is not JSON");
}

TEST_F(UserStreams, KeepAlivesAndPongsGoOutOnTheirPeriodsAndPingsGetOneAnswer) {
    stream::ScopedTiming keepalive{kBinanceListenKeyKeepAlive, 300ms};
    stream::ScopedTiming pong{kBinanceUserStreamPong, 100ms};
    const Arm& arm = kArms[0];
    give_key(arm);
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto opened = std::chrono::steady_clock::now();
    auto job = run(arm);
    auto session = venue.wait_ws(arm.stream_path);
    ASSERT_TRUE(session);
    auto pongs = [&](std::string_view payload) {
        std::size_t n = 0;
        for (const auto& frame : session->frames())
            if (frame.type == net::WsFrameType::Pong && frame.data == payload) ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return pongs("") >= 3; }, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 250ms);  // not before three periods

    ASSERT_TRUE(wait_until([&] { return venue.requests(arm.listen_key_path).size() >= 3; }, 3s));  // POST + 2 PUTs
    const auto requests = venue.requests(arm.listen_key_path);
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 250ms);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "PUT");
        EXPECT_EQ(requests[i].query, "");  // the key itself is not sent
        EXPECT_EQ(requests[i].headers.get("X-MBX-APIKEY"), "key1");
    }
    EXPECT_TRUE(wait_until([&] { return logs.count("Binance private WS: listenKey keepalive sent") >= 2; }));

    // The transport answers a ping with its payload, once.
    ASSERT_TRUE(session->ping("p-1"));
    ASSERT_TRUE(wait_until([&] { return pongs("p-1") >= 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pongs("p-1"), 1u);

    session->close();
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
    // The keep-alive job ends with the pass.
    const std::size_t after = venue.requests(arm.listen_key_path).size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(venue.requests(arm.listen_key_path).size(), after);
}

TEST_F(UserStreams, UsdmEventsReachTheAccountAndAnExpiredKeyEndsThePass) {
    const Arm& arm = kArms[0];
    give_key(arm);
    state->lock()->balances["acc1"] = {{"USDT", 95, 90, 5}};
    auto job = run(arm);
    auto session = venue.wait_ws(arm.stream_path);
    ASSERT_TRUE(session);
    session->send_text(R"({"e":"ACCOUNT_UPDATE","a":{"B":[{"a":"USDT","wb":"100","cw":"98"}],
        "P":[{"s":"BTCUSDT","pa":"-0.5","ep":"60000","up":"1","mt":"cross"}]}})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->from_ws["acc1"].pos_from_ws; }));
    {
        auto s = state->lock();
        EXPECT_EQ(s->balances["acc1"], (std::vector<BalanceEntry>{{"USDT", 105, 98, 5}}));
        EXPECT_EQ(s->positions["acc1"],
                  (std::vector<PositionEntry>{{"BTCUSDT", "short", "crossed", 0.5, 60000, 1, 0, 0, 0, kStamp}}));
    }
    EXPECT_TRUE(wait_until(
        [&] { return logs.contains(log::Level::info, "Binance private WS ACCOUNT_UPDATE (account acc1)"); }));
    session->send_text(R"({"e":"ACCOUNT_UPDATE","a":{"P":[{"s":"BTCUSDT","pa":"0"}]}})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->positions["acc1"].empty(); }));

    session->send_text(R"({"e":"listenKeyExpired","E":1})");
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
    EXPECT_TRUE(logs.contains(log::Level::warn, "Binance private WS: listenKey expired, reconnecting..."));
}

TEST_F(UserStreams, PortfolioMarginEventsReachItsHandlers) {
    const Arm& arm = kArms[1];
    give_key(arm);
    auto job = run(arm);
    auto session = venue.wait_ws(arm.stream_path);
    ASSERT_TRUE(session);
    session->send_text(R"({"e":"balanceUpdate","a":"USDT","d":"50"})");
    session->send_text(R"({"e":"ACCOUNT_UPDATE","fs":"UM","a":{"B":[{"a":"USDT","wb":"100","cw":"90"}]}})");
    session->send_text(R"({"e":"outboundAccountPosition","B":[{"a":"USDT","f":"7","l":"3"}]})");
    ASSERT_TRUE(wait_until([&] {
        auto s = state->lock();
        auto parts = s->binance_pm_balance_parts.find("acc1");
        return parts != s->binance_pm_balance_parts.end() && parts->second["USDT"].cross_margin_total == 10;
    }));
    {
        auto s = state->lock();
        const PmAssetBalance& usdt = s->binance_pm_balance_parts["acc1"]["USDT"];
        EXPECT_EQ(usdt.um_wallet_balance, 100);
        EXPECT_EQ(usdt.um_cross_wallet, 90);
        EXPECT_EQ(usdt.cross_margin_free, 7);
        // balanceUpdate changed nothing: the list is what the two events made.
        EXPECT_EQ(s->balances["acc1"], (std::vector<BalanceEntry>{{"USDT", 110, 97, 0}}));
        EXPECT_TRUE(s->from_ws["acc1"].bal_from_ws);
    }
    EXPECT_TRUE(logs.contains(log::Level::info, "BinancePM private WS ACCOUNT_UPDATE (account acc1, fs=UM)"));

    session->send_text(R"({"e":"listenKeyExpired"})");
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
    EXPECT_TRUE(logs.contains(log::Level::warn, "BinancePM private WS: listenKey expired, reconnecting..."));

    // The frame reader on its own: balanceUpdate is ignored, text that is not JSON too.
    EXPECT_EQ(apply_binance_pm_user_frame(R"({"e":"balanceUpdate"})", "acc1", *state), BinancePmUserEvent::Ignored);
    EXPECT_EQ(apply_binance_pm_user_frame("{", "acc1", *state), BinancePmUserEvent::Ignored);
}

TEST_F(UserStreams, ReadErrorsEndThePassQuietlyAndFailuresNeverShowTheKey) {
    const Arm& arm = kArms[0];
    give_key(arm);
    auto job = run(arm);
    auto session = venue.wait_ws(arm.stream_path);
    ASSERT_TRUE(session);
    session->drop();
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());

    // A refused upgrade: the error names no key, and nothing logged does.
    venue.refuse_ws(arm.stream_path, Reply::text("forbidden", 403));
    auto refused = run(arm);
    ASSERT_TRUE(refused.finished());
    auto result = refused.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().find("lk9"), std::string::npos) << result.error();
    EXPECT_EQ(logs.count("lk9"), 0u);
}

TEST_F(UserStreams, ASilentStreamEndsAfterThreeServerPingPeriods) {
    stream::ScopedTiming server_ping{kBinanceUsdmServerPing, 100ms};
    stream::ScopedTiming pong{kBinanceUserStreamPong, 40ms};
    const Arm& arm = kArms[0];
    give_key(arm);
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto opened = std::chrono::steady_clock::now();
    auto job = run(arm);
    auto session = venue.wait_ws(arm.stream_path);
    ASSERT_TRUE(session);
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Binance private WS: no frame for 0s");
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 250ms);  // our own Pongs do not count as life
}

TEST_F(UserStreams, TheAccountDispatchRunsBothArms) {
    AccountCredentials credentials;
    credentials.id = "acc1";
    credentials.fields = {{"api_key", "key1"}, {"secret_key", "sec1"}};
    for (const auto& [exchange, arm] :
         {std::pair{ExchangeType::BinancePerp, kArms[0]}, std::pair{ExchangeType::BinancePm, kArms[1]}}) {
        give_key(arm, R"({"code":-2015,"msg":"Invalid API-key"})");
        venue.clear_requests();
        Job<PassResult> job(
            run_private_account_stream("acc1", state, credentials, std::nullopt, exchange, 0, std::stop_token()));
        ASSERT_TRUE(job.finished());
        auto result = job.done.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), arm.no_key_error);
        ASSERT_EQ(venue.requests(arm.listen_key_path).size(), 1u);
        EXPECT_EQ(venue.requests(arm.listen_key_path)[0].headers.get("X-MBX-APIKEY"), "key1");
    }
}

TEST_F(UserStreams, TheStopEndsAPassAtOnce) {
    const Arm& arm = kArms[1];
    give_key(arm);
    std::stop_source stop;
    auto job = run(arm, stop.get_token());
    ASSERT_TRUE(venue.wait_ws(arm.stream_path));
    stop.request_stop();
    ASSERT_TRUE(job.finished(1s));
    EXPECT_TRUE(job.done.get());
}

}  // namespace
