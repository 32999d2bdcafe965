/*
 * Checks how Binance market data is parsed and fetched: funding settings and rates, open interest,
 * funding history, order rules and candles. The plain tests hand JSON straight to the parsers and
 * pin what odd, missing or mistyped members turn into. The loopback tests run the fetch functions
 * against a local fake venue that serves canned replies and records requests, so they can check
 * the result, the exact query and the number of calls. The fetched funding table is cached outside
 * the fixture, which is why each loopback test starts and ends by clearing it. Results carry
 * either a value or an error text, and the error texts are compared almost word for word.
 */
#include "binance/market.hpp"
#include "binance_common/klines.hpp"
#include "binance_common/rate_usage.hpp"
#include "binance_common/rest.hpp"
#include "binance_spot/market.hpp"
#include "binance_test_support.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using Json = nlohmann::json;
using testkit::FakeVenue;
using testkit::Reply;

// Base time in milliseconds for the whole set. The canned replies spell times out in full while
// the expectations use offsets, so 1700003600000 in a reply is kT + 3'600'000, one hour later.
constexpr std::uint64_t kT = 1'700'000'000'000;

// Sends both the futures and the spot endpoint to one fake venue, so only the path prefix, /fapi
// or /api, shows which service a function asked.
class BinanceMarketLoopback : public ::testing::Test {
protected:
    // The table cache outlives a single test. Without this, a table left by an earlier test would
    // be served and the request counts below would be wrong.
    void SetUp() override { binance_funding_info_cache::clear(); }
    // Runs while the members still exist, so transfers are stopped before the client and the venue
    // they use are destroyed.
    void TearDown() override {
        binance_funding_info_cache::clear();
        net::shutdown_http_transfers();
    }

    // The order of these members matters. The venue must be built first because the overrides take
    // its URL, and since destruction runs in reverse, the client and the overrides are gone before
    // the venue.
    FakeVenue venue;
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.http_url()};
    net::HttpClient client;
};

// ---- Funding settings ----

TEST(BinanceFundingInfo, TableRowsFollowTheIntervalAndSymbolRules) {
    // An interval counts only when it is a JSON number: the text "4" and a missing value both give
    // 8, while a numeric 0 is kept as 0. The row whose symbol is the number 7 is dropped. The
    // second AUSDT row replaces the whole first one, so its caps fall back to 0.0 and do not
    // survive from the earlier row.
    auto table = parse_binance_funding_info(R"([
        {"symbol":"AUSDT","fundingIntervalHours":4,"adjustedFundingRateCap":"0.02","adjustedFundingRateFloor":"-0.02"},
        {"symbol":"BUSDT","fundingIntervalHours":"4"},
        {"symbol":"CUSDT"},
        {"symbol":"DUSDT","fundingIntervalHours":0,"adjustedFundingRateCap":0.5},
        {"symbol":7,"fundingIntervalHours":1},
        {"symbol":"AUSDT","fundingIntervalHours":1}
    ])");
    ASSERT_TRUE(table) << table.error();
    const BinanceFundingInfoTable expected = {
        {"AUSDT", {1, 0.0, 0.0}},  // the later row replaces the earlier one
        {"BUSDT", {8, 0.0, 0.0}},
        {"CUSDT", {8, 0.0, 0.0}},
        {"DUSDT", {0, 0.0, 0.0}},  // a cap sent as a number reads as 0
    };
    EXPECT_EQ(*table, expected);
    // Valid JSON of another shape is an empty table, not an error. Only text that cannot be
    // decoded fails.
    EXPECT_EQ(parse_binance_funding_info(R"({"rows":[]})").value(), BinanceFundingInfoTable{});
    EXPECT_FALSE(parse_binance_funding_info("not json"));
}

TEST_F(BinanceMarketLoopback, FundingRateTakesIntervalAndCapsFromTheTable) {
    // One handler plays three symbols by query. ETHUSDT sends its time as text and XUSDT sends a
    // negative one, so the three reads cover each form of nextFundingTime.
    venue.on("GET", "/fapi/v1/premiumIndex", [](const testkit::RecordedRequest& r) {
        if (r.query == "symbol=BTCUSDT")
            return Reply::json(R"({"symbol":"BTCUSDT","lastFundingRate":"0.00012","nextFundingTime":1700000000000})");
        if (r.query == "symbol=ETHUSDT")
            return Reply::json(R"({"symbol":"ETHUSDT","lastFundingRate":"-0.0003","nextFundingTime":"1700003600000"})");
        return Reply::json(R"({"symbol":"XUSDT","lastFundingRate":"0.1","nextFundingTime":"-1"})");
    });
    // Only BTCUSDT has a row here, so the other symbols exercise the defaults used when the table
    // lacks a symbol.
    venue.on("GET", "/fapi/v1/fundingInfo",
             Reply::json(R"([{"symbol":"BTCUSDT","fundingIntervalHours":4,"adjustedFundingRateCap":"0.02",
                              "adjustedFundingRateFloor":"-0.02"}])"));

    auto btc = net::run_local(fetch_binance_funding_rate(client, "BTCUSDT"));
    ASSERT_TRUE(btc) << btc.error();
    // Rate and time come from the premium index, while the interval and both caps come from the
    // table row.
    EXPECT_EQ(*btc, (FundingInfo{0.00012, kT, 4, 0.02, -0.02, false}));

    auto eth = net::run_local(fetch_binance_funding_rate(client, "ETHUSDT"));
    ASSERT_TRUE(eth) << eth.error();
    // Digits sent as text are accepted as a time: 1700003600000 is kT plus one hour. With no table
    // row, the interval is 8 and the caps are 0.0.
    EXPECT_EQ(*eth, (FundingInfo{-0.0003, kT + 3'600'000, 8, 0.0, 0.0, false}));

    auto odd = net::run_local(fetch_binance_funding_rate(client, "XUSDT"));
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->next_settlement_ms, 0u);  // text with a sign is no time

    // The table was fetched once for the three reads.
    EXPECT_EQ(venue.requests("/fapi/v1/fundingInfo").size(), 1u);
    // These reads go out without the API key header.
    EXPECT_FALSE(venue.requests("/fapi/v1/premiumIndex")[0].headers.contains("X-MBX-APIKEY"));
}

TEST_F(BinanceMarketLoopback, FundingRateFallsBackWhileTheTableFails) {
    venue.on("GET", "/fapi/v1/premiumIndex",
             Reply::json(R"({"lastFundingRate":"0.0001","nextFundingTime":1700000000000})"));
    // For a single symbol the table is optional: its failure costs only the interval and caps,
    // which take the defaults 8 and 0.0, and the rate is still returned. The all-symbol read
    // treats the same failure as an error.
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::json(R"({"code":-1,"msg":"busy"})", 500));
    auto info = net::run_local(fetch_binance_funding_rate(client, "BTCUSDT"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (FundingInfo{0.0001, kT, 8, 0.0, 0.0, false}));
}

TEST_F(BinanceMarketLoopback, RefusedFundingAnswersAreErrorsNotZeroes) {
    // Replies are handed out one per request, in this order. The same refusal comes first with
    // status 400 and then with status 200, because a refusal must be noticed by status and also by
    // the code in the body.
    venue.on_sequence("GET", "/fapi/v1/premiumIndex",
                      {Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400),
                       Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 200)});
    venue.on("GET", "/fapi/v1/openInterest", Reply::json(R"({"code":-1003,"msg":"Too many requests."})"));
    // The table answers normally, so the errors below can come only from the premium index.
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::json("[]"));

    auto by_status = net::run_local(fetch_binance_funding_rate(client, "NOPE"));
    ASSERT_FALSE(by_status);
    // A bad status is reported with the raw body as a snippet. With status 200, the code and
    // message are taken out of the body, which gives the different text further down.
    EXPECT_EQ(by_status.error(),
              R"(HTTP 400 from /fapi/v1/premiumIndex: body_snippet={"code":-1121,"msg":"Invalid symbol."})");
    auto by_code = net::run_local(fetch_binance_funding_rate(client, "NOPE"));
    ASSERT_FALSE(by_code);
    EXPECT_EQ(by_code.error(), "Binance API error from /fapi/v1/premiumIndex: code=-1121 msg=Invalid symbol.");

    auto interest = net::run_local(fetch_binance_open_interest(client, "BTCUSDT"));
    ASSERT_FALSE(interest);
    EXPECT_EQ(interest.error(), "Binance API error from /fapi/v1/openInterest: code=-1003 msg=Too many requests.");
    // Both requests belong to the two funding reads above. A third would mean the open interest
    // read had carried on to the mark price after being refused.
    EXPECT_EQ(venue.requests("/fapi/v1/premiumIndex").size(), 2u);  // no mark-price read after the failure
}

TEST_F(BinanceMarketLoopback, FundingInfoIsCachedForAnHourOnlyWhenNotEmpty) {
    // Each reply differs from the others, so the interval in a result tells which request it came
    // from: 4 from the second, 1 from the third.
    venue.on_sequence("GET", "/fapi/v1/fundingInfo",
                      {Reply::json("[]"), Reply::json(R"([{"symbol":"BTCUSDT","fundingIntervalHours":4}])"),
                       Reply::json(R"([{"symbol":"BTCUSDT","fundingIntervalHours":1}])")});

    auto empty = net::run_local(fetch_binance_funding_info(client));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    auto first = net::run_local(fetch_binance_funding_info(client));  // an empty table is never served
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("BTCUSDT").interval_hours, 4u);
    auto cached = net::run_local(fetch_binance_funding_info(client));
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(*cached, *first);
    // Three reads made two requests: the empty answer was not kept, the second answer was, and the
    // third read came from the cache.
    EXPECT_EQ(venue.requests("/fapi/v1/fundingInfo").size(), 2u);

    // Makes the cached table older without waiting. At one second under the limit it is still
    // served and the count stays at 2.
    binance_funding_info_cache::age(kBinanceFundingInfoTtl - std::chrono::seconds(1));
    ASSERT_TRUE(net::run_local(fetch_binance_funding_info(client)));
    EXPECT_EQ(venue.requests("/fapi/v1/fundingInfo").size(), 2u);
    // Reaching the limit exactly already counts as expired, so the next read fetches again and
    // sees the interval change from 4 to 1.
    binance_funding_info_cache::age(std::chrono::seconds(1));  // 3600 s old now
    auto renewed = net::run_local(fetch_binance_funding_info(client));
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->at("BTCUSDT").interval_hours, 1u);
    EXPECT_EQ(venue.requests("/fapi/v1/fundingInfo").size(), 3u);
}

TEST_F(BinanceMarketLoopback, FundingInfoStatusErrorKeepsTheFirst1000Characters) {
    // The body is 1000 x followed by 500 y. A cut made too late would let a y into the error text,
    // and one made too early would lose an x.
    const std::string body(1000, 'x');
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::text(body + std::string(500, 'y'), 429));
    auto table = net::run_local(fetch_binance_funding_info(client));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), "HTTP 429 from /fapi/v1/fundingInfo: body_snippet=" + body);
}

TEST_F(BinanceMarketLoopback, AllSymbolFundingKeepsUsdtRowsWithTheirIntervals) {
    // Only rows whose symbol ends in USDT are expected back: BTCUSDC and the row without a symbol
    // disappear. An unreadable time does not drop a row, so ETHUSDT stays with time 0.
    venue.on("GET", "/fapi/v1/premiumIndex", Reply::json(R"([
        {"symbol":"BTCUSDT","lastFundingRate":"0.0001","nextFundingTime":1700000000000},
        {"symbol":"BTCUSDC","lastFundingRate":"0.0002","nextFundingTime":1700000000000},
        {"lastFundingRate":"0.5"},
        {"symbol":"ETHUSDT","lastFundingRate":"-0.0001","nextFundingTime":"soon"}
    ])"));
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::json(R"([{"symbol":"ETHUSDT","fundingIntervalHours":4,
                                                              "adjustedFundingRateCap":"0.03"}])"));
    auto rows = net::run_local(fetch_binance_funding_rates(client));
    ASSERT_TRUE(rows) << rows.error();
    // BTCUSDT has no table row and gets 8 hours, while ETHUSDT takes 4 from its row.
    const std::vector<BinanceFundingRateRow> expected = {{"BTCUSDT", 0.0001, kT, 8}, {"ETHUSDT", -0.0001, 0, 4}};
    EXPECT_EQ(*rows, expected);
    // Comparing the full target shows that no query was sent, which is how every symbol is asked
    // for at once.
    EXPECT_EQ(venue.requests("/fapi/v1/premiumIndex")[0].target, "/fapi/v1/premiumIndex");
}

TEST_F(BinanceMarketLoopback, AllSymbolFundingFailsWithTheFundingInfoRead) {
    venue.on("GET", "/fapi/v1/premiumIndex", Reply::json(R"([{"symbol":"BTCUSDT","lastFundingRate":"0.0001"}])"));
    // Here the intervals are required. The premium index answered well, yet the whole read fails
    // with the table's error, so no rows with guessed intervals come back.
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::text("down", 503));
    auto rows = net::run_local(fetch_binance_funding_rates(client));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "HTTP 503 from /fapi/v1/fundingInfo: body_snippet=down");
}

TEST_F(BinanceMarketLoopback, OpenInterestIsValuedAtTheMarkPrice) {
    struct Case {
        const char* interest;
        const char* premium;
        std::pair<double, double> expected;
    };
    // The pair is the value at the mark price, then the quantity: 10.5 * 2000 = 21000. Without a
    // mark price the value is 0 but the quantity stays. Open interest sent as a number instead of
    // text reads as 0, which makes both parts 0.
    const std::vector<Case> cases = {
        {R"({"openInterest":"10.5"})", R"({"markPrice":"2000"})", {21000.0, 10.5}},
        {R"({"openInterest":"10.5"})", R"({"symbol":"BTCUSDT"})", {0.0, 10.5}},
        {R"({"openInterest":10.5})", R"({"markPrice":"2000"})", {0.0, 0.0}},
    };
    for (const auto& c : cases) {
        // Registering a path again must take the place of its previous reply, or later cases would
        // still see the numbers of the first.
        venue.on("GET", "/fapi/v1/openInterest", Reply::json(c.interest));
        venue.on("GET", "/fapi/v1/premiumIndex", Reply::json(c.premium));
        auto oi = net::run_local(fetch_binance_open_interest(client, "BTCUSDT"));
        ASSERT_TRUE(oi) << oi.error();
        EXPECT_EQ(*oi, c.expected) << c.interest << " " << c.premium;
    }
    // The list holds the requests of all cases in order of arrival, so the first two belong to the
    // first case and show open interest being read before the mark price. The size check guards
    // the indexing.
    auto reqs = venue.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/fapi/v1/openInterest");
    EXPECT_EQ(reqs[0].query, "symbol=BTCUSDT");
    EXPECT_EQ(reqs[1].path, "/fapi/v1/premiumIndex");
}

// ---- Funding history ----

TEST(BinanceFundingHistory, ParserDropsUnusableTimes) {
    // The earliest accepted time is 1500000000000 itself; one millisecond less is dropped. Times
    // may be numbers or plain digit text, but a fraction or a missing time drops the row. A rate
    // sent as a number only reads as 0 and keeps its row, and two rows with the same time both
    // stay.
    const auto rows = parse_binance_funding_history(Json::parse(R"([
        {"fundingTime":1499999999999,"fundingRate":"0.1"},
        {"fundingTime":1500000000000,"fundingRate":"0.0001"},
        {"fundingTime":"1700000000000","fundingRate":"-0.0002"},
        {"fundingTime":"1700000000000.5","fundingRate":"0.3"},
        {"fundingRate":"0.4"},
        {"fundingTime":1700000000000,"fundingRate":0.0005}
    ])"));
    const std::vector<FundingSettlement> expected = {{1'500'000'000'000, 0.0001}, {kT, -0.0002}, {kT, 0.0}};
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(parse_binance_funding_history(Json::parse(R"({"code":0})")).empty());
}

TEST_F(BinanceMarketLoopback, PerSymbolHistoryComesNewestFirst) {
    // The venue answers oldest first, eight hours (28'800'000 ms) apart, and the result must come
    // back in the opposite order.
    venue.on("GET", "/fapi/v1/fundingRate", Reply::json(R"([
        {"symbol":"BTCUSDT","fundingTime":1700000000000,"fundingRate":"0.0001"},
        {"symbol":"BTCUSDT","fundingTime":1700028800000,"fundingRate":"0.0002"},
        {"symbol":"BTCUSDT","fundingTime":1700057600000,"fundingRate":"0.0003"}
    ])"));
    auto rows = net::run_local(fetch_binance_funding_history(client, "BTCUSDT", 20));
    ASSERT_TRUE(rows) << rows.error();
    const std::vector<FundingSettlement> expected = {
        {kT + 57'600'000, 0.0003}, {kT + 28'800'000, 0.0002}, {kT, 0.0001}};
    EXPECT_EQ(*rows, expected);
    EXPECT_EQ(venue.requests("/fapi/v1/fundingRate")[0].query, "symbol=BTCUSDT&limit=20");
}

TEST_F(BinanceMarketLoopback, AllSymbolHistorySortsByTimeThenSymbol) {
    // Across symbols the order is oldest first, the reverse of the per-symbol read. SOLUSDT leads
    // by time, then BTCUSDT comes before ETHUSDT because their times are equal. Rows with a
    // missing or empty symbol are dropped.
    venue.on("GET", "/fapi/v1/fundingRate", Reply::json(R"([
        {"symbol":"ETHUSDT","fundingTime":1700028800000,"fundingRate":"0.0001"},
        {"symbol":"BTCUSDT","fundingTime":1700028800000,"fundingRate":"0.0002"},
        {"fundingTime":1700000000000,"fundingRate":"0.0009"},
        {"symbol":"","fundingTime":1700000000000,"fundingRate":"0.0009"},
        {"symbol":"SOLUSDT","fundingTime":1700000000000,"fundingRate":"0.0003"}
    ])"));
    // The pairs go into the query as given and in the given order, which the last check relies on.
    auto rows = net::run_local(fetch_binance_funding_history_all(
        client, {{"limit", "1000"}, {"startTime", "1699990000000"}, {"endTime", "1700090000000"}}));
    ASSERT_TRUE(rows) << rows.error();
    const std::vector<BinanceFundingRecord> expected = {
        {"SOLUSDT", kT, 0.0003}, {"BTCUSDT", kT + 28'800'000, 0.0002}, {"ETHUSDT", kT + 28'800'000, 0.0001}};
    EXPECT_EQ(*rows, expected);
    EXPECT_EQ(venue.requests("/fapi/v1/fundingRate")[0].query,
              "limit=1000&startTime=1699990000000&endTime=1700090000000");
}

TEST(BinanceHistoryRange, LimitIsKeptBetweenOneAndAThousandAndUnsetBoundsAreLeftOut) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::uint64_t start, end;
        std::uint32_t limit;
        Pairs pairs;
    };
    // A bound of 0 means unset and is left out. The limit is clamped, so 0 becomes 1 and 5000
    // becomes 1000. The pairs come in a fixed order: limit, startTime, endTime.
    const std::vector<Case> cases = {
        {0, 0, 1000, {{"limit", "1000"}}},
        {0, 0, 0, {{"limit", "1"}}},
        {0, 0, 5000, {{"limit", "1000"}}},
        {5, 0, 10, {{"limit", "10"}, {"startTime", "5"}}},
        {0, 9, 10, {{"limit", "10"}, {"endTime", "9"}}},
        {5, 9, 1000, {{"limit", "1000"}, {"startTime", "5"}, {"endTime", "9"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(binance_funding_range_query(c.start, c.end, c.limit), c.pairs)
            << c.start << " " << c.end << " " << c.limit;
}

TEST_F(BinanceMarketLoopback, TheRangeReadSendsItsPairsToTheAllSymbolPath) {
    venue.on("GET", "/fapi/v1/fundingRate", Reply::json(R"([{"symbol":"BTCUSDT","fundingTime":1700000000000,
        "fundingRate":"0.0001"}])"));
    auto rows = net::run_local(fetch_binance_funding_history_range_all(client, 0, 0, 1000));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<BinanceFundingRecord>{{"BTCUSDT", kT, 0.0001}}));
    // With both bounds set they are sent unchanged, even for a range of a single millisecond.
    rows = net::run_local(fetch_binance_funding_history_range_all(client, kT, kT + 1, 1000));
    ASSERT_TRUE(rows) << rows.error();
    const auto asked = venue.requests("/fapi/v1/fundingRate");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].query, "limit=1000");
    EXPECT_EQ(asked[1].query, "limit=1000&startTime=1700000000000&endTime=1700000000001");
}

TEST_F(BinanceMarketLoopback, HistoryErrorsNameTheRequest) {
    // Six characters plus 4994 make a page of 5000, well beyond the 1000 that the error text
    // keeps.
    const std::string html = "<html>" + std::string(4994, 'h');
    // The five reads below use up these replies in order, so adding or moving a read changes which
    // answer the others get.
    venue.on_sequence("GET", "/fapi/v1/fundingRate",
                      {Reply::json(R"({"code":0,"msg":"odd"})"), Reply::text(html, 418), Reply::text("{broken"),
                       Reply::json(R"({"code":-1121})"), Reply::json(R"({"note":"no code"})")});

    // An object with a code is a refusal even when that code is 0. The parser alone would turn
    // such an object into an empty list, so the fetch has to check for it first.
    auto code_zero = net::run_local(fetch_binance_funding_history(client, "BTCUSDT", 5));
    ASSERT_FALSE(code_zero);
    EXPECT_EQ(code_zero.error(), "Binance API error from /fapi/v1/fundingRate (symbol=BTCUSDT): code=0 msg=odd");

    auto teapot = net::run_local(fetch_binance_funding_history(client, "BTCUSDT", 5));
    ASSERT_FALSE(teapot);
    EXPECT_EQ(teapot.error(),
              "HTTP 418 from /fapi/v1/fundingRate (symbol=BTCUSDT): body_snippet=" + html.substr(0, 1000));

    auto broken = net::run_local(fetch_binance_funding_history_all(client, {{"limit", "1000"}}));
    ASSERT_FALSE(broken);
    // Only the start is compared, because what follows is the detail of the decoding failure.
    EXPECT_TRUE(broken.error().starts_with(
        R"(JSON decode failed for /fapi/v1/fundingRate (all-symbol query=[("limit", "1000")]): )"))
        << broken.error();

    auto refused = net::run_local(fetch_binance_funding_history_all(client, {{"limit", "1000"}}));
    ASSERT_FALSE(refused);
    // A refusal without a message still names its code and leaves the text after msg= empty.
    EXPECT_EQ(refused.error(),
              R"(Binance API error from /fapi/v1/fundingRate (all-symbol query=[("limit", "1000")]): code=-1121 msg=)");

    // An object without a code is not a refusal, so the read succeeds with no rows.
    auto object = net::run_local(fetch_binance_funding_history(client, "BTCUSDT", 5));
    ASSERT_TRUE(object) << object.error();
    EXPECT_TRUE(object->empty());
}

// ---- Order rules and candles ----

std::string exchange_info(std::string_view symbol, std::string_view filters) {
    // Doubled braces are how fmt writes a literal brace. The filters are pasted in as raw JSON and
    // must be valid on their own. OTHER stands first with no filters, so a parser that took the
    // first symbol instead of matching the name would be caught.
    return fmt::format(R"({{"symbols":[{{"symbol":"OTHER","filters":[]}},{{"symbol":"{}","filters":{}}}]}})", symbol,
                       filters);
}

TEST(BinanceRules, UsdmFiltersGiveTheRules) {
    struct Case {
        const char* filters;
        MinOrderInfo expected;
    };
    // The expected values are minimum quantity, minimum notional and step. When the step is
    // missing or unreadable, the minimum quantity 0.001 is used in its place. A minQty outside
    // LOT_SIZE is ignored, a filterType that is not text is skipped, and of two MIN_NOTIONAL
    // filters the later one wins, giving 100 and not 5.
    const std::vector<Case> cases = {
        {R"([{"filterType":"LOT_SIZE","minQty":"0.001"}])", {0.001, 0.0, 0.001}},
        {R"([{"filterType":"LOT_SIZE","minQty":"0.001","stepSize":"0.01"}])", {0.001, 0.0, 0.01}},
        {R"([{"filterType":"LOT_SIZE","minQty":"0.001","stepSize":"bad"},{"filterType":"MIN_NOTIONAL"}])",
         {0.001, 0.0, 0.001}},
        {R"([{"filterType":"MIN_NOTIONAL","notional":"5"},{"filterType":"PRICE_FILTER","minQty":"9"},
             {"filterType":7},{"filterType":"MIN_NOTIONAL","notional":"100"}])",
         {0.0, 100.0, 0.0}},
    };
    for (const auto& c : cases) {
        auto info = parse_binance_min_order_info(exchange_info("BTCUSDT", c.filters), "BTCUSDT");
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(*info, c.expected) << c.filters;
    }
    auto missing = parse_binance_min_order_info(exchange_info("BTCUSDT", "[]"), "ETHUSDT");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Binance exchangeInfo: no data for ETHUSDT");
    auto no_filters = parse_binance_min_order_info(R"({"symbols":[{"symbol":"BTCUSDT"}]})", "BTCUSDT");
    ASSERT_FALSE(no_filters);
    EXPECT_EQ(no_filters.error(), "no filters for BTCUSDT");
    // This parser does not read the code of a refusal; an answer without a symbols list is
    // reported as having no data for the symbol.
    auto refusal = parse_binance_min_order_info(R"({"code":-1000,"msg":"x"})", "BTCUSDT");
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error(), "Binance exchangeInfo: no data for BTCUSDT");
}

TEST(BinanceRules, SpotNotionalFiltersAndNoStepFallback) {
    struct Case {
        const char* filters;
        MinOrderInfo expected;
    };
    // NOTIONAL beats MIN_NOTIONAL whichever comes first, so both orders give 5; MIN_NOTIONAL
    // counts only when alone. Unlike the futures rules, a missing step stays 0.0 and does not take
    // the minimum quantity. An entry without a filterType is ignored.
    const std::vector<Case> cases = {
        {R"([{"filterType":"NOTIONAL","minNotional":"5"},{"filterType":"MIN_NOTIONAL","minNotional":"10"}])",
         {0.0, 5.0, 0.0}},
        {R"([{"filterType":"MIN_NOTIONAL","minNotional":"10"},{"filterType":"NOTIONAL","minNotional":"5"}])",
         {0.0, 5.0, 0.0}},
        {R"([{"filterType":"MIN_NOTIONAL","minNotional":"10"}])", {0.0, 10.0, 0.0}},
        {R"([{"filterType":"LOT_SIZE","minQty":"0.0001"},{"minNotional":"3"}])", {0.0001, 0.0, 0.0}},
        {R"([{"filterType":"LOT_SIZE","minQty":"0.0001","stepSize":"0.0001"}])", {0.0001, 0.0, 0.0001}},
    };
    for (const auto& c : cases) {
        auto info = parse_binance_spot_min_order_info(Json::parse(exchange_info("BTCJPY", c.filters)), "BTCJPY");
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(*info, c.expected) << c.filters;
    }
    auto missing = parse_binance_spot_min_order_info(Json::parse(R"({"code":-1121,"msg":"Invalid symbol."})"), "X");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Binance Spot: symbol X not found in exchangeInfo");
    // Filters sent as an object instead of an array count as no filters at all.
    auto no_filters =
        parse_binance_spot_min_order_info(Json::parse(R"({"symbols":[{"symbol":"X","filters":{}}]})"), "X");
    ASSERT_FALSE(no_filters);
    EXPECT_EQ(no_filters.error(), "Binance Spot: no filters for X");
}

TEST(BinanceCandles, RowsKeepTheirOrderAndReadMissingEntriesAsZero) {
    // Each row gives its first entry, the open time, and its fifth, the close. Short and even
    // empty rows are kept with zeroes, so six entries give five rows: only the object is dropped.
    // The types are strict: a time sent as text reads as 0, and so does a close sent as a number.
    const auto rows = parse_binance_klines(Json::parse(R"([
        [1700000000000,"1.0","2.0","0.5","1.5","100",1700000059999,"150",10,"50","75","0"],
        [1700000060000,"1.5","2.0","0.5"],
        [],
        {"openTime":1},
        ["1700000120000","1","1","1","2.5"],
        [1700000180000,"1","1","1",2.5]
    ])"));
    const std::vector<std::pair<std::uint64_t, double>> expected = {
        {kT, 1.5}, {kT + 60'000, 0.0}, {0, 0.0}, {0, 2.5}, {kT + 180'000, 0.0}};
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(parse_binance_klines(Json::parse(R"({"code":-1121,"msg":"Invalid symbol."})")).empty());
}

TEST_F(BinanceMarketLoopback, RulesAndCandlesAskTheRightServices) {
    testkit::Reply weighted = Reply::json(exchange_info("BTCUSDT", R"([{"filterType":"LOT_SIZE","minQty":"0.001"}])"));
    // The header reports weight already used, and the usage record keeps what remains: the limit
    // minus 40. Spot reports 7 instead, so mixing up the two services would show in the numbers.
    weighted.headers.add("X-MBX-USED-WEIGHT-1M", "40");
    venue.on("GET", "/fapi/v1/exchangeInfo", weighted);
    testkit::Reply spot_weighted =
        Reply::json(exchange_info("BTCJPY", R"([{"filterType":"LOT_SIZE","minQty":"0.0001","stepSize":"0.0001"}])"));
    spot_weighted.headers.add("X-MBX-USED-WEIGHT-1M", "7");
    venue.on("GET", "/api/v3/exchangeInfo", spot_weighted);
    venue.on("GET", "/fapi/v1/klines", Reply::json(R"([[1700000000000,"1","1","1","3.5"]])"));
    venue.on("GET", "/api/v3/klines", Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400));

    auto usdm = net::run_local(fetch_binance_min_order_info(client, "BTCUSDT"));
    ASSERT_TRUE(usdm) << usdm.error();
    EXPECT_EQ(*usdm, (MinOrderInfo{0.001, 0.0, 0.001}));
    // Futures rules are read from the full listing with no query, while the spot read further down
    // names its symbol.
    EXPECT_EQ(venue.requests("/fapi/v1/exchangeInfo")[0].target, "/fapi/v1/exchangeInfo");
    EXPECT_EQ(binance_test::binance_usage("weight (futures)")->remaining, kBinanceFuturesWeightLimit - 40);

    auto spot_rules = net::run_local(fetch_binance_spot_min_order_info(client, "BTCJPY"));
    ASSERT_TRUE(spot_rules) << spot_rules.error();
    EXPECT_EQ(*spot_rules, (MinOrderInfo{0.0001, 0.0, 0.0001}));
    EXPECT_EQ(venue.requests("/api/v3/exchangeInfo")[0].query, "symbol=BTCJPY");
    // Spot usage is kept under its own name with its own limit, apart from the futures figure
    // checked above.
    EXPECT_EQ(binance_test::binance_usage("weight (spot)")->remaining, kBinanceSpotWeightLimit - 7);

    auto candles = net::run_local(fetch_binance_klines(client, "BTCUSDT", "1m", 5));
    ASSERT_TRUE(candles) << candles.error();
    EXPECT_EQ(*candles, (std::vector<std::pair<std::uint64_t, double>>{{kT, 3.5}}));
    EXPECT_EQ(venue.requests("/fapi/v1/klines")[0].query, "symbol=BTCUSDT&interval=1m&limit=5");

    // Status 400 does not make this read fail, so a caller cannot tell a refused symbol from one
    // without candles.
    auto spot_candles = net::run_local(fetch_binance_spot_klines(client, "BTCJPY", "1h", 2));
    ASSERT_TRUE(spot_candles) << spot_candles.error();
    EXPECT_TRUE(spot_candles->empty());  // an error answer is no candle and no error
    EXPECT_EQ(venue.requests("/api/v3/klines")[0].query, "symbol=BTCJPY&interval=1h&limit=2");
}

// ---- Premium-index candles ----

// The premium route and the theoretical rates' range walk read these candles with one reader: the
// open time as a non-negative integer (0 otherwise, beyond int64 the largest int64), the close text
// as a number (0 when it does not read), short rows skipped, and the order kept as sent.
TEST(BinancePremiumKlines, OneReaderKeepsTheOrderAndReadsOddMembersAsZero) {
    // Nine entries give seven rows. The largest unsigned 64-bit value does not fit a signed one
    // and is held at the int64 maximum. The row with four entries is skipped here, whereas the
    // ordinary candle parser keeps such a row with a close of 0. The first two rows arrive out of
    // time order and must stay that way.
    const Json answer = Json::parse(R"([
        [1700000060000,"0","0","0","0.0002"],
        [1700000000000,"0","0","0","-0.0001"],
        [-5,"0","0","0","0.1"],
        ["1700000120000","0","0","0","0.3"],
        [18446744073709551615,"0","0","0","0.4"],
        [1700000180000,"0","0","0","x"],
        [1700000240000,"0","0","0",0.5],
        [1700000300000,"0","0","0"],
        "not a row"
    ])");
    const PremiumIndexSeries expected = {
        {1700000060000, 0.0002},
        {1700000000000, -0.0001},
        {0, 0.1},
        {0, 0.3},
        {std::numeric_limits<std::int64_t>::max(), 0.4},
        {1700000180000, 0.0},
        {1700000240000, 0.0},
    };
    EXPECT_EQ(read_binance_premium_klines(answer), expected);
    // A refusal reads as an empty series, so this reader alone does not reveal that the request
    // was refused.
    EXPECT_TRUE(read_binance_premium_klines(Json::parse(R"({"code":-1121,"msg":"Invalid symbol."})")).empty());
}

}  // namespace
