/*
 * Queries open interest venue by venue and checks the pair that comes back, the value in USDT
 * first and the quantity in coins second. Each test registers replies with the fixture's venue,
 * runs fetch_open_interest and looks at the result, the error text or the requests sent. Where a
 * price is used, the value is quantity times price. The tests also fix what happens when the
 * price, the quantity or the whole answer cannot be used: depending on the venue that gives zeros,
 * an unpriced value or an error.
 */
#include "engine/arms/open_interest.hpp"

#include "base/log.hpp"
#include "coinw/market.hpp"
#include "market_query_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using market_query_test::json_reply;
using market_query_test::MarketQueryTest;
using nlohmann::json;
using tolvek::ExchangeType;
using tolvek::OpenInterest;

using OpenInterestTest = MarketQueryTest;

TEST_F(OpenInterestTest, EveryVenueHasExactlyOneRowWithATask) {
    // A venue left out of the table counts 0 and one served by two rows counts 2; both must fail,
    // since each venue needs exactly one task.
    for (ExchangeType venue : tolvek::all_exchange_types) {
        int rows = 0;
        for (const auto& row : tolvek::open_interest_arms())
            for (ExchangeType served : row.venues)
                if (served == venue) {
                    ++rows;
                    EXPECT_NE(row.task, nullptr) << venue.as_str();
                }
        EXPECT_EQ(rows, 1) << venue.as_str();
    }
}

TEST_F(OpenInterestTest, SpotMarketsGiveZerosWithoutARequest) {
    // BinanceSpot, BitoPro and BinanceJapan give zeros even for a futures product, so there the
    // venue decides. Hyperliquid and BinancePm also serve futures, so for them the product SPOT
    // decides.
    const std::vector<std::pair<ExchangeType, std::string>> cases = {{ExchangeType::BinanceSpot, "USDT-FUTURES"},
                                                                     {ExchangeType::BitoPro, "USDT-FUTURES"},
                                                                     {ExchangeType::Bitbank, "SPOT"},
                                                                     {ExchangeType::BinanceJapan, "USDT-FUTURES"},
                                                                     {ExchangeType::Hyperliquid, "SPOT"},
                                                                     {ExchangeType::BinancePm, "SPOT"}};
    for (const auto& [exchange, product] : cases) {
        auto result = run(tolvek::fetch_open_interest(client, exchange, "BTCUSDT", product));
        ASSERT_TRUE(result) << exchange.as_str() << ": " << result.error();
        EXPECT_EQ(*result, OpenInterest{}) << exchange.as_str();
    }
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(OpenInterestTest, LowerCaseSpotIsAskedOnHyperliquidAndPortfolioMargin) {
    // The product is compared with its case, so "spot" is not SPOT and the perpetual market is
    // asked. The two arrays match by position: names in the first, figures in the second, here 2 *
    // 100 = 200.
    venue.on("POST", "/info",
             json_reply(json::array({{{"universe", json::array({{{"name", "BTC"}}})}},
                                     json::array({{{"openInterest", "2"}, {"markPx", "100"}}})})));
    // Quantity and mark price come from two endpoints and give 3 * 10 = 30.
    venue.on("GET", "/fapi/v1/openInterest", json_reply({{"openInterest", "3"}}));
    venue.on("GET", "/fapi/v1/premiumIndex", json_reply({{"markPrice", "10"}}));
    auto hyperliquid = run(tolvek::fetch_open_interest(client, ExchangeType::Hyperliquid, "BTC", "spot"));
    ASSERT_TRUE(hyperliquid) << hyperliquid.error();
    EXPECT_EQ(*hyperliquid, (OpenInterest{200, 2}));
    auto pm = run(tolvek::fetch_open_interest(client, ExchangeType::BinancePm, "BTCUSDT", "spot"));
    ASSERT_TRUE(pm) << pm.error();
    EXPECT_EQ(*pm, (OpenInterest{30, 3}));
}

TEST_F(OpenInterestTest, BitgetUtaPricesTheOpenInterestWhenAPriceReads) {
    struct Case {
        json data;
        OpenInterest expected;
    };
    // An unusable quantity gives zeros and no error, while an unusable price leaves the value
    // equal to the quantity. lastPrice is preferred to markPrice and is not replaced when it
    // cannot be read: with "x" beside a mark price of 2 the value stays 5 and does not become 10.
    const std::vector<Case> cases = {
        {{{"list", json::array({{{"openInterest", "5"}}})}, {"markPrice", "2"}}, {10, 5}},
        {{{"openInterest", "5"}}, {5, 5}},
        {{{"openInterest", "5"}, {"lastPrice", "x"}, {"markPrice", "2"}}, {5, 5}},  // the chosen text must read
        {{{"openInterest", "abc"}, {"lastPrice", "2"}}, {0, 0}},
        {{{"openInterest", "0"}, {"lastPrice", "2"}}, {0, 0}},
        {{{"openInterest", 5}}, {0, 0}},  // a number is not the venue's text
    };
    for (const Case& c : cases) {
        venue.on("GET", "/api/v3/market/open-interest", json_reply({{"code", "00000"}, {"data", c.data}}));
        auto result = run(tolvek::fetch_open_interest(client, ExchangeType::BitgetUta, "BTCUSDT", "USDC-FUTURES"));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.expected) << c.data.dump();
    }
    // The product is passed on unchanged as the category.
    EXPECT_EQ(venue.requests().back().query, "symbol=BTCUSDT&category=USDC-FUTURES");
}

TEST_F(OpenInterestTest, BingxNeedsTheIntegerCodeZero) {
    venue.on("GET", "/openApi/swap/v2/quote/premiumIndex",
             json_reply({{"code", 0}, {"data", json::array({{{"markPrice", "4"}}})}}));
    // The text "0" is not accepted for the number 0. The error prints the JSON values as they are,
    // so the code keeps its quotes and the absent msg shows as null.
    venue.on("GET", "/openApi/swap/v2/quote/openInterest",
             json_reply({{"code", "0"}, {"data", {{"openInterest", "10"}}}}));
    auto text_code = run(tolvek::fetch_open_interest(client, ExchangeType::BingX, "BTCUSDT", "USDT-FUTURES"));
    ASSERT_FALSE(text_code);
    EXPECT_EQ(text_code.error(), "BingX openInterest(BTC-USDT): code=\"0\" msg=null");

    venue.on("GET", "/openApi/swap/v2/quote/openInterest",
             json_reply({{"code", 0}, {"data", {{"openInterest", "10"}}}}));
    auto ok = run(tolvek::fetch_open_interest(client, ExchangeType::BingX, "BTCUSDT", "USDT-FUTURES"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (OpenInterest{40, 10}));
    // Goes through the requests of the refused query too: each one needs the dashed symbol and the
    // header, whether it asks for the price or the open interest.
    for (const auto& request : venue.requests()) {
        EXPECT_EQ(request.query, "symbol=BTC-USDT");
        EXPECT_TRUE(request.headers.contains("X-SOURCE-KEY"));
    }
}

TEST_F(OpenInterestTest, KucoinTurnsContractsIntoCoins) {
    // No multiplier is sent, so 0.001 coins per contract are assumed: 1000 contracts make 1 coin,
    // worth 50 at the mark price.
    venue.on("GET", "/api/v1/contracts/XBTUSDTM",
             json_reply({{"code", "200000"}, {"data", {{"openInterest", "1000"}, {"markPrice", 50}}}}));
    auto result = run(tolvek::fetch_open_interest(client, ExchangeType::KucoinPerp, "XBTUSDTM", "USDT-FUTURES"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_DOUBLE_EQ(result->open_interest_usdt, 50.0);
    EXPECT_DOUBLE_EQ(result->open_interest_qty, 1.0);

    venue.on("GET", "/api/v1/contracts/XBTUSDTM", json_reply({{"code", "400100"}, {"msg", "bad"}}));
    auto refused = run(tolvek::fetch_open_interest(client, ExchangeType::KucoinPerp, "XBTUSDTM", "USDT-FUTURES"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "KuCoin API error: code=400100 msg=bad");
}

TEST_F(OpenInterestTest, CoinwZerosWarnOncePerProcess) {
    // As in a fresh process, whichever test of the program warned before.
    tolvek::rearm_coinw_oi_warning();
    tolvek::log::Capture capture;
    venue.on("GET", "/v1/perpumPublic/ticker",
             json_reply({{"code", 0}, {"data", json::array({{{"open_interest_value", 0}, {"open_interest", "0"}}})}}));
    // Zeros are a successful answer here. The second query shows that the warning is not repeated.
    for (int i = 0; i < 2; ++i) {
        auto result = run(tolvek::fetch_open_interest(client, ExchangeType::CoinW, "BTCUSDT", "USDT-FUTURES"));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, OpenInterest{});
    }
    EXPECT_EQ(venue.requests().front().query, "instrument=BTC");
    EXPECT_EQ(capture.count("CoinW OI endpoint not documented; returning 0.0 until official OI API is available"), 1u);
}

TEST_F(OpenInterestTest, VenueErrorsAndFallbacks) {
    venue.on("GET", "/api/v5/public/open-interest",
             json_reply({{"code", "51001"}, {"msg", "Instrument ID does not exist"}}));
    auto okx = run(tolvek::fetch_open_interest(client, ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES"));
    ASSERT_FALSE(okx);
    EXPECT_EQ(okx.error(), "OKX OI error: code=51001 msg=Instrument ID does not exist");
    EXPECT_EQ(venue.requests().back().query, "instType=SWAP&instId=BTC-USDT-SWAP");

    // A retCode of 0 is not enough: an empty list is an error and not zero open interest.
    venue.on("GET", "/v5/market/tickers", json_reply({{"retCode", 0}, {"result", {{"list", json::array()}}}}));
    auto bybit = run(tolvek::fetch_open_interest(client, ExchangeType::Bybit, "BTCUSDT", "USDT-FUTURES"));
    ASSERT_FALSE(bybit);
    EXPECT_EQ(bybit.error(), "Bybit OI: no data for BTCUSDT");

    // A mark price of 0 counts as no price, so the value falls back to the quantity 3 instead of
    // becoming 0.
    venue.on("POST", "/full/v1/ticker", json_reply({{"result", {{"open_interest", "3"}, {"mark_price", "0"}}}}));
    auto grvt = run(tolvek::fetch_open_interest(client, ExchangeType::Grvt, "BTC_USDT_Perp", "USDT-FUTURES"));
    ASSERT_TRUE(grvt) << grvt.error();
    EXPECT_EQ(*grvt, (OpenInterest{3, 3}));
    EXPECT_EQ(json::parse(venue.requests().back().body), (json{{"instrument", "BTC_USDT_Perp"}}));

    // COIN-FUTURES is still asked as USDT-FUTURES. The size 7 and the last price 3 come from two
    // endpoints and give 21.
    venue.on("GET", "/api/v2/mix/market/open-interest",
             json_reply({{"data", {{"openInterestList", json::array({{{"size", "7"}}})}}}}));
    venue.on("GET", "/api/v2/mix/market/ticker", json_reply({{"data", json::array({{{"lastPr", "3"}}})}}));
    auto bitget = run(tolvek::fetch_open_interest(client, ExchangeType::Bitget, "BTCUSDT", "COIN-FUTURES"));
    ASSERT_TRUE(bitget) << bitget.error();
    EXPECT_EQ(*bitget, (OpenInterest{21, 7}));
    EXPECT_EQ(venue.requests().back().query, "symbol=BTCUSDT&productType=USDT-FUTURES");

    // A coin absent from the universe is an error, so an unknown symbol cannot pass for a market
    // without open interest.
    venue.on("POST", "/info",
             json_reply(json::array({{{"universe", json::array({{{"name", "ETH"}}})}}, json::array()})));
    auto hyperliquid = run(tolvek::fetch_open_interest(client, ExchangeType::Hyperliquid, "BTC", "USDT-FUTURES"));
    ASSERT_FALSE(hyperliquid);
    EXPECT_EQ(hyperliquid.error(), "Hyperliquid: symbol BTC not found");
}

}  // namespace
