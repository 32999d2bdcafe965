#include "bingx/premium_poller.hpp"

#include "base/log.hpp"
#include "bingx/timings.hpp"
#include "bingx_test_support.hpp"
#include "net/runtime.hpp"
#include "stream_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
using bingx_test::add_account;
using bingx_test::bingx_tab;
using bingx_test::BingxVenueTest;
using nlohmann::json;
using testkit::Reply;
using tolvek::BingxPremiumSample;

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 3'600'000;

struct PremiumStoreTest : testing::Test {
    PremiumStoreTest() { tolvek::clear_bingx_premium_samples(); }
    ~PremiumStoreTest() override { tolvek::clear_bingx_premium_samples(); }
};

TEST_F(PremiumStoreTest, OneSamplePerMinuteTheLaterOneWins) {
    const std::uint64_t t = 1'700'000'020'000;  // 40 s into its minute
    tolvek::record_bingx_premium_sample("BTC-USDT", t, 0.001);
    tolvek::record_bingx_premium_sample("BTC-USDT", t + 19'000, 0.002);  // same minute
    tolvek::record_bingx_premium_sample("ETH-USDT", t + 19'000, 0.5);
    EXPECT_EQ(tolvek::bingx_premium_samples("BTC-USDT"), (std::vector<BingxPremiumSample>{{t + 19'000, 0.002}}));
    tolvek::record_bingx_premium_sample("BTC-USDT", t + 21'000, 0.003);  // the next minute
    EXPECT_EQ(tolvek::bingx_premium_samples("BTC-USDT"),
              (std::vector<BingxPremiumSample>{{t + 19'000, 0.002}, {t + 21'000, 0.003}}));
    EXPECT_TRUE(tolvek::bingx_premium_samples("btc-usdt").empty());  // the symbol as configured, exactly
}

TEST_F(PremiumStoreTest, NoSampleOlderThanTwelveHoursAndNeverMoreThan144) {
    const std::uint64_t start = 1'700'000'000'000;
    tolvek::record_bingx_premium_sample("A", start, 1);
    tolvek::record_bingx_premium_sample("A", start + 12 * kHour, 2);  // exactly 12 h: kept
    EXPECT_EQ(tolvek::bingx_premium_samples("A").size(), 2u);
    tolvek::record_bingx_premium_sample("A", start + 12 * kHour + kMinute, 3);
    EXPECT_EQ(tolvek::bingx_premium_samples("A"),
              (std::vector<BingxPremiumSample>{{start + 12 * kHour, 2}, {start + 12 * kHour + kMinute, 3}}));

    // One sample a minute for four hours: 240 written, the newest 144 kept.
    for (std::uint64_t i = 0; i < 240; ++i)
        tolvek::record_bingx_premium_sample("B", start + i * kMinute, static_cast<double>(i));
    const auto samples = tolvek::bingx_premium_samples("B");
    ASSERT_EQ(samples.size(), 144u);
    EXPECT_EQ(samples.front(), (BingxPremiumSample{start + 96 * kMinute, 96}));
    EXPECT_EQ(samples.back(), (BingxPremiumSample{start + 239 * kMinute, 239}));

    // A clock so early that the cut-off would be negative keeps everything within the limit.
    tolvek::record_bingx_premium_sample("C", 5, 1);
    tolvek::record_bingx_premium_sample("C", kMinute + 5, 2);
    EXPECT_EQ(tolvek::bingx_premium_samples("C").size(), 2u);
}

TEST(BingxPollSymbols, NonSpotSidesOfBingxAccountsOnceEachInByteOrder) {
    tolvek::EngineState state;
    add_account(state, "bx1", "bingx");
    add_account(state, "bx2", "bingx");
    add_account(state, "by1", "bybit");
    state.tabs = {
        bingx_tab(1, "ETH-USDT", "bx1"),
        bingx_tab(2, "BTC-USDT", "bx2"),
        bingx_tab(3, "ETH-USDT", "bx2"),                   // polled once
        bingx_tab(4, "SOL-USDT", "bx1", "SPOT"),           // spot
        bingx_tab(5, "XRP-USDT", "by1"),                   // another venue
        bingx_tab(6, "ADA-USDT", "gone"),                  // no such account
        bingx_tab(7, "", "bx1"),                           // no symbol
        bingx_tab(8, "DOGE-USDT", ""),                     // no account at all
        bingx_tab(9, "aave-USDT", "bx1", "USDC-FUTURES"),  // lower case sorts after upper case
    };
    state.tabs[1].symbol_b = "BNB-USDT";
    state.tabs[1].account_id_b = "bx1";
    EXPECT_EQ(tolvek::bingx_poll_symbols(state),
              (std::vector<std::string>{"BNB-USDT", "BTC-USDT", "ETH-USDT", "aave-USDT"}));
}

TEST(BingxPremiumIndexReply, ThePremiumIsMarkOverIndexOrANamedFailure) {
    struct Case {
        const char* body;
        std::expected<double, std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"code":0,"data":{"markPrice":"101","indexPrice":"100"}})", 0.01},
        {R"({"code":0,"data":[{"markPrice":"99","indexPrice":"100"}]})", -0.01},
        {R"({"code":0,"data":{"indexPrice":"100"}})", -1.0},
        {R"({"code":0,"data":[]})", std::unexpected(std::string("BingX premiumIndex: empty data for BTC-USDT"))},
        {R"({"code":0,"data":{"markPrice":"1","indexPrice":"0"}})",
         std::unexpected(std::string("BingX premiumIndex: invalid index price"))},
        {R"({"code":0,"data":{"markPrice":"1","indexPrice":100}})",
         std::unexpected(std::string("BingX premiumIndex: invalid index price"))},
        {R"({"code":109400,"msg":"symbol not found"})",
         std::unexpected(std::string("BingX premiumIndex(poll): code=109400 msg=symbol not found"))},
    };
    for (const auto& c : cases) {
        auto premium = tolvek::bingx_premium_index(json::parse(c.body), "BTC-USDT");
        ASSERT_EQ(premium.has_value(), c.expected.has_value()) << c.body;
        if (premium)
            EXPECT_NEAR(*premium, *c.expected, 1e-12) << c.body;
        else
            EXPECT_EQ(premium.error(), c.expected.error());
    }
}

// A fake venue with premiumIndex answers per symbol and the tab set the poller reads.
struct PollerTest : BingxVenueTest {
    PollerTest() {
        tolvek::clear_bingx_premium_samples();
        auto guard = state->lock();
        add_account(*guard, "bx1", "bingx");
        guard->tabs = {bingx_tab(1, "ETH-USDT", "bx1"), bingx_tab(2, "BTC-USDT", "bx1"),
                       bingx_tab(3, "BTC-USDT", "bx1"), bingx_tab(4, "DOGE-USDT", "bx1")};
        venue.on("GET", std::string(tolvek::kBingxPremiumIndexPath), [](const testkit::RecordedRequest& r) {
            if (r.query == "symbol=BTC-USDT")
                return Reply::json(R"({"code":0,"data":{"markPrice":"100.1","indexPrice":"100"}})");
            if (r.query == "symbol=ETH-USDT")
                return Reply::json(R"({"code":0,"data":{"markPrice":"1","indexPrice":"0"}})");
            // Finite prices whose quotient overflows ("inf" as a price reads as no price, 0).
            return Reply::json(R"({"code":0,"data":[{"markPrice":"1e300","indexPrice":"1e-300"}]})");
        });
    }
    ~PollerTest() override { tolvek::clear_bingx_premium_samples(); }

    std::vector<std::string> polled() {
        std::vector<std::string> out;
        for (const auto& r : venue.requests(tolvek::kBingxPremiumIndexPath)) out.push_back(r.query);
        return out;
    }

    tolvek::EngineStateHandle state = stream_test::make_state({});
    tolvek::log::Capture logs;
};

TEST_F(PollerTest, APassAsksEachSymbolOnceInByteOrderWithThePauseBetween) {
    tolvek::ScopedBingxTimings timings({.pi_symbol_spacing = 60ms});
    const tolvek::net::HttpClient client;
    EXPECT_TRUE(run(tolvek::poll_bingx_premium_once(client, *state, std::stop_token())));

    EXPECT_EQ(polled(), (std::vector<std::string>{"symbol=BTC-USDT", "symbol=DOGE-USDT", "symbol=ETH-USDT"}));
    const auto requests = venue.requests(tolvek::kBingxPremiumIndexPath);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, 60ms) << i;
    for (const auto& r : requests) EXPECT_EQ(r.headers.get("X-SOURCE-KEY"), "TOLVEK-CORE");

    const auto btc = tolvek::bingx_premium_samples("BTC-USDT");
    ASSERT_EQ(btc.size(), 1u);
    EXPECT_EQ(btc[0].time_ms, static_cast<std::uint64_t>(bingx_test::kNow));
    EXPECT_NEAR(btc[0].premium, 0.001, 1e-12);
    EXPECT_TRUE(tolvek::bingx_premium_samples("DOGE-USDT").empty());  // infinite premium: not stored, no log
    EXPECT_TRUE(tolvek::bingx_premium_samples("ETH-USDT").empty());
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug, "[bingx-pi-poller] polling 3 symbols"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug,
                              "[bingx-pi-poller] ETH-USDT failed: BingX premiumIndex: invalid index price"));
    EXPECT_FALSE(logs.contains("DOGE-USDT failed"));
}

TEST_F(PollerTest, ATransportFailureIsLoggedAndThePassGoesOn) {
    tolvek::ScopedBingxTimings timings({.pi_symbol_spacing = 1ms});
    state->lock()->tabs.resize(1);  // ETH-USDT only
    tolvek::net::endpoints::ScopedOverride closed(tolvek::kBingxRestEndpoint, "http://127.0.0.1:1");
    const tolvek::net::HttpClient client;
    EXPECT_TRUE(run(tolvek::poll_bingx_premium_once(client, *state, std::stop_token())));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug, "[bingx-pi-poller] ETH-USDT failed: error sending request"));
}

TEST_F(PollerTest, PassesFollowTheStartDelayAndThePeriodUntilStopped) {
    tolvek::ScopedBingxTimings timings({.pi_first_delay = 50ms, .pi_period = 250ms, .pi_symbol_spacing = 1ms});
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    stream_test::Job<void> job(tolvek::run_bingx_pi_poller(state, stop.get_token()));

    ASSERT_TRUE(stream_test::wait_until([&] { return polled().size() >= 6; }));
    const auto requests = venue.requests(tolvek::kBingxPremiumIndexPath);
    EXPECT_GE(requests[0].arrived - started, 50ms);
    // The second pass starts one period after the first one started (a request can arrive late,
    // never early).
    EXPECT_GE(requests[3].arrived - started, 300ms);
    EXPECT_EQ(requests[3].query, "symbol=BTC-USDT");

    stop.request_stop();  // waiting out the period; a poller that missed it would poll for ever
    ASSERT_TRUE(job.finished());
}

TEST_F(PollerTest, AStopEndsThePollerInTheMiddleOfARequest) {
    // The request's time-out is an hour: only the stop can end the poller within the wait.
    tolvek::ScopedBingxTimings timings({.pi_first_delay = 1ms, .public_request_timeout = 1h});
    venue.on("GET", std::string(tolvek::kBingxPremiumIndexPath), Reply::no_answer());
    std::stop_source stop;
    stream_test::Job<void> job(tolvek::run_bingx_pi_poller(state, stop.get_token()));
    ASSERT_TRUE(venue.wait_for_requests(1));
    stop.request_stop();
    ASSERT_TRUE(job.finished());
    EXPECT_EQ(polled().size(), 1u);
}

TEST_F(PollerTest, TheStarterLogsAndRunsOnTheEngineRuntime) {
    tolvek::ScopedBingxTimings timings({.pi_first_delay = 1ms, .pi_symbol_spacing = 1ms});
    tolvek::Engine engine;
    engine.state = state;
    engine.runtime = std::make_shared<tolvek::net::Runtime>(1);
    std::stop_source stop;
    std::thread poller = tolvek::start_bingx_pi_poller(engine, stop.get_token());
    ASSERT_TRUE(poller.joinable());
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "[bingx-pi-poller] started (5min interval)"));
    ASSERT_TRUE(stream_test::wait_until([&] { return polled().size() >= 3; }, 2s));
    stop.request_stop();
    poller.join();

    tolvek::Engine no_runtime;
    EXPECT_FALSE(tolvek::start_bingx_pi_poller(no_runtime, stop.get_token()).joinable());
}

}  // namespace
