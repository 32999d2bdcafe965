/*
 * Checks how public Bybit market data becomes a funding board and a funding history. The board
 * joins two answers, tickers and instruments, by symbol; the pure tests feed both in directly to
 * pin down row filtering, defaults and which error wins. The fetch tests then serve the same two
 * texts from the fixture's venue and look at the requests, including that the two overlap in time.
 * The history parser is tested alone on parsed JSON.
 */
#include "bybit/market.hpp"

#include "bybit_test_support.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;
using bybit_test::BybitVenueTest;
using nlohmann::json;
using testkit::Reply;
using tolvek::FundingBoardEntry;
using tolvek::FundingSettlement;
using tolvek::net::HttpResponse;
using tolvek::net::HttpResult;

// Wraps a body as a finished answer with status 200, so the board builder can be tested without a
// connection.
HttpResult answer(std::string body) {
    return HttpResponse(200, "OK", {}, std::move(body));
}

// Ten rows, of which the first five must survive. A perpetual not quoted in USDT, a dated
// contract, a lower-case symbol, a row without a symbol and an element that is no object are
// dropped. The kept rows carry the odd values: an empty time, a rate that is a number, a rate that
// is no number at all, a time with a plus sign, and no fields but the symbol.
const char* kTickers = R"({"retCode":0,"result":{"category":"linear","list":[
    {"symbol":"BTCUSDT","fundingRate":"0.0001","nextFundingTime":"1700006400000","bid1Price":"65000.1","ask1Price":"65000.2"},
    {"symbol":"ETHUSDT","fundingRate":"-0.0002","nextFundingTime":"","bid1Price":"3000","ask1Price":"3000.5"},
    {"symbol":"SOLUSDT","fundingRate":5,"nextFundingTime":1700006400000},
    {"symbol":"XRPUSDT","fundingRate":"abc","nextFundingTime":"+1700006400000"},
    {"symbol":"ADAUSDT"},
    {"symbol":"BTCPERP","fundingRate":"0.0001"},
    {"symbol":"BTCUSDT-26DEC25","fundingRate":"0.0001"},
    {"symbol":"btcusdt"},
    {"fundingRate":"0.0001"},
    "junk"
]}})";

// Intervals are in minutes and the board wants hours, so 240 becomes 4, whether it comes as text
// or as an integer. XRPUSDT must come out at 8 hours, which is also the default. ADAUSDT appears
// twice to show which row counts.
const char* kInstruments = R"({"retCode":0,"result":{"list":[
    {"symbol":"ETHUSDT","fundingInterval":"240","lowerFundingRate":"-0.005","upperFundingRate":"0.005"},
    {"symbol":"SOLUSDT","fundingInterval":240,"lowerFundingRate":-0.01},
    {"symbol":"XRPUSDT","fundingInterval":"480.0","upperFundingRate":"0.02"},
    {"symbol":"ADAUSDT","fundingInterval":60,"lowerFundingRate":"-0.001"},
    {"symbol":"ADAUSDT","fundingInterval":59},
    {"symbol":"BTCPERP","fundingInterval":"30"}
]}})";

// The entries are expected in ticker order. For ADAUSDT the later row replaces the earlier one as
// a whole: the lower bound of -0.001 is gone along with the 60 minutes.
TEST(BybitFundingBoard, JoinsTickersWithIntervalsAndBounds) {
    auto board = tolvek::build_bybit_funding_board(answer(kTickers), answer(kInstruments));
    ASSERT_TRUE(board) << board.error();
    const std::vector<FundingBoardEntry> expected = {
        // No instrument: interval 8, bounds 0.
        {"BTCUSDT", 0.0001, 1700006400000, 8, 65000.1, 65000.2, 0.0, 0.0},
        {"ETHUSDT", -0.0002, 0, 4, 3000.0, 3000.5, -0.005, 0.005},
        // Numbers that are not text read as 0; an integer interval counts.
        {"SOLUSDT", 0.0, 0, 4, 0.0, 0.0, 0.0, 0.0},
        {"XRPUSDT", 0.0, 1700006400000, 8, 0.0, 0.0, 0.0, 0.02},
        // The later instrument row of a symbol wins; 59 minutes is 0 whole hours.
        {"ADAUSDT", 0.0, 0, 0, 0.0, 0.0, 0.0, 0.0},
    };
    EXPECT_EQ(*board, expected);
}

// A refusal from the instruments endpoint is no error as long as it is valid JSON. The five
// tickers stay and take the defaults, so ADAUSDT shows 8 hours here instead of 0.
TEST(BybitFundingBoard, MissingListsGiveDefaultsNotErrors) {
    auto no_instruments =
        tolvek::build_bybit_funding_board(answer(kTickers), answer(R"({"retCode":10006,"retMsg":"busy"})"));
    ASSERT_TRUE(no_instruments);
    ASSERT_EQ(no_instruments->size(), 5u);
    for (const auto& entry : *no_instruments) {
        EXPECT_EQ(entry.interval_hours, 8u) << entry.symbol;
        EXPECT_EQ(entry.cap_lower, 0.0);
        EXPECT_EQ(entry.cap_upper, 0.0);
    }
    // A list that is an object counts as no rows, and instruments without a ticker add none of
    // their own.
    auto no_tickers = tolvek::build_bybit_funding_board(answer(R"({"result":{"list":{}}})"), answer(kInstruments));
    ASSERT_TRUE(no_tickers);
    EXPECT_TRUE(no_tickers->empty());
}

// The two inputs of the board and the start of the error that must come out.
struct PrecedenceCase {
    HttpResult tickers;
    HttpResult instruments;
    std::string error_prefix;
};

// The tickers answer is checked completely, its decoding included, before the instruments answer
// is looked at. That is why a tickers body of "<html>" wins over an instruments request that
// failed outright.
TEST(BybitFundingBoard, TheTickersFailureWinsOverTheInstruments) {
    const std::vector<PrecedenceCase> cases = {
        {std::unexpected("tickers down"), std::unexpected("instruments down"), "tickers down"},
        {answer("<html>"), std::unexpected("instruments down"), "error decoding response body: "},
        {answer(kTickers), std::unexpected("instruments down"), "instruments down"},
        {answer(kTickers), answer("{\"result\":"), "error decoding response body: "},
    };
    for (const auto& c : cases) {
        auto board = tolvek::build_bybit_funding_board(c.tickers, c.instruments);
        ASSERT_FALSE(board) << c.error_prefix;
        EXPECT_TRUE(board.error().starts_with(c.error_prefix)) << board.error();
    }
}

// Four of the eight rows survive, in their order and with the duplicate kept. A time must be text
// holding a whole number, so the JSON number, the fraction and the missing time drop their rows.
// 1500000000000 is the smallest time kept here; one millisecond less is dropped. A missing rate
// does not drop the row but reads as 0.
TEST(BybitFundingHistory, KeepsMillisecondTimesAndReadsRatesFromText) {
    const json history = json::parse(R"({"retCode":0,"result":{"category":"linear","list":[
        {"symbol":"BTCUSDT","fundingRate":"0.0001","fundingRateTimestamp":"1700006400000"},
        {"symbol":"BTCUSDT","fundingRate":"0.0003","fundingRateTimestamp":"1499999999999"},
        {"symbol":"BTCUSDT","fundingRate":"-0.0002","fundingRateTimestamp":"1500000000000"},
        {"symbol":"BTCUSDT","fundingRateTimestamp":"1700035200000"},
        {"symbol":"BTCUSDT","fundingRate":"0.0004","fundingRateTimestamp":1700064000000},
        {"symbol":"BTCUSDT","fundingRate":"0.0005","fundingRateTimestamp":"17000640000.5"},
        {"symbol":"BTCUSDT","fundingRate":"0.0006"},
        {"symbol":"BTCUSDT","fundingRate":"0.0001","fundingRateTimestamp":"1700006400000"}
    ]}})");
    const std::vector<FundingSettlement> expected = {
        {1700006400000, 0.0001},
        {1500000000000, -0.0002},
        {1700035200000, 0.0},
        {1700006400000, 0.0001},
    };
    EXPECT_EQ(tolvek::parse_bybit_funding_history(history), expected);
    // A missing list or one of the wrong type gives an empty history, not an exception.
    EXPECT_TRUE(tolvek::parse_bybit_funding_history(json::parse(R"({"retCode":0})")).empty());
    EXPECT_TRUE(tolvek::parse_bybit_funding_history(json::parse(R"({"result":{"list":"x"}})")).empty());
}

using BybitFundingFetchTest = BybitVenueTest;

TEST_F(BybitFundingFetchTest, ReadsBothPublicListsUnsigned) {
    venue.on("GET", "/v5/market/tickers", Reply::json(kTickers));
    venue.on("GET", "/v5/market/instruments-info", Reply::json(kInstruments));
    auto board = run(tolvek::fetch_bybit_funding_rates(client));
    ASSERT_TRUE(board) << board.error();
    ASSERT_EQ(board->size(), 5u);
    EXPECT_EQ((*board)[1].symbol, "ETHUSDT");
    EXPECT_EQ((*board)[1].interval_hours, 4u);

    const auto tickers = venue.requests("/v5/market/tickers");
    const auto instruments = venue.requests("/v5/market/instruments-info");
    ASSERT_EQ(tickers.size(), 1u);
    ASSERT_EQ(instruments.size(), 1u);
    EXPECT_EQ(tickers[0].query, "category=linear");
    EXPECT_EQ(instruments[0].query, "category=linear&limit=1000");
    // Public data needs no key, so neither request may carry a signing header.
    EXPECT_TRUE(bybit_test::signed_header_names(tickers[0].headers).empty());
    EXPECT_TRUE(bybit_test::signed_header_names(instruments[0].headers).empty());
}

TEST_F(BybitFundingFetchTest, BothRequestsAreInFlightTogether) {
    // Each answer is held back until the other request has arrived: one request after the other
    // would leave the first one waiting for ever (the client has an hour), and the fetch would not
    // end within the test's wait.
    const tolvek::net::ScopedHttpDefaultTimeouts defaults({10s, 1h});
    // Releases the held replies when the wait is over. It is atomic because the test thread writes
    // it while the replies' conditions may be read on another thread.
    std::atomic<bool> given_up{false};
    auto held_until_arrived = [&](const char* body, std::string other) {
        Reply held = Reply::json(body);
        // The path is copied because the parameter ends with this call, while the condition runs
        // later. The flag is held by reference and so must outlive the replies.
        held.hold_until = [this, &given_up, other] { return given_up.load() || !venue.requests(other).empty(); };
        return held;
    };
    venue.on("GET", "/v5/market/tickers", held_until_arrived(kTickers, "/v5/market/instruments-info"));
    venue.on("GET", "/v5/market/instruments-info", held_until_arrived(kInstruments, "/v5/market/tickers"));
    auto fetch = std::async(std::launch::async, [this] { return run(tolvek::fetch_bybit_funding_rates(client)); });
    // The outcome is only stored here. An assertion at this point would leave the test while the
    // fetch still hangs, and the destructor of a std::async future waits for its task.
    const bool ended = fetch.wait_for(testkit::kEventWait) == std::future_status::ready;
    // Must come before get(), which would otherwise block on replies that are still held.
    given_up = true;
    const auto board = fetch.get();
    ASSERT_TRUE(ended) << "one request waited for the other's answer";
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(board->size(), 5u);
    EXPECT_EQ(venue.requests("/v5/market/tickers").size(), 1u);
    EXPECT_EQ(venue.requests("/v5/market/instruments-info").size(), 1u);
}

}  // namespace
