#include "bitget/order.hpp"

#include "base/helpers.hpp"
#include "bitget_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bitget_test::BitgetVenueTest;
using bitget_test::envelope;
using bitget_test::kKey;
using bitget_test::kPassphrase;
using bitget_test::kSecret;
using nlohmann::json;
using testkit::Reply;

const std::string kMix(tolvek::kBitgetMixPlaceOrderPath);
const std::string kSpot(tolvek::kBitgetSpotPlaceOrderPath);
const std::string kTickers(tolvek::kBitgetSpotTickersPath);

struct FuturesBodyCase {
    const char* symbol;
    const char* product_type;
    bool buy;
    double quantity;
    bool reduce_only;
    const char* body;
};

TEST(BitgetFuturesOrderBody, SideAndTradeSideNameThePositionAndTheSymbolLosesItsUnderscore) {
    const std::vector<FuturesBodyCase> cases = {
        {"BTC_USDT", "USDT-FUTURES", true, 0.01, true,
         R"({"marginCoin":"USDT","marginMode":"crossed","orderType":"market","productType":"USDT-FUTURES",)"
         R"("side":"sell","size":"0.01","symbol":"BTCUSDT","tradeSide":"close"})"},
        {"BTCUSDT", "", false, 2.0, false,
         R"({"marginCoin":"USDT","marginMode":"crossed","orderType":"market","productType":"USDT-FUTURES",)"
         R"("side":"sell","size":"2","symbol":"BTCUSDT","tradeSide":"open"})"},
        {"ETH_USD_X", "COIN-FUTURES", false, 0.0000001, true,
         R"({"marginCoin":"USDT","marginMode":"crossed","orderType":"market","productType":"COIN-FUTURES",)"
         R"("side":"buy","size":"0.0000001","symbol":"ETHUSD","tradeSide":"close"})"},
        {"BTC_USDT", "spot", true, 0.0, false,
         R"({"marginCoin":"USDT","marginMode":"crossed","orderType":"market","productType":"spot",)"
         R"("side":"buy","size":"0","symbol":"BTCUSDT","tradeSide":"open"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolvek::build_bitget_futures_order_body(c.symbol, "crossed", c.product_type, c.buy, c.quantity,
                                                          c.reduce_only),
                  c.body)
            << c.symbol << " " << c.quantity;
    }
}

TEST(BitgetSpotAsk, OnlyAPositiveTextAskOfTheFirstTickerCounts) {
    for (const char* answer :
         {R"({"code":"00000","data":[]})", R"({"code":"00000","data":[{"askPr":65000.5}]})",
          R"({"code":"00000","data":[{"askPr":"0"}]})", R"({"code":"00000","data":[{"bidPr":"1"}]})",
          R"({"code":"40034","msg":"symbol not found"})"}) {
        auto ask = tolvek::read_bitget_spot_ask(json::parse(answer), "BTCUSDT");
        ASSERT_FALSE(ask) << answer;
        EXPECT_EQ(ask.error(), "Bitget Spot: cannot get ask price for BTCUSDT");
    }
    auto ask = tolvek::read_bitget_spot_ask(json::parse(R"({"data":[{"askPr":"65000.5"},{"askPr":"1"}]})"), "X");
    ASSERT_TRUE(ask);
    EXPECT_DOUBLE_EQ(*ask, 65000.5);
}

using BitgetOrderTest = BitgetVenueTest;

TEST_F(BitgetOrderTest, AReduceOnlyFuturesBuyIsSignedOverTimestampPathAndBody) {
    venue.on("POST", kMix, Reply::json(envelope(json{{"orderId", "f1"}})));
    auto answer = run(tolvek::place_bitget_order(client, "BTC_USDT", "crossed", "USDT-FUTURES", kKey, kSecret,
                                                 kPassphrase, 0.01, true, true));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"]["orderId"], "f1");
    const auto sent = venue.requests(kMix);
    ASSERT_EQ(sent.size(), 1u);
    const std::string body =
        R"({"marginCoin":"USDT","marginMode":"crossed","orderType":"market","productType":"USDT-FUTURES",)"
        R"("side":"sell","size":"0.01","symbol":"BTCUSDT","tradeSide":"close"})";
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[0].headers.get("ACCESS-TIMESTAMP"), "1700000000000");
    const auto sign = tolvek::hmac_sha256_base64(kSecret, "1700000000000POST/api/v2/mix/order/place-order" + body);
    ASSERT_TRUE(sign);
    EXPECT_EQ(sent[0].headers.get("ACCESS-SIGN"), *sign);
    EXPECT_EQ(sent[0].headers.get("ACCESS-KEY"), kKey);
    EXPECT_EQ(sent[0].headers.get("ACCESS-PASSPHRASE"), kPassphrase);
}

TEST_F(BitgetOrderTest, AFuturesRefusalFailsWhetherAnsweredWith200OrWithAnErrorStatus) {
    const std::vector<std::pair<Reply, const char*>> cases = {
        {Reply::json(R"({"code":"40762","msg":"The order amount exceeds the balance"})"),
         R"(Bitget order failed: {"code":"40762","msg":"The order amount exceeds the balance"})"},
        {Reply::json(R"({"code":"40019","msg":"Parameter size cannot be empty"})", 400),
         R"(Bitget order failed: {"code":"40019","msg":"Parameter size cannot be empty"})"},
    };
    for (const auto& [reply, error] : cases) {
        venue.on("POST", kMix, reply);
        auto answer = run(tolvek::place_bitget_order(client, "BTCUSDT", "crossed", "USDT-FUTURES", kKey, kSecret,
                                                     kPassphrase, 0.01, false, false));
        ASSERT_FALSE(answer) << error;
        EXPECT_EQ(answer.error(), error);
    }
}

TEST_F(BitgetOrderTest, ASpotBuySpendsTheAskTimesTheQuantityAndASellGoesInBaseUnits) {
    venue.on("GET", kTickers, Reply::json(envelope(json::array({json{{"askPr", "65000.5"}, {"bidPr", "64999"}}}))));
    venue.on("POST", kSpot, Reply::json(envelope(json{{"orderId", "s1"}})));
    auto buy = run(tolvek::place_bitget_spot_order(client, "BTCUSDT", kKey, kSecret, kPassphrase, 0.01, true));
    ASSERT_TRUE(buy) << buy.error();
    auto sell = run(tolvek::place_bitget_spot_order(client, "BTCUSDT", kKey, kSecret, kPassphrase, 0.01, false));
    ASSERT_TRUE(sell) << sell.error();

    const auto tickers = venue.requests(kTickers);
    ASSERT_EQ(tickers.size(), 1u);
    EXPECT_EQ(tickers[0].query, "symbol=BTCUSDT");
    const auto sent = venue.requests(kSpot);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"force":"gtc","orderType":"market","side":"buy","size":"650.005","symbol":"BTCUSDT"})");
    EXPECT_EQ(sent[1].body, R"({"force":"gtc","orderType":"market","side":"sell","size":"0.01","symbol":"BTCUSDT"})");
    const auto sign =
        tolvek::hmac_sha256_base64(kSecret, "1700000000000POST/api/v2/spot/trade/place-order" + sent[1].body);
    ASSERT_TRUE(sign);
    EXPECT_EQ(sent[1].headers.get("ACCESS-SIGN"), *sign);
}

TEST_F(BitgetOrderTest, ASpotOrderIsJudgedByItsCodeAndABuyWithoutAnAskSendsNothing) {
    venue.on("GET", kTickers, Reply::json(envelope(json::array())));
    auto no_ask = run(tolvek::place_bitget_spot_order(client, "BTCUSDT", kKey, kSecret, kPassphrase, 0.01, true));
    ASSERT_FALSE(no_ask);
    EXPECT_EQ(no_ask.error(), "Bitget Spot: cannot get ask price for BTCUSDT");
    EXPECT_TRUE(venue.requests(kSpot).empty());

    const std::vector<std::pair<Reply, std::optional<std::string>>> cases = {
        {Reply::json(R"({"code":"43012","msg":"Insufficient balance"})"),
         "Bitget Spot order error: code=43012 msg=Insufficient balance"},
        {Reply::json(R"({"msg":"?"})"), "Bitget Spot order error: code= msg=?"},
        {Reply::json(envelope(json{{"orderId", "s2"}}), 400), std::nullopt},
    };
    for (const auto& [reply, error] : cases) {
        venue.on("POST", kSpot, reply);
        auto answer = run(tolvek::place_bitget_spot_order(client, "BTCUSDT", kKey, kSecret, kPassphrase, 0.01, false));
        if (error) {
            ASSERT_FALSE(answer) << *error;
            EXPECT_EQ(answer.error(), *error);
        } else {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ((*answer)["data"]["orderId"], "s2");
        }
    }
}

}  // namespace
