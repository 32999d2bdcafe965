#include "bingx/order.hpp"

#include "bingx_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using bingx_test::BingxVenueTest;
using bingx_test::kKey;
using bingx_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::QueryParams;

constexpr const char* kOrderPath = "/openApi/swap/v2/trade/order";
constexpr const char* kBookPath = "/openApi/swap/v2/quote/bookTicker";
constexpr const char* kContractsPath = "/openApi/swap/v2/quote/contracts";

TEST(BingxOrderParams, BuiltInTheTableOrderWithLimitFieldsAndReduceOnlyOnlyWhenSet) {
    EXPECT_EQ(tolvek::build_bingx_order_params("BTC-USDT", true, 0.01, false, std::nullopt),
              (QueryParams{{"symbol", "BTC-USDT"},
                           {"side", "BUY"},
                           {"positionSide", "BOTH"},
                           {"quantity", "0.01"},
                           {"type", "MARKET"}}));
    EXPECT_EQ(tolvek::build_bingx_order_params("ETH-USDC", false, 2.0, true, "1.1975"),
              (QueryParams{{"symbol", "ETH-USDC"},
                           {"side", "SELL"},
                           {"positionSide", "BOTH"},
                           {"quantity", "2"},
                           {"type", "LIMIT"},
                           {"timeInForce", "IOC"},
                           {"price", "1.1975"},
                           {"reduceOnly", "true"}}));
}

struct BookCase {
    const char* reply;
    double bid;
    double ask;
    const char* error;  // nullptr: read
};

TEST(BingxBestBidAsk, TheEnvelopeThenTheEntryOfTheArrayOrTheObject) {
    const std::vector<BookCase> cases = {
        {R"({"code":0,"data":{"bidPrice":"1.1","askPrice":"1.2"}})", 1.1, 1.2, nullptr},
        {R"({"code":0,"data":[{"bidPrice":"2.1","askPrice":"2.2"},{"bidPrice":"9","askPrice":"9"}]})", 2.1, 2.2,
         nullptr},
        // Numbers instead of text, and no data at all, read as 0 (the arm then refuses the book).
        {R"({"code":0,"data":{"bidPrice":1.1,"askPrice":1.2}})", 0.0, 0.0, nullptr},
        {R"({"code":0})", 0.0, 0.0, nullptr},
        {R"({"code":0,"data":[]})", 0, 0, "BingX bookTicker: no data for BTC-USDT"},
        {R"({"code":"0","data":{"bidPrice":"1","askPrice":"1"}})", 0, 0,
         R"(BingX bookTicker(BTC-USDT): code="0" msg=null)"},
        {R"({"code":100400,"msg":"symbol not exist"})", 0, 0,
         R"(BingX bookTicker(BTC-USDT): code=100400 msg="symbol not exist")"},
        {R"({"msg":{"detail":1}})", 0, 0, R"(BingX bookTicker(BTC-USDT): code=null msg={"detail":1})"},
        {R"([])", 0, 0, "BingX bookTicker(BTC-USDT): code=null msg=null"},
    };
    for (const auto& c : cases) {
        auto book = tolvek::read_bingx_best_bid_ask(json::parse(c.reply), "BTC-USDT");
        if (c.error == nullptr) {
            ASSERT_TRUE(book) << c.reply << ": " << book.error();
            EXPECT_EQ(book->bid, c.bid) << c.reply;
            EXPECT_EQ(book->ask, c.ask) << c.reply;
        } else {
            ASSERT_FALSE(book) << c.reply;
            EXPECT_EQ(book.error(), c.error);
        }
    }
}

struct TickCase {
    const char* reply;
    double tick;
    const char* error;  // nullptr: read
};

TEST(BingxPriceTick, TenToTheMinusThePrecisionOfTheFirstContract) {
    const std::vector<TickCase> cases = {
        {R"({"code":0,"data":[{"pricePrecision":4},{"pricePrecision":1}]})", 0.0001, nullptr},
        {R"({"code":0,"data":[{"pricePrecision":0}]})", 1.0, nullptr},
        {R"({"code":0,"data":[{"symbol":"BTC-USDT"}]})", 1.0, nullptr},
        {R"({"code":0,"data":[{"pricePrecision":"4"}]})", 1.0, nullptr},
        {R"({"code":0,"data":[{"pricePrecision":2.5}]})", 1.0, nullptr},
        {R"({"code":0,"data":[]})", 0, "BingX contracts: no data for BTC-USDT"},
        {R"({"code":0,"data":{"pricePrecision":4}})", 0, "BingX contracts: no data for BTC-USDT"},
        {R"({"code":0})", 0, "BingX contracts: no data for BTC-USDT"},
        {R"({"code":109400,"msg":"bad"})", 0, R"(BingX contracts(BTC-USDT): code=109400 msg="bad")"},
    };
    for (const auto& c : cases) {
        auto tick = tolvek::read_bingx_price_tick(json::parse(c.reply), "BTC-USDT");
        if (c.error == nullptr) {
            ASSERT_TRUE(tick) << c.reply << ": " << tick.error();
            EXPECT_DOUBLE_EQ(*tick, c.tick) << c.reply;
        } else {
            ASSERT_FALSE(tick) << c.reply;
            EXPECT_EQ(tick.error(), c.error);
        }
    }
}

class BingxOrderTest : public BingxVenueTest {
protected:
    tolvek::OrderResponse place(std::string symbol, bool buy, double quantity, bool reduce_only,
                                std::string order_type) {
        return run(tolvek::place_bingx_order(kKey, kSecret, std::move(symbol), buy, quantity, reduce_only,
                                             std::move(order_type)));
    }
};

TEST_F(BingxOrderTest, MarketBuySendsTheSortedSignedQueryWithNoBodyAndNoLookUps) {
    venue.on("POST", kOrderPath, Reply::json(R"({"code":0,"msg":"","data":{"order":{"orderId":1735950529123}}})"));
    auto answer = place("BTCUSDT", true, 0.01, false, "market");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"({"code":0,"msg":"","data":{"order":{"orderId":1735950529123}}})"));

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kOrderPath);
    // printf 'positionSide=BOTH&quantity=0.01&recvWindow=5000&side=BUY&symbol=BTC-USDT&timestamp=1700000000000&
    //   type=MARKET' | openssl dgst -sha256 -hmac test-secret
    EXPECT_EQ(requests[0].query,
              "positionSide=BOTH&quantity=0.01&recvWindow=5000&side=BUY&symbol=BTC-USDT&timestamp=1700000000000&"
              "type=MARKET&signature=2e3edd3062f672f3460b32c180a9fe494ba131da4ae16b4b560097001d6a4cbc");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].headers.get("X-BX-APIKEY"), kKey);
    EXPECT_EQ(requests[0].headers.get_all("X-SOURCE-KEY"), std::vector<std::string_view>{"TOLVEK-CORE"});
}

struct LimitCase {
    const char* symbol;
    bool buy;
    const char* book;
    const char* contracts;
    const char* query_prefix;  // the order's query up to "&recvWindow"
};

TEST_F(BingxOrderTest, LimitOrderLooksUpBookAndPrecisionThenSendsTheIocPrice) {
    const std::vector<LimitCase> cases = {
        {"BTCUSDT", true, R"({"code":0,"data":{"bidPrice":"1.23455","askPrice":"1.23456"}})",
         R"({"code":0,"data":[{"pricePrecision":4}]})", "positionSide=BOTH&price=1.2716&quantity=0.5"},
        {"BTC-USDT", false, R"({"code":0,"data":[{"bidPrice":"1.23456","askPrice":"1.23457"}]})",
         R"({"code":0,"data":[{"pricePrecision":4}]})", "positionSide=BOTH&price=1.1975&quantity=0.5"},
        {"BTCUSDT", true, R"({"code":0,"data":{"bidPrice":"99","askPrice":"100"}})",
         R"({"code":0,"data":[{"pricePrecision":2}]})", "positionSide=BOTH&price=103&quantity=0.5"},
        {"BTCUSDT", false, R"({"code":0,"data":{"bidPrice":"0.123456","askPrice":"0.2"}})",
         R"({"code":0,"data":[{"pricePrecision":4}]})", "positionSide=BOTH&price=0.1197&quantity=0.5"},
    };
    venue.on("POST", kOrderPath, Reply::json(R"({"code":0,"data":{}})"));
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", kBookPath, Reply::json(c.book));
        venue.on("GET", kContractsPath, Reply::json(c.contracts));
        auto answer = place(c.symbol, c.buy, 0.5, true, "limit_ioc");
        ASSERT_TRUE(answer) << answer.error();
        const auto requests = venue.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].path, kBookPath);
        EXPECT_EQ(requests[1].path, kContractsPath);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(requests[i].method, "GET");
            EXPECT_EQ(requests[i].query, "symbol=BTC-USDT");
            EXPECT_EQ(requests[i].headers.get("X-SOURCE-KEY"), "TOLVEK-CORE");
            EXPECT_FALSE(requests[i].headers.contains("X-BX-APIKEY"));  // public look-ups carry no key
        }
        const std::string& query = requests[2].query;
        EXPECT_TRUE(query.starts_with(std::string(c.query_prefix) + "&recvWindow=5000&reduceOnly=true&side=" +
                                      (c.buy ? "BUY" : "SELL") + "&symbol=BTC-USDT&timeInForce=IOC&timestamp="))
            << query;
        EXPECT_NE(query.find("&type=LIMIT&signature="), std::string::npos) << query;
    }
}

TEST_F(BingxOrderTest, LimitPathRefusalsEndTheOrderBeforeItIsSent) {
    struct Case {
        const char* book;
        const char* contracts;
        const char* error;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {R"({"code":0,"data":{"bidPrice":"0.5","askPrice":"0.6"}})", R"({"code":0,"data":[{"pricePrecision":0}]})",
         "BingX limit_ioc price became non-positive: symbol=BTCUSDT raw=0.485 tick=1", 2},
        // Both sides are required even for a sell.
        {R"({"code":0,"data":{"bidPrice":"0.5","askPrice":"0"}})", R"({"code":0,"data":[{"pricePrecision":0}]})",
         "BingX limit_ioc: best bid/ask unavailable for BTCUSDT", 1},
        {R"({"code":0,"data":{"bidPrice":0.5,"askPrice":0.6}})", R"({"code":0,"data":[]})",
         "BingX limit_ioc: best bid/ask unavailable for BTCUSDT", 1},
        {R"({"code":"0","data":{"bidPrice":"0.5","askPrice":"0.6"}})", R"({"code":0,"data":[]})",
         R"(BingX bookTicker(BTC-USDT): code="0" msg=null)", 1},
        {R"({"code":0,"data":{"bidPrice":"0.5","askPrice":"0.6"}})", R"({"code":0,"data":[]})",
         "BingX contracts: no data for BTC-USDT", 2},
        {"<html>busy</html>", R"({"code":0,"data":[]})", "error decoding response body: ", 1},
    };
    venue.on("POST", kOrderPath, Reply::json(R"({"code":0,"data":{}})"));
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", kBookPath, Reply::json(c.book));
        venue.on("GET", kContractsPath, Reply::json(c.contracts));
        auto answer = place("BTCUSDT", false, 1.0, false, "limit_ioc");
        ASSERT_FALSE(answer) << c.book;
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        EXPECT_EQ(venue.requests().size(), c.requests) << c.error;
        EXPECT_TRUE(venue.requests(kOrderPath).empty()) << c.error;
    }
}

TEST_F(BingxOrderTest, ARefusedOrderNamesThePathAndTheVenuesCode) {
    venue.on("POST", kOrderPath, Reply::json(R"({"code":101204,"msg":"Insufficient margin"})", 400));
    auto answer = place("ETHUSDT", false, 0.1, true, "market");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "BingX /openApi/swap/v2/trade/order: code=101204 msg=Insufficient margin");
    ASSERT_EQ(venue.requests().size(), 1u);
    EXPECT_TRUE(venue.requests()[0].query.starts_with(
        "positionSide=BOTH&quantity=0.1&recvWindow=5000&reduceOnly=true&side=SELL&symbol=ETH-USDT&timestamp="));
}

}  // namespace
