#include "bitget/market.hpp"

#include "bitget_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitget_test::BitgetVenueTest;
using bitget_test::envelope;
using nlohmann::json;
using testkit::Reply;
using tolvek::BitgetFundingTicker;
using tolvek::FundingSettlement;

const std::string kFunding = envelope(json::parse(R"([
    {"symbol":"BTCUSDT","fundingRate":"0.0001","nextUpdate":"1700006400000","fundingRateInterval":"4",
     "minFundingRate":"-0.003","maxFundingRate":"0.003"},
    {"symbol":"ETHUSDT","fundingRate":"-0.0002","fundingRateInterval":"eight"},
    {"symbol":"NEWUSDT","fundingRate":"0","nextUpdate":1700006400000},
    7
])"));

const std::string kTickers = envelope(json::parse(R"([
    {"symbol":"BTCUSDT","bidPr":"64999.5","askPr":"65000.5"},
    {"symbol":"ETHUSDT","bidPr":"3000","askPr":"3001"},
    {"symbol":"ETHUSDT","bidPr":"3002","askPr":"3003"}
])"));

TEST(BitgetFundingLists, RowsKeepTheirOrderAndTheDefaults) {
    auto rows = tolvek::parse_bitget_current_funding(kFunding);
    ASSERT_TRUE(rows) << rows.error();
    const std::vector<BitgetFundingTicker> expected = {
        {"BTCUSDT", 0.0001, 1700006400000, 4, 0, 0, -0.003, 0.003},
        {"ETHUSDT", -0.0002, 0, 8, 0, 0, 0, 0},
        {"NEWUSDT", 0, 0, 8, 0, 0, 0, 0},  // a zero rate is kept; a numeric nextUpdate reads 0
        {"", 0, 0, 8, 0, 0, 0, 0},         // an element that is no object reads as one without members
    };
    EXPECT_EQ(*rows, expected);

    auto prices = tolvek::parse_bitget_ticker_prices(kTickers);
    ASSERT_TRUE(prices);
    EXPECT_EQ(prices->at("ETHUSDT"), (tolvek::BitgetBidAsk{3002, 3003}));  // the later entry wins
    tolvek::join_bitget_ticker_prices(*rows, *prices);
    EXPECT_EQ((*rows)[0].bid, 64999.5);
    EXPECT_EQ((*rows)[0].ask, 65000.5);
    EXPECT_EQ((*rows)[2].bid, 0);  // no ticker: no prices, still a row

    // A refusal has no data array: no rows, no error. A body that is not JSON is an error.
    auto refused = tolvek::parse_bitget_current_funding(R"({"code":"40034","msg":"param error"})");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty());
    auto broken = tolvek::parse_bitget_current_funding("<html>");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("error decoding response body: ")) << broken.error();
}

TEST(BitgetFundingHistory, SortedAscendingAndStableForEqualTimes) {
    const json answer = json::parse(envelope(json::parse(R"([
        {"symbol":"BTCUSDT","fundingRate":"0.0003","fundingTime":"1700028800000"},
        {"symbol":"BTCUSDT","fundingRate":"0.0002","fundingTime":"1700000000000"},
        {"symbol":"BTCUSDT","fundingRate":"0.0001","fundingTime":"1700028800000"},
        {"symbol":"BTCUSDT","fundingRate":"x"}
    ])")));
    const std::vector<FundingSettlement> expected = {
        {0, 0}, {1700000000000, 0.0002}, {1700028800000, 0.0003}, {1700028800000, 0.0001}};
    EXPECT_EQ(tolvek::parse_bitget_funding_history(answer), expected);
    EXPECT_TRUE(tolvek::parse_bitget_funding_history(json::parse(envelope(json::array()))).empty());
}

class BitgetFundingReads : public BitgetVenueTest {};

TEST_F(BitgetFundingReads, TickersJoinBothListsAndSurviveALostTickerList) {
    venue.on("GET", "/api/v2/mix/market/current-fund-rate", Reply::json(kFunding));
    venue.on("GET", "/api/v2/mix/market/tickers", Reply::json(kTickers));
    auto rows = run(tolvek::fetch_bitget_funding_tickers(client, "USDT-FUTURES"));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[1].bid, 3002);
    EXPECT_EQ(venue.requests("/api/v2/mix/market/current-fund-rate").at(0).query, "productType=USDT-FUTURES");
    EXPECT_EQ(venue.requests("/api/v2/mix/market/tickers").at(0).query, "productType=USDT-FUTURES");
    // No credentials travel with these reads.
    for (const auto& r : venue.requests()) EXPECT_FALSE(r.headers.contains("ACCESS-KEY"));

    venue.on("GET", "/api/v2/mix/market/tickers", Reply::no_answer());
    auto without = run(tolvek::fetch_bitget_funding_tickers(bitget_test::impatient_client(), "USDT-FUTURES"));
    ASSERT_TRUE(without) << without.error();
    ASSERT_EQ(without->size(), 4u);
    for (const auto& row : *without) EXPECT_EQ(row.bid + row.ask, 0) << row.symbol;
}

TEST_F(BitgetFundingReads, TickersFailOnlyWhenTheFundingListIsLostOrNotJson) {
    venue.on("GET", "/api/v2/mix/market/current-fund-rate", Reply::text("<html/>", 502));
    venue.on("GET", "/api/v2/mix/market/tickers", Reply::json(kTickers));
    auto rows = run(tolvek::fetch_bitget_funding_tickers(client, "USDT-FUTURES"));
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().starts_with("error decoding response body: ")) << rows.error();

    // A refusal with a 4xx status and a JSON body is no error: no rows.
    venue.on("GET", "/api/v2/mix/market/current-fund-rate", Reply::json(R"({"code":"40034","msg":"x"})", 400));
    auto refused = run(tolvek::fetch_bitget_funding_tickers(client, "USDT-FUTURES"));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_TRUE(refused->empty());
}

TEST_F(BitgetFundingReads, HistoryPageSendsItsQueryAndNamesThePageInEveryFailure) {
    venue.on("GET", "/api/v2/mix/market/history-fund-rate",
             Reply::json(envelope(json::array({json{{"fundingRate", "0.0001"}, {"fundingTime", "1700000000000"}}}))));
    auto page = run(tolvek::fetch_bitget_funding_history(client, "BTCUSDT", "USDT-FUTURES", 100, 1));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, (std::vector<FundingSettlement>{{1700000000000, 0.0001}}));
    EXPECT_EQ(venue.requests().at(0).query, "symbol=BTCUSDT&productType=USDT-FUTURES&pageSize=100&pageNo=1");

    const std::string where = "/api/v2/mix/market/history-fund-rate (symbol=BTCUSDT, productType=USDT-FUTURES, page=1)";
    std::string html = "<html>" + std::string(2000, 'x');
    venue.on("GET", "/api/v2/mix/market/history-fund-rate", Reply::text(html, 429));
    auto limited = run(tolvek::fetch_bitget_funding_history(client, "BTCUSDT", "USDT-FUTURES", 100, 1));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), "HTTP 429 from " + where + ": body_snippet=" + html.substr(0, 1000));

    venue.on("GET", "/api/v2/mix/market/history-fund-rate", Reply::text("not json"));
    auto broken = run(tolvek::fetch_bitget_funding_history(client, "BTCUSDT", "USDT-FUTURES", 100, 1));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("JSON decode failed for " + where + ": ")) << broken.error();

    venue.on("GET", "/api/v2/mix/market/history-fund-rate", Reply::json(R"({"code":"40034","msg":"bad symbol"})"));
    auto refused = run(tolvek::fetch_bitget_funding_history(client, "BTCUSDT", "USDT-FUTURES", 100, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bitget API error from " + where + ": code=40034 msg=bad symbol");
}

TEST_F(BitgetFundingReads, OutsideTextInTheHistoryQueryIsPercentEncoded) {
    venue.on("GET", "/api/v2/mix/market/history-fund-rate", Reply::json(envelope(json::array())));
    auto page = run(tolvek::fetch_bitget_funding_history(client, "BTC&pageNo=9", "USDT-FUTURES", 20, 3));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(venue.requests().at(0).query, "symbol=BTC%26pageNo%3D9&productType=USDT-FUTURES&pageSize=20&pageNo=3");
}

}  // namespace
