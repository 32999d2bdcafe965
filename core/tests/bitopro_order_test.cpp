#include "bitopro/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitopro/rest.hpp"
#include "bitopro_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bitopro_test::BitoproVenueTest;
using bitopro_test::kKey;
using bitopro_test::kSecret;
using nlohmann::json;
using testkit::Reply;

TEST(BitoproBuyAmount, TheCostAtTheAskRoundedUpToHundredths) {
    struct Case {
        double ask;
        double quantity;
        const char* amount;
    };
    const std::vector<Case> cases = {
        {3000000.123, 0.5, "1500000.07"},                             // 1500000.0615
        {2500.0, 0.333, "832.5"},         {101.0001, 1.0, "101.01"},  // never rounded down
        {3000000.0, 0.0015, "4500"},      {3000000.0, 0.0, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvek::plain_decimal(tolvek::bitopro_buy_amount(c.ask, c.quantity)), c.amount) << c.ask;
}

TEST(BitoproBestAsk, TheFirstAskPriceAsAPositiveTextNumber) {
    auto ask = tolvek::read_bitopro_best_ask(
        json::parse(R"({"asks":[{"price":"3000000.123","amount":"1"},{"price":"3000001"}],"bids":[]})"), "btc_twd");
    ASSERT_TRUE(ask) << ask.error();
    EXPECT_EQ(*ask, 3000000.123);
    for (const char* book :
         {R"({"asks":[]})", R"({"bids":[{"price":"1"}]})", R"({"asks":{"price":"1"}})",
          R"({"asks":[{"price":3000000}]})", R"({"asks":[{"price":"0"}]})", R"({"asks":[{"price":"-1"}]})",
          R"({"asks":[{"price":"abc"}]})", R"({"asks":[{"price":"nan"}]})", R"({"asks":["3000000"]})", R"([])"}) {
        auto bad = tolvek::read_bitopro_best_ask(json::parse(book), "btc_twd");
        ASSERT_FALSE(bad) << book;
        EXPECT_EQ(bad.error(), "BitoPro: cannot get ask price for btc_twd");
    }
}

TEST(BitoproOrderPaths, ThePairIsOnePathSegment) {
    EXPECT_EQ(tolvek::bitopro_order_path("btc_twd"), "/orders/btc_twd");
    EXPECT_EQ(tolvek::bitopro_order_book_path("btc_twd"), "/order-book/btc_twd?limit=1");
    EXPECT_EQ(tolvek::bitopro_order_path("../accounts"), "/orders/..%2Faccounts");
    EXPECT_EQ(tolvek::bitopro_order_book_path("a?b"), "/order-book/a%3Fb?limit=1");
}

class BitoproOrderTest : public BitoproVenueTest {};

TEST_F(BitoproOrderTest, ABuyReadsTheBookFirstAndSpendsTheCostInTwd) {
    tolvek::log::Capture logs;
    venue.on("GET", "/v3/order-book/btc_twd", Reply::json(R"({"asks":[{"price":"3000000.123","amount":"0.2"}]})"));
    venue.on("POST", "/v3/orders/btc_twd", Reply::json(R"({"orderId":"7788","action":"BUY"})"));
    auto answer = run(tolvek::place_bitopro_order(client, kKey, kSecret, "btc_twd", true, 0.5));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"({"orderId":"7788","action":"BUY"})"));

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v3/order-book/btc_twd");
    EXPECT_EQ(requests[0].query, "limit=1");
    EXPECT_TRUE(bitopro_test::bitopro_headers(requests[0].headers).empty());  // public

    const std::string body = R"({"action":"BUY","amount":"1500000.07","timestamp":1700000000000,"type":"MARKET"})";
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/v3/orders/btc_twd");
    EXPECT_EQ(requests[1].body, body);
    // printf '%s' "$body" | openssl base64 -A, then that text | openssl dgst -sha384 -hmac test-secret
    const std::vector<tolvek::net::HttpHeaders::Item> expected = {
        {"X-BITOPRO-APIKEY", kKey},
        {"X-BITOPRO-PAYLOAD",
         "eyJhY3Rpb24iOiJCVVkiLCJhbW91bnQiOiIxNTAwMDAwLjA3IiwidGltZXN0YW1wIjoxNzAwMDAwMDAwMDAwLCJ0eXBlIjoiTUFSS0VUIn0"
         "="},
        {"X-BITOPRO-SIGNATURE",
         "09053b3e248fc2fb07b8b20e3526279db7c323e8915b74a3de603baa1671a9c0e892c85d5d5dbb77dbc1bd8fad2a7f2d"},
    };
    EXPECT_EQ(bitopro_test::bitopro_headers(requests[1].headers), expected);
    EXPECT_EQ(requests[1].headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info,
                              "BitoPro market BUY: btc_twd qty=0.5 → TWD=1500000.07 (ask=3000000.123)"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, R"(BitoPro place_order response: {"action":"BUY")"));
}

TEST_F(BitoproOrderTest, ASellSpendsNoBookReadAndSendsTheBaseQuantity) {
    tolvek::log::Capture logs;
    venue.on("POST", "/v3/orders/btc_twd", Reply::json(R"({"orderId":"1"})"));
    ASSERT_TRUE(run(tolvek::place_bitopro_order(client, kKey, kSecret, "btc_twd", false, 0.5)));
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"action":"SELL","amount":"0.5","timestamp":1700000000000,"type":"MARKET"})");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "BitoPro market SELL: btc_twd qty=0.5"));
}

TEST_F(BitoproOrderTest, ABookWithoutAnAskSendsNoOrder) {
    venue.on("GET", "/v3/order-book/btc_twd", Reply::json(R"({"asks":[],"bids":[{"price":"2999999"}]})"));
    venue.on("POST", "/v3/orders/btc_twd", Reply::json(R"({"orderId":"1"})"));
    auto answer = run(tolvek::place_bitopro_order(client, kKey, kSecret, "btc_twd", true, 0.5));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "BitoPro: cannot get ask price for btc_twd");
    EXPECT_TRUE(venue.requests("/v3/orders/btc_twd").empty());
}

TEST_F(BitoproOrderTest, ARefusedStatusFailsEvenWithoutATextError) {
    struct Case {
        Reply reply;
        const char* error;  // nullptr: placed
    };
    const std::vector<Case> cases = {
        {Reply::json(R"({"message":"amount too small","code":400})", 400),
         R"(BitoPro API error: {"code":400,"message":"amount too small"})"},
        {Reply::json(R"({"error":{"reason":"x"}})", 500), R"(BitoPro API error: {"error":{"reason":"x"}})"},
        {Reply::json(R"({"error":"Balance for twd not enough"})", 400),
         "BitoPro API error: Balance for twd not enough"},
        {Reply::json(R"({"error":"Invalid amount"})"), "BitoPro API error: Invalid amount"},
        {Reply::text("<html>bad gateway</html>", 502), "error decoding response body: "},
        // Within 200-299 an error member that is not text is no error.
        {Reply::json(R"({"orderId":"9","error":7})"), nullptr},
        {Reply::json(R"({"orderId":"9"})", 201), nullptr},
    };
    for (const auto& c : cases) {
        venue.on("POST", "/v3/orders/btc_twd", c.reply);
        auto answer = run(tolvek::place_bitopro_order(client, kKey, kSecret, "btc_twd", false, 0.5));
        if (c.error == nullptr) {
            EXPECT_TRUE(answer) << c.reply.body << ": " << answer.error();
        } else {
            ASSERT_FALSE(answer) << c.reply.body;
            EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        }
    }
}

}  // namespace
