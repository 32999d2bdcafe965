#include "bitget_uta/order.hpp"

#include "base/log.hpp"
#include "bitget_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitget_test::BitgetVenueTest;
using bitget_test::envelope;
using bitget_test::kKey;
using bitget_test::kPassphrase;
using bitget_test::kSecret;
using nlohmann::json;
using testkit::Reply;

TEST(BitgetUtaQuantity, EightDecimalsWithoutTrailingZeros) {
    const std::vector<std::pair<double, const char*>> cases = {
        {2.0, "2"},   {0.5, "0.5"},         {0.987654321, "0.98765432"}, {0.000000001, "0"},
        {100, "100"}, {130.001, "130.001"}, {0.000000005, "0.00000001"}, {1234.5678901, "1234.5678901"},
    };
    for (const auto& [quantity, text] : cases) EXPECT_EQ(tolvek::bitget_uta_qty_text(quantity), text) << quantity;
}

TEST(BitgetUtaAsk, OnlyATextAskOfTheFirstTickerCounts) {
    const std::string failure = "Bitget UTA: failed to fetch ask price for BTCUSDT (Spot market BUY qty conversion)";
    const std::vector<const char*> bad = {
        R"({"code":"00000","data":[]})",
        R"({"code":"00000","data":[{"ask1Price":65000.5}]})",
        R"({"code":"00000","data":[{"ask1Price":"n/a"}]})",
        R"({"code":"00000","data":[{"bid1Price":"1"}]})",
        R"({"code":"40034","msg":"symbol not found"})",
        R"({"code":"00000","data":{"ask1Price":"1"}})",
    };
    for (const char* answer : bad) {
        auto ask = tolvek::read_bitget_uta_ask(json::parse(answer), "BTCUSDT");
        ASSERT_FALSE(ask) << answer;
        EXPECT_EQ(ask.error(), failure);
    }
    auto ask = tolvek::read_bitget_uta_ask(json::parse(R"({"data":[{"ask1Price":"65000.5"},{"ask1Price":"1"}]})"), "X");
    ASSERT_TRUE(ask);
    EXPECT_EQ(*ask, 65000.5);
}

TEST(BitgetUtaOrderBody, ReduceOnlyOnlyOutsideSpot) {
    EXPECT_EQ(
        tolvek::build_bitget_uta_order_body("USDT-FUTURES", "BTCUSDT", false, "0.5", true).dump(),
        R"({"category":"USDT-FUTURES","orderType":"market","qty":"0.5","reduceOnly":"yes","side":"sell","symbol":"BTCUSDT"})");
    EXPECT_EQ(tolvek::build_bitget_uta_order_body("SPOT", "BTCUSDT", false, "0.5", true).dump(),
              R"({"category":"SPOT","orderType":"market","qty":"0.5","side":"sell","symbol":"BTCUSDT"})");
    EXPECT_EQ(tolvek::build_bitget_uta_order_body("COIN-FUTURES", "BTCUSD", true, "1", false).dump(),
              R"({"category":"COIN-FUTURES","orderType":"market","qty":"1","side":"buy","symbol":"BTCUSD"})");
}

class BitgetUtaOrder : public BitgetVenueTest {
protected:
    void SetUp() override {
        venue.on("POST", "/api/v3/trade/place-order",
                 Reply::json(R"({"code":"00000","msg":"success","data":{"orderId":"123","clientOid":"c"}})"));
    }
    tolvek::OrderResponse place(const std::string& category, double quantity, bool buy, bool reduce_only) {
        return run(tolvek::place_bitget_uta_order(client, category, "BTCUSDT", kKey, kSecret, kPassphrase, quantity,
                                                  buy, reduce_only));
    }
};

TEST_F(BitgetUtaOrder, SpotBuyIsSentInUsdtAtTheBestAsk) {
    tolvek::log::Capture capture;
    venue.on("GET", "/api/v3/market/tickers",
             Reply::json(envelope(json::array({json{{"symbol", "BTCUSDT"}, {"ask1Price", "65000.5"}}}))));
    auto answer = place("SPOT", 0.002, true, true);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"]["orderId"], "123");

    const auto tickers = venue.requests("/api/v3/market/tickers");
    ASSERT_EQ(tickers.size(), 1u);
    EXPECT_EQ(tickers[0].query, "category=SPOT&symbol=BTCUSDT");
    EXPECT_FALSE(tickers[0].headers.contains("ACCESS-KEY"));  // the ticker read is public
    const auto orders = venue.requests("/api/v3/trade/place-order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].body,
              R"({"category":"SPOT","orderType":"market","qty":"130.001","side":"buy","symbol":"BTCUSDT"})");
    EXPECT_EQ(orders[0].headers.get("ACCESS-KEY"), kKey);
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info,
                                 "Bitget UTA Spot market BUY: 0.002000 base × 65000.5000 = 130.0010 USDT"));
    EXPECT_TRUE(capture.contains("Bitget UTA order: SPOT BTCUSDT buy qty=130.001 reduceOnly=true"));
}

TEST_F(BitgetUtaOrder, NoUsableAskSendsNoOrder) {
    venue.on("GET", "/api/v3/market/tickers", Reply::json(envelope(json::array({json{{"ask1Price", 65000.5}}}))));
    auto numeric = place("SPOT", 0.002, true, false);
    ASSERT_FALSE(numeric);
    EXPECT_EQ(numeric.error(), "Bitget UTA: failed to fetch ask price for BTCUSDT (Spot market BUY qty conversion)");

    venue.on("GET", "/api/v3/market/tickers", Reply::text("<html>busy</html>", 503));
    auto html = place("SPOT", 0.002, true, false);
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("error decoding response body: ")) << html.error();
    EXPECT_TRUE(venue.requests("/api/v3/trade/place-order").empty());
}

TEST_F(BitgetUtaOrder, EveryOtherOrderGoesInBaseUnitsWithoutATickerRead) {
    struct Case {
        const char* category;
        double quantity;
        bool buy;
        bool reduce_only;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"USDT-FUTURES", 0.5, false, true,
         R"({"category":"USDT-FUTURES","orderType":"market","qty":"0.5","reduceOnly":"yes","side":"sell","symbol":"BTCUSDT"})"},
        {"USDT-FUTURES", 0.5, false, false,
         R"({"category":"USDT-FUTURES","orderType":"market","qty":"0.5","side":"sell","symbol":"BTCUSDT"})"},
        {"SPOT", 0.5, false, true,
         R"({"category":"SPOT","orderType":"market","qty":"0.5","side":"sell","symbol":"BTCUSDT"})"},
        {"COIN-FUTURES", 0.987654321, true, false,
         R"({"category":"COIN-FUTURES","orderType":"market","qty":"0.98765432","side":"buy","symbol":"BTCUSDT"})"},
        // Only exactly "SPOT" converts a buy.
        {"spot", 2, true, false,
         R"({"category":"spot","orderType":"market","qty":"2","side":"buy","symbol":"BTCUSDT"})"},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        auto answer = place(c.category, c.quantity, c.buy, c.reduce_only);
        ASSERT_TRUE(answer) << c.category << ": " << answer.error();
        ASSERT_EQ(venue.requests().size(), 1u) << c.category;
        EXPECT_EQ(venue.requests()[0].path, "/api/v3/trade/place-order");
        EXPECT_EQ(venue.requests()[0].body, c.body);
    }
}

TEST_F(BitgetUtaOrder, ARejectionComesBackWithTheVenueCode) {
    venue.on("POST", "/api/v3/trade/place-order", Reply::json(R"({"code":"25223","msg":"leverage too high"})", 400));
    auto answer = place("USDT-FUTURES", 1, true, false);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), R"(Bitget API error (400 Bad Request): {"code":"25223","msg":"leverage too high"})");
}

}  // namespace
