#include "base/log.hpp"
#include "bingx/private_stream.hpp"
#include "bingx/rest.hpp"
#include "bingx/timings.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/endpoints.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using testkit::Reply;
using tolvek::PositionEntry;
using PassResult = std::expected<void, std::string>;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kSecretKey = "lk7secret";
const std::string kMarket = "/swap-market";
const std::string kListenKeyPath(tolvek::kBingxListenKeyPath);

struct BingxPrivatePass : testing::Test {
    testkit::TestClock clock{kNow};
    tolvek::log::Capture logs;
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kBingxWsEndpoint, venue.ws_url()};
    tolvek::net::endpoints::ScopedOverride rest{tolvek::kBingxRestEndpoint, venue.http_url()};
    testkit::ScopedEnv source_key{tolvek::kBingxSourceKeyVariable, std::nullopt};
    tolvek::EngineStateHandle state = stream_test::make_state({});

    BingxPrivatePass() {
        venue.on("POST", kListenKeyPath, Reply::json(R"({"code":0,"data":{"listenKey":"lk7secret"}})"));
        venue.on("PUT", kListenKeyPath, Reply::json("{}"));
    }
    Job<PassResult> run(std::stop_token stop = {}) {
        return Job<PassResult>(tolvek::run_bingx_private_stream("acc1", "key1", "sec1", state, stop));
    }
    std::size_t puts() const {
        std::size_t n = 0;
        for (const auto& r : venue.requests(kListenKeyPath)) n += r.method == "PUT";
        return n;
    }
    void expect_no_key_anywhere(const PassResult& result) {
        if (!result) {
            EXPECT_EQ(result.error().find(kSecretKey), std::string::npos) << result.error();
        }
        EXPECT_FALSE(logs.contains(kSecretKey));
    }
};

TEST_F(BingxPrivatePass, AFreshListenKeyOpensTheStreamWhichAnswersPingsAndAppliesUpdates) {
    auto job = run();
    auto session = venue.wait_ws(kMarket);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->upgrade().target, "/swap-market?listenKey=lk7secret");
    const auto posts = venue.requests(kListenKeyPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].query, "") << "no signature, no timestamp";
    EXPECT_EQ(posts[0].body, "");
    EXPECT_EQ(posts[0].headers.get("X-BX-APIKEY"), "key1");
    EXPECT_EQ(posts[0].headers.get("X-SOURCE-KEY"), std::string(tolvek::kBingxDefaultSourceKey));
    ASSERT_TRUE(wait_until([&] { return logs.contains("BingX private WS: connected (account acc1)"); }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "BingX private WS: connected (account acc1)"));

    ASSERT_TRUE(session->send_text("PING"));
    ASSERT_TRUE(session->wait_for_texts(1));
    EXPECT_EQ(session->texts()[0], "Pong");
    ASSERT_TRUE(session->send_gzip_text("Ping"));
    ASSERT_TRUE(session->wait_for_texts(2));
    EXPECT_EQ(session->texts()[1], "Pong");

    state->lock()->positions["acc1"] = {{"BTC-USDT", "long", "crossed", 1, 60000, 0, 0, 5, 50000, 1}};
    ASSERT_TRUE(session->send_gzip_text(
        R"({"e":"ACCOUNT_UPDATE","E":1,"a":{"m":"ORDER","B":[{"a":"USDT","wb":"1000","cw":"900"}],)"
        R"("P":[{"s":"BTC-USDT","pa":"0","ps":"BOTH"},{"s":"ETH-USDT","pa":"2","ps":"LONG","ep":"3000","up":"5"}]}})"));
    ASSERT_TRUE(wait_until([&] { return !state->lock()->balances["acc1"].empty(); }));
    {
        auto g = state->lock();
        EXPECT_EQ(g->balances["acc1"], (std::vector<tolvek::BalanceEntry>{{"USDT", 1000, 900, 0}}));
        const auto& positions = g->positions["acc1"];
        ASSERT_EQ(positions.size(), 1u) << "the closed BTC-USDT position left";
        EXPECT_EQ(positions[0].symbol, "ETH-USDT");
        EXPECT_EQ(positions[0].margin_mode, "isolated") << "no mt";
        EXPECT_EQ(positions[0].entry_price, 3000);
    }

    session->close();
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get()) << "the venue's Close ends the pass with success";
    EXPECT_EQ(puts(), 0u) << "no keep-alive within the period";
    expect_no_key_anywhere(PassResult{});
}

TEST_F(BingxPrivatePass, TheKeepAliveComesOnePeriodAfterTheConnectAndEveryPeriodAfter) {
    tolvek::stream::ScopedTiming keepalive{tolvek::kBingxListenKeyKeepAlive, 150ms};
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto connected = std::chrono::steady_clock::now();
    auto job = run();
    auto session = venue.wait_ws(kMarket);
    ASSERT_TRUE(session);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(puts(), 0u) << "not before the period";
    ASSERT_TRUE(wait_until([&] { return puts() >= 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 140ms);
    const auto sent = venue.requests(kListenKeyPath);
    const auto put = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.method == "PUT"; });
    ASSERT_NE(put, sent.end());
    EXPECT_EQ(put->query, "listenKey=lk7secret");
    EXPECT_EQ(put->headers.get("X-BX-APIKEY"), "key1");
    ASSERT_TRUE(wait_until([&] { return logs.contains("BingX private WS: listenKey keepalive sent"); }));
    ASSERT_TRUE(wait_until([&] { return puts() >= 2; }));

    // A keep-alive that cannot be sent: a warning, and the stream stays open.
    {
        tolvek::net::endpoints::ScopedOverride dead(tolvek::kBingxRestEndpoint, "http://127.0.0.1:9");
        ASSERT_TRUE(wait_until([&] { return logs.contains("BingX private WS: listenKey extend failed: "); }));
    }
    const auto records = logs.records();
    const auto failed = std::find_if(records.begin(), records.end(), [](const tolvek::log::Record& r) {
        return r.text.starts_with("BingX private WS: listenKey extend failed: ");
    });
    ASSERT_NE(failed, records.end());
    EXPECT_EQ(failed->level, tolvek::log::Level::warn);
    ASSERT_TRUE(session->send_text("Ping"));
    ASSERT_TRUE(session->wait_for_texts(1));
    EXPECT_FALSE(session->closed());
    session->close();
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
    const std::size_t after_end = puts();
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(puts(), after_end) << "the keep-alive ends with the pass";
    expect_no_key_anywhere(PassResult{});
}

TEST_F(BingxPrivatePass, AnExpiredKeyEndsThePassWithSuccessAndOnlyTheGzipFormWarnsOfTheReconnect) {
    struct Case {
        const char* what;
        bool gzip;
    };
    const std::string expired = R"({"e":"listenKeyExpired","E":1700000000000,"listenKey":"lk7secret"})";
    for (const Case& c : {Case{"text", false}, Case{"gzip", true}}) {
        logs.clear();
        auto job = run();
        auto session = venue.wait_ws(kMarket, c.gzip ? 1 : 0);
        ASSERT_TRUE(session) << c.what;
        // The pass closes the connection as soon as it reads the event, so the venue's write may be
        // reported as failed though its frame arrived; the pass's end shows that it was read.
        (void)(c.gzip ? session->send_gzip_text(expired) : session->send_text(expired));
        ASSERT_TRUE(job.finished()) << c.what;
        const PassResult result = job.done.get();
        EXPECT_TRUE(result) << c.what;
        EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "BingX private WS listenKeyExpired (account acc1)"));
        EXPECT_EQ(logs.contains("BingX private WS: listenKey expired, reconnecting (account acc1)"), c.gzip) << c.what;
        expect_no_key_anywhere(result);
    }
}

TEST_F(BingxPrivatePass, FailuresAreThePassesErrorsAndNeverShowTheKey) {
    // A read error: the pass's error in its own words.
    {
        auto job = run();
        auto session = venue.wait_ws(kMarket);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->send_raw(std::string("\x83\x00", 2)));  // a reserved opcode
        ASSERT_TRUE(job.finished());
        const PassResult result = job.done.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("BingX private WS read error: ")) << result.error();
        expect_no_key_anywhere(result);
    }
    // A refused upgrade: the connect error names the host only.
    {
        venue.refuse_ws(kMarket, Reply::text("forbidden", 403));
        auto job = run();
        ASSERT_TRUE(job.finished());
        const PassResult result = job.done.get();
        ASSERT_FALSE(result);
        expect_no_key_anywhere(result);
    }
    // No key in the answer: the reader's error, no connection.
    {
        venue.on("POST", kListenKeyPath, Reply::json(R"({"code":100413,"msg":"incorrect apiKey"})"));
        const std::size_t sessions = venue.ws_sessions(kMarket).size();
        auto job = run();
        ASSERT_TRUE(job.finished());
        const PassResult result = job.done.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  R"(BingX listenKey: cannot parse response: {"code":100413,"msg":"incorrect apiKey"})");
        EXPECT_EQ(venue.ws_sessions(kMarket).size(), sessions);
    }
    // The listen-key request fails with the key in the air nowhere.
    {
        tolvek::net::endpoints::ScopedOverride dead(tolvek::kBingxRestEndpoint, "http://127.0.0.1:9");
        auto job = run();
        ASSERT_TRUE(job.finished(20s));
        const PassResult result = job.done.get();
        ASSERT_FALSE(result);
        expect_no_key_anywhere(result);
    }
}

TEST_F(BingxPrivatePass, TheStopEndsAPassAtOnceAndTheAccountDispatchRunsIt) {
    std::stop_source stop;
    auto job = run(stop.get_token());
    ASSERT_TRUE(venue.wait_ws(kMarket));
    stop.request_stop();
    ASSERT_TRUE(job.finished(1s));
    EXPECT_TRUE(job.done.get());

    tolvek::AccountCredentials credentials;
    credentials.id = "acc1";
    credentials.fields = {{"api_key", "key2"}, {"secret_key", "sec2"}};
    venue.on("POST", kListenKeyPath, Reply::json(R"({"msg":"no"})"));
    venue.clear_requests();
    Job<PassResult> dispatched(tolvek::run_private_account_stream("acc1", state, credentials, std::nullopt,
                                                                  tolvek::ExchangeType::BingX, 0, std::stop_token()));
    ASSERT_TRUE(dispatched.finished());
    const PassResult result = dispatched.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), R"(BingX listenKey: cannot parse response: {"msg":"no"})");
    const auto sent = venue.requests(kListenKeyPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.get("X-BX-APIKEY"), "key2");
}

}  // namespace
