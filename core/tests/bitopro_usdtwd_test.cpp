#include "bitopro/usdtwd.hpp"

#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <stop_token>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using testkit::Reply;
using tolvek::log::Level;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kChart = "/v8/finance/chart/TWDUSD=X";

std::string chart(std::string_view price) {
    return fmt::format(
        R"({{"chart":{{"result":[{{"meta":{{"currency":"USD","symbol":"TWDUSD=X","regularMarketPrice":{},)"
        R"("previousClose":0.0312}},"timestamp":[1700000000]}}],"error":null}}}})",
        price);
}

TEST(UsdtwdRequest, IsTheChartOfTheInversePairWithABrowserUserAgent) {
    const auto request = tolvek::build_usdtwd_request("https://chart.example");
    EXPECT_EQ(request.method, tolvek::net::HttpMethod::Get);
    EXPECT_EQ(request.url, "https://chart.example/v8/finance/chart/TWDUSD=X?interval=1m&range=1d");
    EXPECT_EQ(request.headers.items(), (std::vector<tolvek::net::HttpHeaders::Item>{{"User-Agent", "Mozilla/5.0"}}));
    EXPECT_FALSE(request.body.has_value());
}

struct BodyCase {
    std::string body;
    std::optional<double> rate;
    std::string error_prefix;
};

TEST(UsdtwdAnswer, TheInvertedPriceOrTheReasonItIsMissing) {
    const std::string not_found = "USD/TWD rate not found in Yahoo Finance response";
    const std::vector<BodyCase> cases = {
        {chart("0.03125"), 32.0, ""},
        {chart("1"), 1.0, ""},
        {chart("0.0322"), 1 / 0.0322, ""},
        {chart(R"("0.03125")"), std::nullopt, not_found},
        {chart("null"), std::nullopt, not_found},
        {chart("0"), std::nullopt, "USD/TWD rate is zero or negative"},
        {chart("-0.03"), std::nullopt, "USD/TWD rate is zero or negative"},
        {R"({"chart":{"result":[],"error":null}})", std::nullopt, not_found},
        {R"({"chart":{"result":null,"error":{"code":"Not Found"}}})", std::nullopt, not_found},
        {R"({"chart":{"result":[{"timestamp":[1]}]}})", std::nullopt, not_found},
        {R"({"chart":{"result":[{"meta":{"symbol":"TWDUSD=X"}}]}})", std::nullopt, not_found},
        {R"({"chart":{"result":[{"meta":[0.03125]}]}})", std::nullopt, not_found},
        {R"({"finance":{"error":"x"}})", std::nullopt, not_found},
        {"[]", std::nullopt, not_found},
        {"Too Many Requests", std::nullopt, "error decoding response body: "},
    };
    for (const auto& c : cases) {
        const auto out = tolvek::usdtwd_rate_from_body(c.body);
        if (c.rate) {
            ASSERT_TRUE(out) << c.body << ": " << out.error();
            EXPECT_DOUBLE_EQ(*out, *c.rate) << c.body;
        } else {
            ASSERT_FALSE(out) << c.body;
            EXPECT_TRUE(out.error().starts_with(c.error_prefix)) << c.body << ": " << out.error();
        }
    }
}

class UsdtwdVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{"YAHOO_FINANCE", venue.http_url()};
    testkit::TestClock clock{kNow};
};

TEST_F(UsdtwdVenueTest, FetchSendsTheChartRequestAndReadsTheBodyWhateverTheStatus) {
    venue.on("GET", kChart, Reply::json(chart("0.03125")));
    auto rate = tolvek::net::run_local(tolvek::fetch_usdtwd_rate(tolvek::net::HttpClient()));
    ASSERT_TRUE(rate) << rate.error();
    EXPECT_EQ(*rate, 32.0);
    const auto requests = venue.requests(kChart);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "interval=1m&range=1d");
    EXPECT_EQ(requests[0].headers.get("User-Agent"), "Mozilla/5.0");

    venue.on("GET", kChart, Reply::json(chart("0.03125"), 503));
    EXPECT_EQ(tolvek::net::run_local(tolvek::fetch_usdtwd_rate(tolvek::net::HttpClient())).value(), 32.0);
}

// The job on a runtime of its own with shortened durations, ended by the test's stop.
struct RefreshJob {
    explicit RefreshJob(tolvek::EngineStateHandle state, std::chrono::milliseconds period = 60ms,
                        std::chrono::milliseconds timeout = 2s)
        : job(tolvek::run_usdtwd_refresh(std::move(state), stop.get_token(),
                                         tolvek::UsdtwdRefreshTimings(period, timeout))) {}
    ~RefreshJob() {
        stop.request_stop();
        job.finished();
    }
    std::stop_source stop;
    Job<void> job;
};

TEST_F(UsdtwdVenueTest, FirstReadWritesRateAndTimeThenRefreshesOnePeriodLater) {
    tolvek::log::Capture logs;
    venue.on_sequence("GET", kChart, {Reply::json(chart("0.03125")), Reply::json(chart("0.03"))});
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    RefreshJob refresh(state);

    ASSERT_TRUE(wait_until([&] { return state->lock()->usdtwd_updated_ms != 0; }));
    {
        auto g = state->lock();
        EXPECT_EQ(g->usdtwd_rate, 32.0);
        EXPECT_EQ(g->usdtwd_updated_ms, static_cast<std::uint64_t>(kNow));
    }
    EXPECT_TRUE(
        wait_until([&] { return logs.contains(Level::info, "USD/TWD initial rate: 32.0000 (Yahoo Finance)"); }));

    clock.advance(10'000);
    ASSERT_TRUE(
        wait_until([&] { return state->lock()->usdtwd_updated_ms == static_cast<std::uint64_t>(kNow + 10'000); }));
    EXPECT_DOUBLE_EQ(state->lock()->usdtwd_rate, 1 / 0.03);
    const auto requests = venue.requests(kChart);
    ASSERT_GE(requests.size(), 2u);
    // The timer's immediate first tick is used up by the first read: the refresh waits a period.
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 50ms);
    for (const auto& r : requests) EXPECT_EQ(r.headers.get("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(logs.count("USD/TWD initial rate"), 1u);  // refreshes log nothing
}

TEST_F(UsdtwdVenueTest, AFailedFirstReadSetsTheFallbackAndLeavesTheTime) {
    tolvek::log::Capture logs;
    venue.on_sequence("GET", kChart, {Reply::json(chart(R"("0.03125")")), Reply::json(chart("0.025"))});
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    state->lock()->usdtwd_updated_ms = 555;
    std::optional<RefreshJob> refresh;
    refresh.emplace(state, 300ms);

    ASSERT_TRUE(wait_until([&] { return state->lock()->usdtwd_rate == 32.0; }));
    EXPECT_EQ(state->lock()->usdtwd_updated_ms, 555u);
    EXPECT_TRUE(wait_until([&] {
        return logs.contains(Level::warn,
                             "USD/TWD initial fetch failed: USD/TWD rate not found in Yahoo Finance response. "
                             "Using fallback 32.0");
    }));

    // The first refresh that succeeds writes both fields.
    clock.advance(10'000);
    ASSERT_TRUE(wait_until([&] { return state->lock()->usdtwd_rate == 40.0; }));
    EXPECT_EQ(state->lock()->usdtwd_updated_ms, static_cast<std::uint64_t>(kNow + 10'000));
}

TEST_F(UsdtwdVenueTest, ALaterFailureKeepsTheLastGoodRateAndTime) {
    tolvek::log::Capture logs;
    venue.on_sequence("GET", kChart, {Reply::json(chart("0.03125")), Reply::json(chart("-1"))});
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    RefreshJob refresh(state);

    ASSERT_TRUE(wait_until(
        [&] { return logs.contains(Level::warn, "USD/TWD update failed: USD/TWD rate is zero or negative"); }));
    auto g = state->lock();
    EXPECT_EQ(g->usdtwd_rate, 32.0);
    EXPECT_EQ(g->usdtwd_updated_ms, static_cast<std::uint64_t>(kNow));
}

TEST_F(UsdtwdVenueTest, FailuresInARowAreToldOnceWithTheFallbackAndThenTheirEnd) {
    tolvek::log::Capture logs;
    const Reply bad = Reply::json(chart("-1"));
    venue.on_sequence("GET", kChart, {bad, bad, bad, bad, Reply::json(chart("0.03125"))});
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    RefreshJob refresh(state);

    // The clock stands still: the three failed refreshes fall within the minute of the first line.
    ASSERT_TRUE(wait_until([&] { return logs.contains(Level::info, "USD/TWD recovered after 4 failures"); }));
    EXPECT_EQ(logs.count("Using fallback 32.0"), 1u);
    EXPECT_EQ(logs.count("USD/TWD update failed"), 0u);
    EXPECT_EQ(logs.count("USD/TWD"), 2u);
    EXPECT_EQ(state->lock()->usdtwd_rate, 32.0);
}

TEST_F(UsdtwdVenueTest, TheStopEndsTheJobWhileItWaitsForATickOrForAnAnswer) {
    venue.on("GET", kChart, Reply::json(chart("0.03125")));
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    {
        // An hour to the next tick: only the stop ends the job within the wait.
        RefreshJob waiting(state, 1h);
        ASSERT_TRUE(wait_until([&] { return state->lock()->usdtwd_rate == 32.0; }));
        waiting.stop.request_stop();
        EXPECT_TRUE(waiting.job.finished());
    }

    // An answer that never comes, on an hour's read time-out: the stop ends the job, not the
    // time-out, and it writes nothing, not even the fallback a failed first read writes.
    venue.on("GET", kChart, Reply::no_answer());
    auto fresh = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    RefreshJob hung(fresh, 1h, 1h);
    ASSERT_TRUE(venue.wait_for_requests(2));
    hung.stop.request_stop();
    ASSERT_TRUE(hung.job.finished());
    // The read ends with the job, so nothing of it can write later.
    EXPECT_EQ(fresh->lock()->usdtwd_rate, 0.0);
    EXPECT_EQ(fresh->lock()->usdtwd_updated_ms, 0u);
}

TEST_F(UsdtwdVenueTest, AReadThatHangsIsCutOffByTheRequestTimeOut) {
    tolvek::log::Capture logs;
    venue.on_sequence("GET", kChart, {Reply::no_answer(), Reply::json(chart("0.03125"))});
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    RefreshJob refresh(state, 50ms, 150ms);
    ASSERT_TRUE(wait_until([&] { return logs.contains(Level::warn, "USD/TWD initial fetch failed: "); }));
    EXPECT_TRUE(wait_until([&] { return state->lock()->usdtwd_updated_ms == static_cast<std::uint64_t>(kNow); }));
}

}  // namespace
