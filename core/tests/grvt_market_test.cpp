#include "grvt/market.hpp"

#include "grvt/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tolvek::GrvtTickerFunding;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
const tolvek::GrvtInstrumentEntry kEntry{"BTC_USDT_Perp", 0.003, -0.003};

class GrvtMarket : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    tolvek::GrvtTickerTaskResult ticker_task(tolvek::net::HttpClient client) {
        return tolvek::net::run_local(tolvek::fetch_grvt_ticker_funding(
            kEntry, std::move(client), std::make_shared<tolvek::net::AsyncSemaphore>(20)));
    }
    tolvek::GrvtTickerTaskResult ticker_task() { return ticker_task(client_); }

    testkit::FakeVenue venue_;
    tolvek::net::endpoints::ScopedOverride market_{tolvek::kGrvtMarketEndpoint, venue_.http_url()};
    tolvek::net::HttpClient client_;
    testkit::TestClock clock_{kNowMs};
};

const std::string kTicker =
    R"({"result":{"instrument":"BTC_USDT_Perp","funding_rate":"0.01","next_funding_time":"1700000000123456789",)"
    R"("best_bid_price":"65000.5","best_ask_price":"65001","bb":"1","ba":"2"}})";

TEST_F(GrvtMarket, TickerAndFundingGoOutTogether) {
    // Neither answer goes out before both requests came: one request sent only after the other's
    // answer would never be answered, and the task would fail on its client's time-out.
    const auto both_came = [this] {
        return venue_.requests("/full/v1/ticker").size() + venue_.requests("/full/v1/funding").size() >= 2;
    };
    testkit::Reply ticker = testkit::Reply::json(kTicker);
    ticker.hold_until = both_came;
    testkit::Reply funding = testkit::Reply::json(R"({"result":[{"funding_interval_hours":4}]})");
    funding.hold_until = both_came;
    venue_.on("POST", "/full/v1/ticker", ticker);
    venue_.on("POST", "/full/v1/funding", funding);

    const auto task = ticker_task();
    EXPECT_EQ(task.entry, kEntry);
    ASSERT_TRUE(task.result) << task.result.error();
    EXPECT_EQ(*task.result, (GrvtTickerFunding{0.0001, 1'700'000'000'123, 4, 65000.5, 65001}));

    const auto t = venue_.requests("/full/v1/ticker");
    const auto f = venue_.requests("/full/v1/funding");
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(t[0].body, R"({"instrument":"BTC_USDT_Perp"})");
    EXPECT_EQ(f[0].body, R"({"end_time":"1700000000000000000","instrument":"BTC_USDT_Perp","limit":1})");
    EXPECT_EQ(t[0].headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
}

TEST_F(GrvtMarket, FundingIntervalFallsBackToEightHours) {
    venue_.on("POST", "/full/v1/ticker", testkit::Reply::json(kTicker));
    struct Row {
        testkit::Reply funding;
        std::uint64_t hours;
    };
    const std::vector<Row> rows = {
        {testkit::Reply::json(R"({"result":[{"funding_interval_hours":1}]})"), 1},
        {testkit::Reply::json(R"({"result":[]})"), 8},
        {testkit::Reply::json(R"({"result":[{"funding_interval_hours":"4"}]})"), 8},
        {testkit::Reply::json(R"({"result":[{"funding_interval_hours":-4}]})"), 8},
        {testkit::Reply::json(R"({"result":[{"funding_interval_hours":4.5}]})"), 8},
        {testkit::Reply::text("upstream error", 502), 8},
    };
    for (const Row& row : rows) {
        venue_.on("POST", "/full/v1/funding", row.funding);
        const auto task = ticker_task();
        ASSERT_TRUE(task.result) << row.funding.body;
        EXPECT_EQ(task.result->interval_hours, row.hours) << row.funding.body;
        EXPECT_EQ(task.result->rate, 0.0001);
    }

    // A funding request that fails in transport still leaves the ticker result standing.
    testkit::Reply silent = testkit::Reply::no_answer();
    venue_.on("POST", "/full/v1/funding", silent);
    tolvek::net::HttpClientOptions quick;
    quick.timeout = 200ms;
    const auto task = ticker_task(tolvek::net::HttpClient(quick));
    ASSERT_TRUE(task.result) << task.result.error();
    EXPECT_EQ(task.result->interval_hours, 8u);
    EXPECT_EQ(task.result->best_bid, 65000.5);
}

TEST_F(GrvtMarket, TickerFailuresAndErrorAnswers) {
    venue_.on("POST", "/full/v1/funding", testkit::Reply::json(R"({"result":[{"funding_interval_hours":2}]})"));
    venue_.on("POST", "/full/v1/ticker", testkit::Reply::text("<html>bad gateway</html>", 502));
    auto failed = ticker_task();
    ASSERT_FALSE(failed.result);
    EXPECT_TRUE(failed.result.error().starts_with("error decoding response body: ")) << failed.result.error();
    EXPECT_EQ(failed.entry, kEntry);

    // A JSON error answer is no failure: zeros, with the funding answer's interval.
    venue_.on("POST", "/full/v1/ticker", testkit::Reply::json(R"({"code":1001,"message":"x"})", 400));
    auto zeros = ticker_task();
    ASSERT_TRUE(zeros.result);
    EXPECT_EQ(*zeros.result, (GrvtTickerFunding{0, 0, 2, 0, 0}));

    tolvek::net::endpoints::ScopedOverride nowhere(tolvek::kGrvtMarketEndpoint, "http://127.0.0.1:1");
    auto unreachable = ticker_task();
    ASSERT_FALSE(unreachable.result);
    EXPECT_FALSE(unreachable.result.error().empty());
}

TEST(GrvtTickerReading, BestPricesAndNumberForms) {
    struct Row {
        std::string result;
        GrvtTickerFunding expected;
    };
    const std::vector<Row> rows = {
        {R"({"bb":"10","ba":"11"})", {0, 0, 8, 10, 11}},
        {R"({"best_bid_price":"x","bb":"10","best_ask_price":"12","ba":"11"})", {0, 0, 8, 0, 12}},
        {R"({"best_bid_price":9,"bb":"10"})", {0, 0, 8, 10, 0}},
        {R"({"funding_rate":0.01,"next_funding_time":1700000000123456789})", {0, 0, 8, 0, 0}},
        {R"({"funding_rate":"-0.5","next_funding_time":"+999999"})", {-0.005, 0, 8, 0, 0}},
        {R"({"next_funding_time":"-1"})", {0, 0, 8, 0, 0}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tolvek::read_grvt_ticker(json::parse(R"({"result":)" + row.result + "}")), row.expected)
            << row.result;
    }
    EXPECT_EQ(tolvek::read_grvt_ticker(json::parse(R"({"result":[1]})")), GrvtTickerFunding{});
}

class GrvtFundingHistory : public GrvtMarket {
protected:
    std::expected<std::vector<tolvek::FundingSettlement>, std::string> history(std::uint64_t end_ms,
                                                                               std::uint32_t limit = 100) {
        return tolvek::net::run_local(tolvek::fetch_grvt_funding_history(client_, "ETH_USDT_Perp", end_ms, limit));
    }
};

TEST_F(GrvtFundingHistory, SortsSettlementsAndSendsTheEndInNanoseconds) {
    venue_.on("POST", "/full/v1/funding", testkit::Reply::json(R"({"result":[
        {"funding_time":"3000000","funding_rate":"0.03"},
        {"funding_time":"1000000","funding_rate":"0.01"},
        {"funding_rate":"0.5"},
        {"funding_time":"2000000","funding_rate":"bad"},
        {"funding_time":"1000000","funding_rate":"0.02"}]})"));
    auto rows = history(1'700'000'000'000, 20);
    ASSERT_TRUE(rows) << rows.error();
    const std::vector<tolvek::FundingSettlement> expected = {
        {0, 0.005}, {1, 0.0001}, {1, 0.0002}, {2, 0.0}, {3, 0.0003}};
    EXPECT_EQ(*rows, expected);
    EXPECT_EQ(venue_.requests("/full/v1/funding").at(0).body,
              R"({"end_time":"1700000000000000000","instrument":"ETH_USDT_Perp","limit":20})");

    auto now = history(0);
    ASSERT_TRUE(now);
    EXPECT_EQ(venue_.requests("/full/v1/funding").at(1).body,
              fmt::format(R"({{"end_time":"{}","instrument":"ETH_USDT_Perp","limit":100}})",
                          static_cast<std::uint64_t>(kNowMs) * 1'000'000));
}

TEST_F(GrvtFundingHistory, EmptyListsAndFailures) {
    venue_.on("POST", "/full/v1/funding", testkit::Reply::json(R"({"result":{}})", 500));
    auto empty = history(1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    venue_.on("POST", "/full/v1/funding", testkit::Reply::text("nope"));
    auto bad = history(1);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("error decoding response body: "));
}

TEST(GrvtNanosecondClock, FollowsTheTestClockAndRefusesTimesBeforeTheEpoch) {
    {
        testkit::TestClock clock(1'234);
        const auto fixed = tolvek::grvt_now_ns();
        ASSERT_TRUE(fixed);
        EXPECT_EQ(*fixed, 1'234'000'000u);
        clock.set(-5);
        const auto before = tolvek::grvt_now_ns();
        ASSERT_FALSE(before);
        EXPECT_EQ(before.error(), "system clock reads -5 ms, before the Unix epoch");
    }
    const auto real = tolvek::grvt_now_ns();
    ASSERT_TRUE(real);
    EXPECT_GT(*real, 1'700'000'000'000'000'000u);
}

}  // namespace
