/*
 * Checks fetch_funding_history venue by venue: which request it sends for a symbol, product and
 * count, and how the reply becomes a list of FundingSettlement or an error text. A test scripts
 * the venue's reply, runs the fetch and compares both the result and the recorded request. Times
 * are measured back from the fixed kNow, so expected cursors and ranges are exact numbers. The
 * venues differ on purpose in ordering, in which time formats they accept and in whether the count
 * trims the reply, so a rule seen in one test must not be carried over to another venue.
 */
#include "engine/arms/funding_history.hpp"

#include "market_query_test_support.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using market_query_test::json_reply;
using market_query_test::kNow;
using market_query_test::MarketQueryTest;
using nlohmann::json;
using tolvek::ExchangeType;
using tolvek::FundingSettlement;

// Both are in milliseconds and unsigned. Where a signed index or difference is involved, the tests
// cast them to std::int64_t.
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kEight = 8 * kHour;

using FundingHistoryTest = MarketQueryTest;

// Returns the decoded value of the first parameter with this key. A missing key gives a marker
// text instead of an empty string, so a failed comparison tells an absent parameter from an empty
// one.
std::string query_value(const testkit::RecordedRequest& request, std::string_view key) {
    for (const auto& [k, v] : tolvek::net::parse_query(request.query))
        if (k == key) return v;
    return "<absent>";
}

// The count catches both gaps and overlaps: a venue in no row gives 0, and one listed in two rows,
// or twice in one row, gives 2. A newly added exchange type must therefore get a row here, even if
// its task has nothing to ask.
TEST_F(FundingHistoryTest, EveryVenueHasExactlyOneRowWithATask) {
    for (ExchangeType venue : tolvek::all_exchange_types) {
        int rows = 0;
        for (const auto& row : tolvek::funding_history_arms())
            for (ExchangeType served : row.venues)
                if (served == venue) {
                    ++rows;
                    EXPECT_NE(row.task, nullptr) << venue.as_str();
                }
        EXPECT_EQ(rows, 1) << venue.as_str();
    }
}

TEST_F(FundingHistoryTest, MarketsWithoutFundingGiveAnEmptyListWithoutARequest) {
    // For some venues the product decides and for others the venue alone does: BinanceSpot and
    // Bitbank give nothing even when asked for USDT-FUTURES, while Hyperliquid and BinancePm are
    // asked here for SPOT.
    const std::vector<std::pair<ExchangeType, std::string>> cases = {
        {ExchangeType::BinanceSpot, "USDT-FUTURES"}, {ExchangeType::BitoPro, "SPOT"},
        {ExchangeType::Bitbank, "USDT-FUTURES"},     {ExchangeType::BinanceJapan, "SPOT"},
        {ExchangeType::Hyperliquid, "SPOT"},         {ExchangeType::BinancePm, "SPOT"}};
    for (const auto& [exchange, product] : cases) {
        auto result = run(tolvek::fetch_funding_history(client, exchange, "BTCUSDT", product, 20));
        ASSERT_TRUE(result) << exchange.as_str() << ": " << result.error();
        EXPECT_TRUE(result->empty()) << exchange.as_str();
    }
    // Has to come before the BinancePm call below, which does send a request.
    EXPECT_TRUE(venue.requests().empty());

    venue.on("GET", "/fapi/v1/fundingRate",
             json_reply(json::array({{{"fundingTime", 1'700'000'000'000}, {"fundingRate", "0.0001"}}})));
    // The product is matched with case for this venue: "SPOT" above gave an empty list, but "spot"
    // goes through to the funding endpoint and yields the scripted settlement.
    auto pm = run(tolvek::fetch_funding_history(client, ExchangeType::BinancePm, "BTCUSDT", "spot", 20));
    ASSERT_TRUE(pm) << pm.error();
    EXPECT_EQ(pm->size(), 1u);
}

TEST_F(FundingHistoryTest, OkxPagesByHundredWithTheLastSettlementAsCursor) {
    // Each page answers `limit` entries, eight hours apart, older than its cursor.
    venue.on("GET", "/api/v5/public/funding-rate-history", [](const testkit::RecordedRequest& request) {
        // With no `limit` in the query the page would be empty, and with no `after` it starts at
        // kNow, which is how the first page is served.
        int limit = 0;
        std::uint64_t before = static_cast<std::uint64_t>(kNow);
        for (const auto& [k, v] : tolvek::net::parse_query(request.query)) {
            if (k == "limit") limit = std::stoi(v);
            if (k == "after") before = std::stoull(v);
        }
        json data = json::array();
        // Starting at 1 keeps the cursor itself out of the page, so consecutive pages neither
        // overlap nor leave a gap.
        for (int i = 1; i <= limit; ++i)
            data.push_back({{"fundingTime", std::to_string(before - static_cast<std::uint64_t>(i) * kEight)},
                            {"fundingRate", "0.0001"}});
        return json_reply({{"code", "0"}, {"data", data}});
    });
    // 250 settlements take pages of 100, 100 and 50. The first page ends at kNow minus 100
    // periods, which becomes the next `after`; the second ends at minus 200, and the last one at
    // minus 250.
    auto result = run(tolvek::fetch_funding_history(client, ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES", 250));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 250u);
    EXPECT_EQ(result->front().settlement_ms, static_cast<std::uint64_t>(kNow) - kEight);
    EXPECT_EQ(result->back().settlement_ms, static_cast<std::uint64_t>(kNow) - 250 * kEight);

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The whole query is compared, which also shows that the first page is sent without a cursor.
    EXPECT_EQ(requests[0].query, "instId=BTC-USDT-SWAP&limit=100");
    EXPECT_EQ(query_value(requests[1], "limit"), "100");
    EXPECT_EQ(query_value(requests[1], "after"), std::to_string(kNow - 100 * kEight));
    EXPECT_EQ(query_value(requests[2], "limit"), "50");
    EXPECT_EQ(query_value(requests[2], "after"), std::to_string(kNow - 200 * kEight));
}

TEST_F(FundingHistoryTest, OkxShortPageEndsAndAnErrorOnALaterPageFailsTheWhole) {
    // A full page of 100 with 150 wanted forces a second request, so the error arrives after some
    // settlements were already read. They are not returned: the caller gets the error alone.
    json page = json::array();
    for (int i = 1; i <= 100; ++i)
        page.push_back({{"fundingTime", std::to_string(kNow - i * static_cast<std::int64_t>(kEight))}});
    venue.on_sequence("GET", "/api/v5/public/funding-rate-history",
                      {json_reply({{"code", "0"}, {"data", page}}), json_reply({{"code", 0}, {"msg", "busy"}})});
    auto failed = run(tolvek::fetch_funding_history(client, ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES", 150));
    ASSERT_FALSE(failed);
    // The second reply holds the code as the number 0, not the text "0". It is refused as an
    // error, and since it is not text the message shows it as empty.
    EXPECT_EQ(failed.error(), "OKX FR history error: code= msg=busy");

    // Drops the requests of the failed read, so that the count below covers the short page only.
    venue.clear_requests();
    venue.on("GET", "/api/v5/public/funding-rate-history",
             json_reply({{"code", "0"}, {"data", json::array({{{"fundingRate", "0.1"}}})}}));
    auto short_page =
        run(tolvek::fetch_funding_history(client, ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES", 150));
    ASSERT_TRUE(short_page) << short_page.error();
    // One entry is fewer than the 100 asked for, so paging stops there. A missing fundingTime does
    // not drop the entry but leaves its time at 0.
    EXPECT_EQ(*short_page, (std::vector<FundingSettlement>{{0, 0.1}}));  // kept with time 0
    EXPECT_EQ(venue.requests().size(), 1u);
}

TEST_F(FundingHistoryTest, KucoinAsksEightHoursPerSettlementAndReturnsTheWholeReply) {
    // The 25 entries are listed oldest first, so the newest-first result checked below can only
    // come from reordering.
    json data = json::array();
    for (int i = 0; i < 25; ++i)
        data.push_back(
            {{"timepoint", 1'699'000'000'000 + i * static_cast<std::int64_t>(kEight)}, {"fundingRate", 0.0001}});
    venue.on("GET", "/api/v1/contract/funding-rates", json_reply({{"code", "200000"}, {"data", data}}));
    auto result = run(tolvek::fetch_funding_history(client, ExchangeType::KucoinPerp, "XBTUSDTM", "USDT-FUTURES", 20));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 25u);
    EXPECT_GT(result->front().settlement_ms, result->back().settlement_ms);
    // Twenty settlements of 28'800'000 ms each make the range of 576'000'000 ms. The count only
    // sets this range and does not trim the reply, which is why 25 entries come back.
    EXPECT_EQ(only_request().query,
              "symbol=XBTUSDTM&from=" + std::to_string(kNow - 576'000'000) + "&to=" + std::to_string(kNow));
}

TEST_F(FundingHistoryTest, HyperliquidAsksCountPlusOneHoursAndKeepsTheNewestCount) {
    json reply = json::array();
    for (int i = 0; i < 25; ++i)  // oldest first, as the venue lists them
        reply.push_back({{"coin", "BTC"},
                         {"time", kNow - (25 - i) * static_cast<std::int64_t>(kHour)},
                         {"fundingRate", std::to_string(i)}});
    venue.on("POST", "/info", json_reply(reply));
    auto result = run(tolvek::fetch_funding_history(client, ExchangeType::Hyperliquid, "BTC", "USDT-FUTURES", 20));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 20u);
    // The newest 20 of the 25 entries are i = 24 down to 5, so the list runs from one hour back
    // with rate 24 to twenty hours back with rate 5.
    EXPECT_EQ(result->front(), (FundingSettlement{static_cast<std::uint64_t>(kNow) - kHour, 24.0}));
    EXPECT_EQ(result->back(), (FundingSettlement{static_cast<std::uint64_t>(kNow) - 20 * kHour, 5.0}));
    // The range starts 21 hours back, one hour more than the 20 settlements wanted.
    EXPECT_EQ(json::parse(only_request().body), (json{{"type", "fundingHistory"},
                                                      {"coin", "BTC"},
                                                      {"startTime", kNow - 21 * static_cast<std::int64_t>(kHour)},
                                                      {"endTime", kNow}}));

    venue.on("POST", "/info", json_reply({{"error", "x"}}));
    auto object = run(tolvek::fetch_funding_history(client, ExchangeType::Hyperliquid, "BTC", "USDT-FUTURES", 20));
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error(), "fundingHistory: expected array");
}

// The body is 1500 characters in 3000 bytes, and the error must keep the first 1000 characters,
// which are 2000 bytes. A cut at 1000 bytes would leave only 500 of them, and with an odd byte
// limit it would split a character.
TEST_F(FundingHistoryTest, BybitStatusErrorKeepsAThousandCharactersNotBytes) {
    std::string body;
    for (int i = 0; i < 1500; ++i) body += "\xC3\xA9";  // U+00E9, two bytes each
    venue.on("GET", "/v5/market/funding/history", testkit::Reply::text(body, 503));
    auto result = run(tolvek::fetch_funding_history(client, ExchangeType::Bybit, "BTCUSDT", "USDT-FUTURES", 20));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "HTTP 503 from /v5/market/funding/history (symbol=BTCUSDT): body_snippet=" + body.substr(0, 2000));
    EXPECT_EQ(only_request().query, "category=linear&symbol=BTCUSDT&limit=20");
}

TEST_F(FundingHistoryTest, BybitKeepsSettlementsFromJuly2017NewestFirst) {
    // The first two times lie one millisecond apart on either side of the cutoff: 1499999999999 is
    // dropped and 1500000000000 is kept, so the bound is inclusive. The venue lists them oldest
    // first and the result is turned round.
    venue.on(
        "GET", "/v5/market/funding/history",
        json_reply({{"retCode", 0},
                    {"result",
                     {{"list", json::array({{{"fundingRateTimestamp", "1499999999999"}, {"fundingRate", "0.1"}},
                                            {{"fundingRateTimestamp", "1500000000000"}, {"fundingRate", "0.2"}},
                                            {{"fundingRateTimestamp", "1600000000000"}, {"fundingRate", "0.3"}}})}}}}));
    auto result = run(tolvek::fetch_funding_history(client, ExchangeType::Bybit, "BTCUSDT", "USDT-FUTURES", 20));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (std::vector<FundingSettlement>{{1'600'000'000'000, 0.3}, {1'500'000'000'000, 0.2}}));

    // A reply without retCode counts as a failure and is reported as -1, so an empty result object
    // cannot pass for a market with no settlements.
    venue.on("GET", "/v5/market/funding/history", json_reply({{"result", json::object()}}));
    auto no_code = run(tolvek::fetch_funding_history(client, ExchangeType::Bybit, "BTCUSDT", "USDT-FUTURES", 20));
    ASSERT_FALSE(no_code);
    EXPECT_EQ(no_code.error(), "Bybit API error from /v5/market/funding/history (symbol=BTCUSDT): retCode=-1 retMsg=");
}

TEST_F(FundingHistoryTest, BingxKeepsTheReplyOrderAndDropsTextTimes) {
    venue.on("GET", "/openApi/swap/v2/quote/fundingRate",
             json_reply({{"code", 0},
                         {"data", json::array({{{"fundingTime", 1'600'000'000'000}, {"fundingRate", "0.1"}},
                                               {{"fundingTime", "1700000000000"}, {"fundingRate", "0.2"}},
                                               {{"fundingRate", "0.3"}},
                                               {{"fundingTime", 1'650'000'000'000}, {"fundingRate", "0.4"}}})}}));
    auto result = run(tolvek::fetch_funding_history(client, ExchangeType::BingX, "BTCUSDT", "USDT-FUTURES", 20));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (std::vector<FundingSettlement>{{1'600'000'000'000, 0.1}, {1'650'000'000'000, 0.4}}));
    // The symbol is sent with a dash between base and quote, BTCUSDT becoming BTC-USDT.
    EXPECT_EQ(only_request().query, "symbol=BTC-USDT&limit=20");
}

TEST_F(FundingHistoryTest, GrvtBitgetAndCoinwReadings) {
    venue.on(
        "POST", "/full/v1/funding",
        json_reply({{"result", json::array({{{"funding_rate", "0.01"}, {"funding_time", "1767225600000000000"}},
                                            {{"funding_rate", "0.02"}, {"funding_time", "1767254400000000000"}}})}}));
    auto grvt = run(tolvek::fetch_funding_history(client, ExchangeType::Grvt, "BTC_USDT_Perp", "USDT-FUTURES", 20));
    ASSERT_TRUE(grvt) << grvt.error();
    ASSERT_EQ(grvt->size(), 2u);
    // GRVT gives times as text in nanoseconds: 1767254400000000000 divided by a million is
    // 1767254400000 ms. It stood second in the reply and comes first here, as the newest.
    EXPECT_EQ((*grvt)[0].settlement_ms, 1'767'254'400'000u);
    // GRVT's rate is a percentage, so "0.01" becomes the fraction 0.0001.
    EXPECT_DOUBLE_EQ((*grvt)[1].rate, 0.0001);
    EXPECT_EQ(json::parse(venue.requests().back().body)["limit"], 20);

    venue.on("GET", "/api/v2/mix/market/history-fund-rate",
             json_reply({{"code", "00000"},
                         {"data", json::array({{{"fundingTime", "1600000000000"}, {"fundingRate", "0.1"}},
                                               {{"fundingTime", "1700000000000"}, {"fundingRate", "0.2"}}})}}));
    auto bitget = run(tolvek::fetch_funding_history(client, ExchangeType::Bitget, "BTCUSDT", "COIN-FUTURES", 20));
    ASSERT_TRUE(bitget) << bitget.error();
    EXPECT_EQ(bitget->front().settlement_ms, 1'700'000'000'000u);
    // The call asked for COIN-FUTURES, but this read sends USDT-FUTURES.
    EXPECT_EQ(query_value(venue.requests().back(), "productType"), "USDT-FUTURES");

    venue.clear_requests();
    // A count of 0 is answered with an empty list before anything is sent. The record was cleared
    // just above so that this can be seen.
    auto none = run(tolvek::fetch_funding_history(client, ExchangeType::CoinW, "BTCUSDT", "USDT-FUTURES", 0));
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(venue.requests().empty());
    // `data` is a single object here and not a list, so one settlement is the most this reply can
    // give, whatever count was asked for.
    venue.on("GET", "/v1/perpum/fundingRate",
             json_reply({{"code", 0}, {"data", {{"value", "0.0001"}, {"ts", 1'700'000'000'000}}}}));
    auto one = run(tolvek::fetch_funding_history(client, ExchangeType::CoinW, "BTCUSDT", "USDT-FUTURES", 20));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, (std::vector<FundingSettlement>{{1'700'000'000'000, 0.0001}}));
}

TEST_F(FundingHistoryTest, BitgetUtaReadsTheNestedOrTheFlatList) {
    // Here the text time is the one that counts and the numeric one is dropped, the reverse of the
    // BingX rule above.
    const json entries = json::array({{{"fundingRateTimestamp", "1600000000000"}, {"fundingRate", "0.1"}},
                                      {{"fundingRateTimestamp", 1'700'000'000'000}, {"fundingRate", "0.2"}}});
    // The same entries are served once under data.resultList and once as data itself, and both
    // must read alike.
    for (const json& data : {json{{"resultList", entries}}, entries}) {
        venue.on("GET", "/api/v3/market/history-fund-rate", json_reply({{"data", data}}));
        auto result = run(tolvek::fetch_funding_history(client, ExchangeType::BitgetUta, "BTCUSDT", "USDC-FUTURES", 5));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, (std::vector<FundingSettlement>{{1'600'000'000'000, 0.1}}));
    }
    EXPECT_EQ(venue.requests().back().query, "symbol=BTCUSDT&category=USDC-FUTURES&limit=5&cursor=1");
}

}  // namespace
