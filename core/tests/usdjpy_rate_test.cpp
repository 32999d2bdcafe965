/*
 * Checks how a USD/JPY rate is taken from quotes and kept. Table-driven tests call the pure steps
 * directly: two price texts to a mid, then a response body to the first usable mid. The fixture
 * tests run the full read against a fake venue, with the REST endpoint overridden to point at it,
 * and look at the result, the engine state and the log. The last rate is process-wide, so the
 * tests that touch it reset it before and after themselves.
 */
#include "usdjpy/rate.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using testkit::Reply;
using tolvek::log::Level;

// Milliseconds since the Unix epoch. The test clock is pinned to it, so the update time written to
// the engine can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The process-wide last rate starts every test at 0 and is put back afterwards.
class LastRateReset : public ::testing::Test {
protected:
    void SetUp() override { tolvek::last_usdjpy_rate.store(0.0); }
    void TearDown() override {
        tolvek::last_usdjpy_rate.store(0.0);
        // Runs while the members of a derived fixture still exist, so transfers are shut down
        // before the fake venue they may be talking to is destroyed.
        tolvek::net::shutdown_http_transfers();
    }
};

// An empty ask or bid stands for a field missing from the quote; an empty mid means the quote must
// be refused.
struct QuoteCase {
    const char* symbol;
    std::optional<std::string_view> ask;
    std::optional<std::string_view> bid;
    std::optional<double> mid;
};

// The mid is the plain average: (150.10 + 150.00) / 2 = 150.05. Exponent notation counts as a
// decimal text, so "1e2" with "100" gives 100. The symbol match is case-sensitive, and "inf" and
// "nan" are refused although number parsers often take them.
TEST(UsdjpyQuote, AcceptedOnlyForUsdJpyWithTwoPositiveDecimalTexts) {
    const std::vector<QuoteCase> cases = {
        {"USD_JPY", "150.10", "150.00", 150.05},           {"USD_JPY", "1e2", "100", 100.0},
        {"EUR_JPY", "150.10", "150.00", std::nullopt},     {"usd_jpy", "150.10", "150.00", std::nullopt},
        {"USD_JPY", std::nullopt, "150.00", std::nullopt}, {"USD_JPY", "150.10", std::nullopt, std::nullopt},
        {"USD_JPY", "150.10", "0", std::nullopt},          {"USD_JPY", "-1", "150.00", std::nullopt},
        {"USD_JPY", "150,10", "150.00", std::nullopt},     {"USD_JPY", "inf", "150.00", std::nullopt},
        {"USD_JPY", "nan", "150.00", std::nullopt},        {"USD_JPY", "", "150.00", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto mid = tolvek::usdjpy_quote_mid(c.symbol, c.ask, c.bid);
        // Has to be fatal: it guarantees that the expected mid is present when it is dereferenced
        // below.
        ASSERT_EQ(mid.has_value(), c.mid.has_value()) << c.symbol << " " << c.ask.value_or("-");
        if (mid) {
            EXPECT_DOUBLE_EQ(*mid, *c.mid);
        }
    }
}

// Rows with a rate leave the prefix null, as it is read only on the failure branch; a row without
// a rate must set it.
struct BodyCase {
    std::string body;
    std::optional<double> rate;
    const char* error_prefix;
};

// An unusable quote is passed over, not fatal: in the second row the bid of "0" drops the first
// entry, and the next one gives (151 + 149) / 2 = 150. Prices sent as JSON numbers are not
// accepted, nor is a "data" that is an object instead of an array.
TEST(UsdjpyAnswer, TheFirstAcceptedQuoteOfDataWins) {
    const char* not_found = "USD_JPY not found in GMO FX response";
    const std::vector<BodyCase> cases = {
        {R"({"status":0,"data":[{"symbol":"EUR_JPY","ask":"160.2","bid":"160.1"},)"
         R"({"symbol":"USD_JPY","ask":"150.10","bid":"150.00","timestamp":"2023-11-14T22:13:20.123Z","status":"OPEN"}]})",
         150.05, nullptr},
        {R"({"data":[{"symbol":"USD_JPY","ask":"150.10","bid":"0"},{"symbol":"USD_JPY","ask":"151","bid":"149"}]})",
         150.0, nullptr},
        {R"({"data":[{"symbol":"USD_JPY","ask":150.10,"bid":150.00}]})", std::nullopt, not_found},
        {R"({"data":[{"symbol":"EUR_JPY","ask":"160.2","bid":"160.1"}]})", std::nullopt, not_found},
        {R"({"data":[]})", std::nullopt, not_found},
        {R"({"data":{"symbol":"USD_JPY","ask":"150.10","bid":"150.00"}})", std::nullopt, not_found},
        {R"({"status":5,"messages":[{"message_code":"ERR-5201"}]})", std::nullopt, not_found},
        {R"({"data":["USD_JPY",{"ask":"1","bid":"1"}]})", std::nullopt, not_found},
        {"<html>maintenance</html>", std::nullopt, "error decoding response body: "},
    };
    for (const auto& c : cases) {
        const auto out = tolvek::usdjpy_rate_from_body(c.body);
        if (c.rate) {
            ASSERT_TRUE(out) << c.body << ": " << out.error();
            EXPECT_DOUBLE_EQ(*out, *c.rate) << c.body;
        } else {
            ASSERT_FALSE(out) << c.body;
            // Only the start is compared, because a decoding error continues with details of its
            // own.
            EXPECT_TRUE(out.error().starts_with(c.error_prefix)) << c.body << ": " << out.error();
        }
    }
}

using UsdjpyLastRate = LastRateReset;

TEST_F(UsdjpyLastRate, HoldsOnlyPositiveFiniteRates) {
    EXPECT_FALSE(tolvek::usable_last_usdjpy_rate());
    tolvek::store_last_usdjpy_rate(150.05);
    EXPECT_EQ(tolvek::usable_last_usdjpy_rate(), 150.05);
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        tolvek::store_last_usdjpy_rate(bad);
    // Reads the stored value directly, since the checking reader could hide a bad value that had
    // got in.
    EXPECT_EQ(tolvek::last_usdjpy_rate.load(), 150.05);
    // A reader that finds something else there treats the rate as unknown.
    tolvek::last_usdjpy_rate.store(-3.0);
    // The plain store above bypasses the filter on writing, so this exercises the reader's own
    // check.
    EXPECT_FALSE(tolvek::usable_last_usdjpy_rate());
}

// Member order matters: the override needs the venue's URL, so the venue is built first, and it is
// destroyed after the override has been undone.
class UsdjpyVenueTest : public LastRateReset {
protected:
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{"GMO_FX_REST", venue.http_url()};
    testkit::TestClock clock{kNow};
};

TEST_F(UsdjpyVenueTest, FetchReadsTheTickerAndKeepsTheLastRate) {
    venue.on("GET", "/public/v1/ticker",
             Reply::json(R"({"status":0,"data":[{"symbol":"USD_JPY","ask":"150.10","bid":"150.00"}]})"));
    auto rate = tolvek::net::run_local(tolvek::fetch_usdjpy_rate(tolvek::net::HttpClient()));
    ASSERT_TRUE(rate) << rate.error();
    EXPECT_DOUBLE_EQ(*rate, 150.05);
    EXPECT_DOUBLE_EQ(tolvek::last_usdjpy_rate.load(), 150.05);
    const auto requests = venue.requests("/public/v1/ticker");
    ASSERT_EQ(requests.size(), 1u);
    // Comparing the whole target also shows that no query string is sent.
    EXPECT_EQ(requests[0].target, "/public/v1/ticker");

    // A failed read leaves the last rate where it was.
    venue.on("GET", "/public/v1/ticker", Reply::json(R"({"data":[{"symbol":"USD_JPY","ask":"1","bid":"x"}]})", 503));
    auto failed = tolvek::net::run_local(tolvek::fetch_usdjpy_rate(tolvek::net::HttpClient()));
    ASSERT_FALSE(failed);
    // The bid "x" is no number, so no quote is accepted. The error names the missing quote, not
    // the 503 status.
    EXPECT_EQ(failed.error(), "USD_JPY not found in GMO FX response");
    EXPECT_DOUBLE_EQ(tolvek::last_usdjpy_rate.load(), 150.05);
}

TEST_F(UsdjpyVenueTest, TheInitialReadWritesTheEngineAndLogsThreeDecimals) {
    tolvek::log::Capture logs;
    venue.on("GET", "/public/v1/ticker",
             Reply::json(R"({"data":[{"symbol":"USD_JPY","ask":"150.10","bid":"150.00"}]})"));
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    auto rate = tolvek::net::run_local(tolvek::usdjpy_initial_read(state));
    ASSERT_TRUE(rate) << rate.error();
    {
        auto g = state->lock();
        EXPECT_DOUBLE_EQ(g->usdjpy_rate, 150.05);
        EXPECT_EQ(g->usdjpy_updated_ms, static_cast<std::uint64_t>(kNow));
    }
    EXPECT_DOUBLE_EQ(tolvek::last_usdjpy_rate.load(), 150.05);
    EXPECT_TRUE(logs.contains(Level::info, "USD/JPY initial rate: 150.050"));
}

TEST_F(UsdjpyVenueTest, AFailedInitialReadLeavesTheEngineAlone) {
    tolvek::log::Capture logs;
    venue.on("GET", "/public/v1/ticker", Reply::json(R"({"data":[]})"));
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    {
        // Values a successful read would not leave behind, so any write shows up. The block
        // releases the lock before the read is given the same state.
        auto g = state->lock();
        g->usdjpy_rate = 149.0;
        g->usdjpy_updated_ms = 77;
    }
    auto rate = tolvek::net::run_local(tolvek::usdjpy_initial_read(state));
    ASSERT_FALSE(rate);
    // This guard is held to the end of the test, so the timed-out read below also runs under it;
    // that read must be able to fail without locking the state.
    auto g = state->lock();
    EXPECT_EQ(g->usdjpy_rate, 149.0);
    EXPECT_EQ(g->usdjpy_updated_ms, 77u);
    EXPECT_TRUE(logs.contains(Level::warn, "USD/JPY REST fetch failed: USD_JPY not found in GMO FX response"));
    EXPECT_EQ(tolvek::last_usdjpy_rate.load(), 0.0);

    // A read that never gets an answer is cut off by the given time-out. The default ones are an
    // hour here, so a read that dropped its 150 ms would still be waiting when the job's wait ends.
    venue.on("GET", "/public/v1/ticker", Reply::no_answer());
    const tolvek::net::ScopedHttpDefaultTimeouts patient({std::chrono::hours(1), std::chrono::hours(1)});
    stream_test::Job<std::expected<double, std::string>> hung(
        tolvek::usdjpy_initial_read(state, std::chrono::milliseconds(150)));
    // Checked before the result is taken, so a read that hangs fails here instead of blocking in
    // get().
    ASSERT_TRUE(hung.finished());
    const auto result = hung.done.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
}

}  // namespace
