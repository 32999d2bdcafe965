/*
 * Queries the smallest allowed order on many venues and checks the three numbers that come back:
 * minimum quantity, minimum notional and quantity step. The fixture answers for the venues, so a
 * test registers a reply for a path, runs fetch_min_order_info and compares the rules or the error
 * text, and often the request that was sent. Registering a path again replaces its earlier reply,
 * which lets one test try several answers in turn. Fallbacks for absent fields differ from venue
 * to venue, so each expectation holds for its own venue only.
 */
#include "engine/arms/min_order_info.hpp"

#include "market_query_test_support.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using market_query_test::json_reply;
using market_query_test::MarketQueryTest;
using nlohmann::json;
using tolvek::ExchangeType;
using tolvek::MinOrderInfo;

using MinOrderInfoTest = MarketQueryTest;

// Allows a few units in the last place, because some rules are products, such as lot size times
// multiplier. Expected values are written as minimum quantity, minimum notional, step.
void expect_rules(const MinOrderInfo& got, const MinOrderInfo& want) {
    EXPECT_DOUBLE_EQ(got.min_qty, want.min_qty);
    EXPECT_DOUBLE_EQ(got.min_notional, want.min_notional);
    EXPECT_DOUBLE_EQ(got.qty_step, want.qty_step);
}

TEST_F(MinOrderInfoTest, EveryVenueHasExactlyOneRowWithATask) {
    for (ExchangeType venue : tolvek::all_exchange_types) {
        // Counts each mention of the venue in the table, so a venue left out gives 0 and one
        // listed twice, in one row or in two, gives 2.
        int rows = 0;
        for (const auto& row : tolvek::min_order_info_arms())
            for (ExchangeType served : row.venues)
                if (served == venue) {
                    ++rows;
                    EXPECT_NE(row.task, nullptr) << venue.as_str();
                }
        EXPECT_EQ(rows, 1) << venue.as_str();
    }
}

TEST_F(MinOrderInfoTest, BybitSpotAsksTheSpotCategoryAndFallsBackFieldByField) {
    venue.on("GET", "/v5/market/instruments-info",
             json_reply({{"result",
                          {{"list", json::array({{{"lotSizeFilter",
                                                   {{"minOrderQty", "0.000048"},
                                                    {"minOrderAmt", "5"},
                                                    {"basePrecision", "0.000001"}}}}})}}}}));
    auto spot = run(tolvek::fetch_min_order_info(ExchangeType::Bybit, "BTCUSDT", "SPOT", client));
    ASSERT_TRUE(spot) << spot.error();
    expect_rules(*spot, {0.000048, 5, 0.000001});
    EXPECT_EQ(only_request().query, "category=spot&symbol=BTCUSDT");

    // Text that is not a number is reported like a missing field, and without a minimum quantity
    // the whole query fails. The futures product asks for category=linear.
    venue.on("GET", "/v5/market/instruments-info",
             json_reply({{"result", {{"list", json::array({{{"lotSizeFilter", {{"minOrderQty", "many"}}}}})}}}}));
    auto unreadable = run(tolvek::fetch_min_order_info(ExchangeType::Bybit, "BTCUSDT", "USDT-FUTURES", client));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "no minOrderQty for BTCUSDT");
    EXPECT_EQ(venue.requests().back().query, "category=linear&symbol=BTCUSDT");

    // An empty list has its own error, which names the category that was asked.
    venue.on("GET", "/v5/market/instruments-info", json_reply({{"result", {{"list", json::array()}}}}));
    auto empty = run(tolvek::fetch_min_order_info(ExchangeType::Bybit, "BTCUSDT", "SPOT", client));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Bybit instruments: no data for BTCUSDT (category=spot)");
}

TEST_F(MinOrderInfoTest, KucoinRulesInCoins) {
    // One contract times the multiplier 0.001 gives 0.001 coins for both quantity and step, and
    // 0.001 times the mark price 50000 gives the notional 50.
    venue.on("GET", "/api/v1/contracts/XBTUSDTM",
             json_reply({{"code", "200000"}, {"data", {{"lotSize", 1}, {"multiplier", 0.001}, {"markPrice", 50000}}}}));
    auto result = run(tolvek::fetch_min_order_info(ExchangeType::KucoinPerp, "XBTUSDTM", "USDT-FUTURES", client));
    ASSERT_TRUE(result) << result.error();
    expect_rules(*result, {0.001, 50, 0.001});

    // A success code without data is no error: quantity and step still come out as 0.001, and with
    // no mark price the notional is 0.
    venue.on("GET", "/api/v1/contracts/XBTUSDTM", json_reply({{"code", "200000"}}));
    auto without_data = run(tolvek::fetch_min_order_info(ExchangeType::KucoinPerp, "XBTUSDTM", "USDT-FUTURES", client));
    ASSERT_TRUE(without_data) << without_data.error();
    expect_rules(*without_data, {0.001, 0, 0.001});
}

TEST_F(MinOrderInfoTest, BitoproFallsBackToThirtyTwoDollarsWhenTheRateIsDown) {
    // The wanted pair is listed second and in lower case, so it must be found by name without
    // regard to case.
    venue.on("GET", "/provisioning/trading-pairs",
             json_reply({{"data", json::array({{{"pair", "eth_twd"}, {"minLimitBaseAmount", "0.01"}},
                                               {{"pair", "btc_twd"}, {"minMarketBuyQuoteAmount", "100"}}})}}));
    venue.on("GET", "/v8/finance/chart/TWDUSD=X", testkit::Reply::text("down", 503));
    auto result = run(tolvek::fetch_min_order_info(ExchangeType::BitoPro, "BTC_TWD", "SPOT", client));
    ASSERT_TRUE(result) << result.error();
    // Without a rate the query takes 32 TWD to the dollar, so 100 / 32 = 3.125. The pair gives
    // neither a base minimum nor a precision, hence the defaults 0.001 and 1e-8.
    expect_rules(*result, {0.001, 3.125, 1e-8});
    EXPECT_EQ(venue.requests("/v8/finance/chart/TWDUSD=X").size(), 1u);

    // The quote is dollars per TWD, so 0.04 means 25 TWD to the dollar and a notional of 4. The
    // earlier failure must not be remembered, or the result would still be 3.125.
    venue.on("GET", "/v8/finance/chart/TWDUSD=X",
             json_reply({{"chart", {{"result", json::array({{{"meta", {{"regularMarketPrice", 0.04}}}}})}}}}));
    auto with_rate = run(tolvek::fetch_min_order_info(ExchangeType::BitoPro, "btc_twd", "SPOT", client));
    ASSERT_TRUE(with_rate) << with_rate.error();
    EXPECT_DOUBLE_EQ(with_rate->min_notional, 100 / 25.0);
}

TEST_F(MinOrderInfoTest, GrvtFiltersByTheBaseAssetAndPicksTheExactInstrument) {
    // BTC_USDT_Perp_2 comes first and begins with the wanted name, so neither a prefix match nor
    // taking the first entry would pass. With no step field, min_size also serves as the step.
    venue.on("POST", "/full/v1/instruments",
             json_reply(
                 {{"result",
                   json::array({{{"instrument", "BTC_USDT_Perp_2"}, {"min_size", "1"}},
                                {{"instrument", "BTC_USDT_Perp"}, {"min_size", "0.001"}, {"min_notional", "100"}}})}}));
    auto result = run(tolvek::fetch_min_order_info(ExchangeType::Grvt, "BTC_USDT_Perp", "USDT-FUTURES", client));
    ASSERT_TRUE(result) << result.error();
    expect_rules(*result, {0.001, 100, 0.001});
    // Underlying and quote are cut from the instrument name. The body is compared as text, so key
    // order counts.
    EXPECT_EQ(only_request().body, R"({"is_active":true,"kind":["PERPETUAL"],"quote":["USDT"],"underlying":["BTC"]})");

    // The venue sends the same list again, so the instrument has to be matched in the reply and
    // not just filtered by the request.
    auto missing = run(tolvek::fetch_min_order_info(ExchangeType::Grvt, "ETH_USDT_Perp", "USDT-FUTURES", client));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "instrument 'ETH_USDT_Perp' not found");
}

TEST_F(MinOrderInfoTest, BitbankDigitsAsNumberOrTextAndAnyLetterCase) {
    struct Case {
        json digits;
        double step;
    };
    // Four digits give a step of 10^-4 = 0.0001, as text or as a number, and a plus sign is
    // accepted. A negative count, trailing letters or an absent field fall back to unit_amount.
    // Its 0.5 is no power of ten, so it cannot be mistaken for a computed step.
    for (const Case& c :
         {Case{"4", 0.0001}, Case{4, 0.0001}, Case{"+2", 0.01}, Case{"-3", 0.5}, Case{"4x", 0.5}, Case{nullptr, 0.5}}) {
        json pair = {{"name", "btc_jpy"}, {"unit_amount", "0.5"}};
        if (!c.digits.is_null()) pair["amount_digits"] = c.digits;
        venue.on("GET", "/spot/pairs", json_reply({{"success", 1}, {"data", {{"pairs", json::array({pair})}}}}));
        auto result = run(tolvek::fetch_min_order_info(ExchangeType::Bitbank, "BTC_JPY", "SPOT", client));
        ASSERT_TRUE(result) << result.error();
        expect_rules(*result, {0.5, 0, c.step});
    }
    // With success 0 the error carries the whole reply, whose keys the JSON library prints in
    // sorted order.
    venue.on("GET", "/spot/pairs", json_reply({{"success", 0}, {"data", {{"code", 10000}}}}));
    auto refused = run(tolvek::fetch_min_order_info(ExchangeType::Bitbank, "BTC_JPY", "SPOT", client));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(Bitbank /spot/pairs API error: {"data":{"code":10000},"success":0})");
}

TEST_F(MinOrderInfoTest, BingxStepFromThePrecision) {
    venue.on(
        "GET", "/openApi/swap/v2/quote/contracts",
        json_reply(
            {{"code", 0},
             {"data", json::array({{{"tradeMinQuantity", 0.001}, {"tradeMinUSDT", 2}, {"quantityPrecision", 4}}})}}));
    auto result = run(tolvek::fetch_min_order_info(ExchangeType::BingX, "BTCUSDT", "USDT-FUTURES", client));
    ASSERT_TRUE(result) << result.error();
    // Precision 4 becomes the step 10^-4 = 0.0001.
    expect_rules(*result, {0.001, 2, 0.0001});
    EXPECT_EQ(only_request().query, "symbol=BTC-USDT");
    EXPECT_TRUE(only_request().headers.contains("X-SOURCE-KEY"));

    // An empty contract object still succeeds: both minimums are 0, and an absent precision counts
    // as 0 digits, so the step is 10^0 = 1.
    venue.on("GET", "/openApi/swap/v2/quote/contracts",
             json_reply({{"code", 0}, {"data", json::array({json::object()})}}));
    auto bare = run(tolvek::fetch_min_order_info(ExchangeType::BingX, "BTCUSDT", "USDT-FUTURES", client));
    ASSERT_TRUE(bare) << bare.error();
    expect_rules(*bare, {0, 0, 1});
}

TEST_F(MinOrderInfoTest, OkxBitgetAndHyperliquidRules) {
    // Sizes are in contracts, so 1 contract times the contract value 0.01 gives 0.01 coins. The
    // reply has no notional, which comes out as 0.
    venue.on("GET", "/api/v5/public/instruments",
             json_reply({{"code", "0"}, {"data", json::array({{{"minSz", "1"}, {"lotSz", "1"}, {"ctVal", "0.01"}}})}}));
    auto okx = run(tolvek::fetch_min_order_info(ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES", client));
    ASSERT_TRUE(okx) << okx.error();
    expect_rules(*okx, {0.01, 0, 0.01});

    venue.on("GET", "/api/v2/mix/market/contracts",
             json_reply(
                 {{"data", json::array({{{"symbol", "ETHUSDT"}, {"minTradeNum", "1"}},
                                        {{"symbol", "BTCUSDT"}, {"minTradeNum", "0.001"}, {"minTradeUSDT", "5"}}})}}));
    // SPOT makes no difference here: the request still names USDT-FUTURES. The entry is picked by
    // symbol, and without a step field the minimum serves as the step.
    auto bitget = run(tolvek::fetch_min_order_info(ExchangeType::Bitget, "BTCUSDT", "SPOT", client));
    ASSERT_TRUE(bitget) << bitget.error();
    expect_rules(*bitget, {0.001, 5, 0.001});
    EXPECT_EQ(venue.requests().back().query, "productType=USDT-FUTURES&symbol=BTCUSDT");

    // One path serves both metadata requests, so the reply depends on the body. The decimals
    // differ, 5 against 3, so the result shows which list was used.
    venue.on("POST", "/info", [](const testkit::RecordedRequest& request) {
        if (json::parse(request.body) == json{{"type", "spotMeta"}})
            return json_reply({{"tokens", json::array({{{"name", "UBTC"}, {"szDecimals", 5}}})}});
        return json_reply({{"universe", json::array({{{"name", "BTC"}, {"szDecimals", 3}}})}});
    });
    // Only upper case SPOT means the spot market. Lower case gets the perpetual step 10^-3; upper
    // case finds BTC under the token name UBTC, with 10^-5. The notional 10 is in neither reply,
    // so it comes from the query itself.
    auto perp = run(tolvek::fetch_min_order_info(ExchangeType::Hyperliquid, "BTC", "spot", client));
    ASSERT_TRUE(perp) << perp.error();
    expect_rules(*perp, {0.001, 10, 0.001});
    auto spot = run(tolvek::fetch_min_order_info(ExchangeType::Hyperliquid, "BTC", "SPOT", client));
    ASSERT_TRUE(spot) << spot.error();
    expect_rules(*spot, {0.00001, 10, 0.00001});
}

TEST_F(MinOrderInfoTest, BinanceJapanAsksTheSpotExchangeInformation) {
    // Filters are found by their filterType: LOT_SIZE gives quantity and step, NOTIONAL the
    // minimum notional.
    venue.on(
        "GET", "/api/v3/exchangeInfo",
        json_reply(
            {{"symbols",
              json::array(
                  {{{"symbol", "BTCJPY"},
                    {"filters", json::array({{{"filterType", "LOT_SIZE"}, {"minQty", "0.0001"}, {"stepSize", "0.0001"}},
                                             {{"filterType", "NOTIONAL"}, {"minNotional", "1000"}}})}}})}}));
    auto result = run(tolvek::fetch_min_order_info(ExchangeType::BinanceJapan, "BTCJPY", "SPOT", client));
    ASSERT_TRUE(result) << result.error();
    expect_rules(*result, {0.0001, 1000, 0.0001});
    EXPECT_EQ(only_request().query, "symbol=BTCJPY");
}

TEST_F(MinOrderInfoTest, PortfolioMarginSpotTakesTheSpotRulesAndOtherwiseTheUsdmRules) {
    // Both endpoints send the same symbol without a stepSize, so a difference between the two
    // results can only come from the product.
    const json symbols = json::array(
        {{{"symbol", "BTCUSDT"}, {"filters", json::array({{{"filterType", "LOT_SIZE"}, {"minQty", "0.01"}}})}}});
    venue.on("GET", "/api/v3/exchangeInfo", json_reply({{"symbols", symbols}}));
    venue.on("GET", "/fapi/v1/exchangeInfo", json_reply({{"symbols", symbols}}));
    auto spot = run(tolvek::fetch_min_order_info(ExchangeType::BinancePm, "BTCUSDT", "SPOT", client));
    ASSERT_TRUE(spot) << spot.error();
    expect_rules(*spot, {0.01, 0, 0});  // the spot step has no fallback
    auto futures = run(tolvek::fetch_min_order_info(ExchangeType::BinancePm, "BTCUSDT", "USDT-FUTURES", client));
    ASSERT_TRUE(futures) << futures.error();
    expect_rules(*futures, {0.01, 0, 0.01});  // the USD-M step falls back to the minimum
    EXPECT_EQ(venue.requests("/api/v3/exchangeInfo").size(), 1u);
    EXPECT_EQ(venue.requests("/fapi/v1/exchangeInfo").size(), 1u);
}

TEST_F(MinOrderInfoTest, MissingOptionalFieldsTakeTheirDefaultsAndRequiredOnesFail) {
    // An absent ctVal counts as 0. It multiplies the sizes, so quantity and step become 0 too
    // instead of staying in contracts.
    venue.on("GET", "/api/v5/public/instruments",
             json_reply({{"code", "0"}, {"data", json::array({{{"minSz", "1"}, {"lotSz", "1"}}})}}));
    auto okx = run(tolvek::fetch_min_order_info(ExchangeType::Okx, "BTC-USDT-SWAP", "USDT-FUTURES", client));
    ASSERT_TRUE(okx) << okx.error();
    expect_rules(*okx, {0, 0, 0});  // no contract value

    venue.on("GET", "/api/v3/market/instruments",
             json_reply({{"data", json::array({{{"symbol", "BTCUSDT"}, {"minTradeNum", "0.002"}}})}}));
    auto uta = run(tolvek::fetch_min_order_info(ExchangeType::BitgetUta, "BTCUSDT", "USDT-FUTURES", client));
    ASSERT_TRUE(uta) << uta.error();
    expect_rules(*uta, {0.002, 0, 0.002});
    EXPECT_EQ(venue.requests().back().query, "category=USDT-FUTURES&symbol=BTCUSDT");
    // The reply lists BTCUSDT whatever is asked, so the symbol has to be checked in the reply as
    // well.
    auto absent = run(tolvek::fetch_min_order_info(ExchangeType::BitgetUta, "ETHUSDT", "USDT-FUTURES", client));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "symbol 'ETHUSDT' not found in UTA instruments (USDT-FUTURES)");

    // An unreadable number gives a bare parse message here, unlike Bybit, where it is reported as
    // a missing field.
    venue.on("GET", "/api/v2/mix/market/contracts",
             json_reply({{"data", json::array({{{"symbol", "BTCUSDT"}, {"minTradeNum", "lots"}}})}}));
    auto bitget = run(tolvek::fetch_min_order_info(ExchangeType::Bitget, "BTCUSDT", "USDT-FUTURES", client));
    ASSERT_FALSE(bitget);
    EXPECT_EQ(bitget.error(), "invalid float literal");

    venue.on("POST", "/full/v1/instruments",
             json_reply({{"result", json::array({{{"instrument", "ETH_USDT_Perp"}, {"min_notional", "5"}}})}}));
    auto grvt = run(tolvek::fetch_min_order_info(ExchangeType::Grvt, "ETH_USDT_Perp", "USDT-FUTURES", client));
    ASSERT_FALSE(grvt);
    EXPECT_EQ(grvt.error(), "no min_size");

    // The message repeats the pair as it was asked, in upper case, although the lookup ignores
    // case.
    venue.on("GET", "/spot/pairs",
             json_reply({{"success", 1}, {"data", {{"pairs", json::array({{{"name", "eth_jpy"}}})}}}}));
    auto bitbank = run(tolvek::fetch_min_order_info(ExchangeType::Bitbank, "BTC_JPY", "SPOT", client));
    ASSERT_FALSE(bitbank);
    EXPECT_EQ(bitbank.error(), "Bitbank /spot/pairs: pair BTC_JPY not found");
}

}  // namespace
