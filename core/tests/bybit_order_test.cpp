/*
 * Checks the path of one Bybit order: choosing the category, reading and moving the last price,
 * building the body, signing and sending it, and judging the answer. The pure steps are tested
 * first with tables of exact texts. The fixture tests then place whole orders against a venue with
 * prepared replies and a clock set by hand, which makes timestamps and signatures predictable. A
 * market order goes straight to the order request, while "limit_ioc" reads the ticker first and
 * can fail there before anything is sent.
 */
#include "bybit/order.hpp"

#include "bybit/rest.hpp"
#include "bybit_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using bybit_test::bybit_usage;
using bybit_test::BybitVenueTest;
using bybit_test::kKey;
using bybit_test::kNow;
using bybit_test::kSecret;
using nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;

// The comparison is case-sensitive and has no error path: any other text given here, even "spot"
// or an empty one, selects linear.
TEST(BybitOrderCategory, OnlyExactSpotSelectsSpot) {
    EXPECT_EQ(tolvek::bybit_order_category("SPOT"), "spot");
    for (const char* other : {"spot", "Spot", "USDT-FUTURES", ""})
        EXPECT_EQ(tolvek::bybit_order_category(other), "linear");
}

// Inputs of the body builder and the exact text expected; without a price the order is a market
// order, with one it is a limit order.
struct BodyCase {
    const char* category;
    bool buy;
    double quantity;
    bool reduce_only;
    std::optional<std::string> price;
    const char* body;
};

// The body is compared as text because that text is what gets signed. Quantities are written in
// plain decimals without needless zeros: 1.0 becomes "1", and 0.0000001 stays as it is instead of
// turning into an exponent. Market and limit orders are both sent as IOC. Only the spot market
// order carries marketUnit.
TEST(BybitOrderBody, CompactWithSortedKeysAndTheCategoryRules) {
    const std::vector<BodyCase> cases = {
        {"linear", true, 0.01, false, std::nullopt,
         R"({"category":"linear","orderType":"Market","qty":"0.01","reduceOnly":false,"side":"Buy","symbol":"BTCUSDT","timeInForce":"IOC"})"},
        {"linear", false, 1.0, true, "63050",
         R"({"category":"linear","orderType":"Limit","price":"63050","qty":"1","reduceOnly":true,"side":"Sell","symbol":"BTCUSDT","timeInForce":"IOC"})"},
        // Spot: never reduceOnly; a market order counts in the base coin.
        {"spot", false, 2.0, true, std::nullopt,
         R"({"category":"spot","marketUnit":"baseCoin","orderType":"Market","qty":"2","side":"Sell","symbol":"BTCUSDT","timeInForce":"IOC"})"},
        {"spot", true, 0.0000001, true, "0.1271",
         R"({"category":"spot","orderType":"Limit","price":"0.1271","qty":"0.0000001","side":"Buy","symbol":"BTCUSDT","timeInForce":"IOC"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolvek::build_bybit_order_body(c.category, "BTCUSDT", c.buy, c.quantity, c.reduce_only, c.price),
                  c.body);
    }
}

// A last price as received, the side, and the limit price that must come out.
struct PriceCase {
    const char* last;
    bool buy;
    const char* price;
};

// A buy is priced at 1.03 times the last price and a sale at 0.97 times, rounded to as many
// decimals as the text had. For 0.1234 a buy gives 0.127102, written 0.1271, and a sale 0.119698,
// written 0.1197. Trailing zeros count as decimals, so 100.000 gives 97.000.
TEST(BybitLimitPrice, ThreePercentThroughWithTheReceivedDecimals) {
    const std::vector<PriceCase> cases = {
        {"65000", true, "66950"},           {"65000", false, "63050"},    {"0.1234", true, "0.1271"},
        {"0.1234", false, "0.1197"},        {"1.50", true, "1.54"},  // 1.545 as a double lies just below it
        {"0.00001234", true, "0.00001271"}, {"100.000", false, "97.000"},
    };
    for (const auto& c : cases) {
        auto price = tolvek::bybit_limit_price(c.last, c.buy, "X");
        ASSERT_TRUE(price) << c.last;
        EXPECT_EQ(*price, c.price) << c.last << (c.buy ? " buy" : " sell");
    }
    // The whole text has to be a number: a comma, or a blank after the digits, is refused rather
    // than cut off. The error quotes the text as received.
    for (const char* bad : {"", "abc", "12,5", "1.5 "}) {
        auto price = tolvek::bybit_limit_price(bad, true, "BTCUSDT");
        ASSERT_FALSE(price) << bad;
        EXPECT_EQ(price.error(), fmt::format("Bybit: invalid lastPrice '{}' for BTCUSDT", bad));
    }
}

// The price is handed on as text because its decimals set the precision of the limit price; "1.50"
// has to keep its zero. A JSON number is therefore refused like a missing price. An empty list, a
// list of the wrong type and a missing result give the same error, and ticker rows after the first
// are ignored.
TEST(BybitLimitPrice, LastPriceMustBeTextInTheFirstTicker) {
    auto ok = tolvek::read_bybit_last_price(
        json::parse(R"({"result":{"list":[{"lastPrice":"1.50"},{"lastPrice":"9"}]}})"), "XRPUSDT");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "1.50");
    for (const char* body : {R"({"result":{"list":[]}})", R"({"result":{"list":[{"lastPrice":1.5}]}})",
                             R"({"result":{"list":{}}})", R"({"retCode":10001})", R"({"result":{"list":[{}]}})"}) {
        auto missing = tolvek::read_bybit_last_price(json::parse(body), "XRPUSDT");
        ASSERT_FALSE(missing) << body;
        EXPECT_EQ(missing.error(), "Bybit: cannot get lastPrice for XRPUSDT");
    }
}

const char* kAccepted = R"({"retCode":0,"retMsg":"OK","result":{"orderId":"1321003749386327552","orderLinkId":""}})";

// Doubled braces stand for single ones in a fmt format. The price goes in unchanged, so a test can
// also pass a text that is no number.
std::string ticker(const std::string& last) {
    return fmt::format(R"({{"retCode":0,"result":{{"category":"linear","list":[{{"lastPrice":"{}"}}]}}}})", last);
}

using BybitOrderTest = BybitVenueTest;

// Covers the complete request of a market order: path, body, headers and signature, and the limit
// count taken from the reply.
TEST_F(BybitOrderTest, MarketBuySendsExactlyTheSignedBody) {
    Reply reply = Reply::json(kAccepted);
    reply.headers = {{"X-Bapi-Limit", "10"}, {"X-Bapi-Limit-Status", "9"}};
    venue.on("POST", "/v5/order/create", reply);

    auto answer =
        run(tolvek::place_bybit_order(client, kKey, kSecret, "BTCUSDT", true, 0.01, false, "USDT-FUTURES", "market"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(kAccepted));
    // A market order needs no price, so no ticker may be read.
    EXPECT_TRUE(venue.requests("/v5/market/tickers").empty());

    const auto orders = venue.requests("/v5/order/create");
    ASSERT_EQ(orders.size(), 1u);
    const auto& got = orders[0];
    EXPECT_EQ(got.target, "/v5/order/create");
    EXPECT_EQ(
        got.body,
        R"({"category":"linear","orderType":"Market","qty":"0.01","reduceOnly":false,"side":"Buy","symbol":"BTCUSDT","timeInForce":"IOC"})");
    // A fixed value and not a call to bybit_sign, so a mistake in the signing function cannot hide
    // by appearing on both sides.
    EXPECT_EQ(got.headers.get("X-BAPI-SIGN"), "6d5e4f930f4f72a0f2917e8bd06c9824e3868bcec46583690e768200b5b34a7e");
    EXPECT_EQ(got.headers.get("X-BAPI-TIMESTAMP"), "1700000000000");
    EXPECT_EQ(got.headers.get("X-BAPI-API-KEY"), "test-key");
    EXPECT_EQ(got.headers.get("X-BAPI-SIGN-TYPE"), "2");
    EXPECT_EQ(got.headers.get("X-BAPI-RECV-WINDOW"), "5000");
    EXPECT_EQ(got.headers.get("Content-Type"), "application/json");
    // The list is compared in order and as a whole, so a header sent twice or in another place
    // fails as well.
    EXPECT_EQ(bybit_test::signed_header_names(got.headers),
              (std::vector<std::string>{"x-bapi-api-key", "x-bapi-sign", "x-bapi-sign-type", "x-bapi-timestamp",
                                        "x-bapi-recv-window", "content-type"}));
    ASSERT_TRUE(bybit_usage("/v5/order/create"));
    EXPECT_EQ(bybit_usage("/v5/order/create")->remaining, 9u);
}

// The last price the ticker gives, the symbol, and the limit price expected for a buy.
struct IocCase {
    const char* last;
    const char* symbol;
    const char* price;
};

// The clock moves by 7000 ms while the ticker is being answered, so an order stamped afterwards
// carries 1700000007000. Stamping before the read would give 1700000000000 and fail both the
// timestamp and the signature check.
TEST_F(BybitOrderTest, IocLimitIsPricedOffTheTickerAndStampedAfterIt) {
    for (const IocCase c : {IocCase{"1.50", "XRPUSDT", "1.54"}, IocCase{"65000", "BTCUSDT", "66950"}}) {
        venue.clear_requests();
        // The handler below moves the clock in each turn; without this reset the second order
        // would be stamped 1700000014000.
        clock.set(kNow);
        // The handler captures its own copy of the text, as it runs later, during the request.
        const std::string last = c.last;
        // A slow ticker read: the order must carry the time after it, not before.
        venue.on("GET", "/v5/market/tickers", [this, last](const RecordedRequest&) {
            clock.advance(7000);
            return Reply::json(ticker(last));
        });
        venue.on("POST", "/v5/order/create", Reply::json(kAccepted));

        auto answer = run(
            tolvek::place_bybit_order(client, kKey, kSecret, c.symbol, true, 2.0, true, "USDT-FUTURES", "limit_ioc"));
        ASSERT_TRUE(answer) << answer.error();

        const auto tickers = venue.requests("/v5/market/tickers");
        ASSERT_EQ(tickers.size(), 1u);
        EXPECT_EQ(tickers[0].query, fmt::format("category=linear&symbol={}", c.symbol));
        // The ticker is public, so its request must go out without signing headers even though a
        // key is at hand.
        EXPECT_TRUE(bybit_test::signed_header_names(tickers[0].headers).empty());

        const auto orders = venue.requests("/v5/order/create");
        ASSERT_EQ(orders.size(), 1u);
        const std::string body = fmt::format(
            R"({{"category":"linear","orderType":"Limit","price":"{}","qty":"2","reduceOnly":true,"side":"Buy","symbol":"{}","timeInForce":"IOC"}})",
            c.price, c.symbol);
        EXPECT_EQ(orders[0].body, body);
        EXPECT_EQ(orders[0].headers.get("X-BAPI-TIMESTAMP"), "1700000007000");
        auto expected = tolvek::bybit_sign(kSecret, "1700000007000test-key5000" + body);
        ASSERT_TRUE(expected);
        EXPECT_EQ(orders[0].headers.get("X-BAPI-SIGN"), *expected);
    }
    // A fixed vector for the first case, independent of bybit_sign.
    EXPECT_EQ(
        tolvek::bybit_sign(
            kSecret,
            "1700000007000test-key5000"
            R"({"category":"linear","orderType":"Limit","price":"1.54","qty":"2","reduceOnly":true,"side":"Buy","symbol":"XRPUSDT","timeInForce":"IOC"})")
            .value(),
        "b6ca33446a836ac85d4bc6282d44a301b846e19ff980d1bfe59a45bef3c83e2c");
}

// "SPOT" has to reach both requests: the ticker query and the order body name the same category.
// reduceOnly is passed as true and must still be missing from the body.
TEST_F(BybitOrderTest, SpotLimitReadsTheSpotTicker) {
    venue.on("GET", "/v5/market/tickers", Reply::json(ticker("0.1234")));
    venue.on("POST", "/v5/order/create", Reply::json(kAccepted));
    ASSERT_TRUE(
        run(tolvek::place_bybit_order(client, kKey, kSecret, "ADAUSDT", false, 10.0, true, "SPOT", "limit_ioc")));
    EXPECT_EQ(venue.requests("/v5/market/tickers").at(0).query, "category=spot&symbol=ADAUSDT");
    EXPECT_EQ(
        venue.requests("/v5/order/create").at(0).body,
        R"({"category":"spot","orderType":"Limit","price":"0.1197","qty":"10","side":"Sell","symbol":"ADAUSDT","timeInForce":"IOC"})");
}

// Replies for both endpoints, the order type, the start of the expected error, and how many orders
// may have gone out.
struct OrderFailureCase {
    Reply ticker;
    Reply order;
    const char* order_type;
    std::string error_prefix;
    std::size_t orders_sent;
};

// The market cases send one order and fail on its answer. The code in the body decides, also under
// status 400; a missing retCode is reported as -1 and a missing retMsg as empty text. A body that
// is not JSON gives a decoding error. The limit cases fail at the ticker, through an empty list,
// an unreadable price or a bad body, and must send no order although an accepting reply is ready.
TEST_F(BybitOrderTest, FailuresCarryTheVenueCodeOrStopBeforeSending) {
    const std::vector<OrderFailureCase> cases = {
        {Reply::json(ticker("1")), Reply::json(R"({"retCode":110007,"retMsg":"ab not enough for new order"})"),
         "market", "Bybit order failed: retCode=110007 retMsg=ab not enough for new order", 1},
        {Reply::json(ticker("1")), Reply::json(R"({"retMsg":"?"})"), "market",
         "Bybit order failed: retCode=-1 retMsg=?", 1},
        {Reply::json(ticker("1")), Reply::json(R"({"retCode":110013})", 400), "market",
         "Bybit order failed: retCode=110013 retMsg=", 1},
        {Reply::json(ticker("1")), Reply::text("gateway timeout", 504), "market", "error decoding response body: ", 1},
        {Reply::json(R"({"retCode":0,"result":{"list":[]}})"), Reply::json(kAccepted), "limit_ioc",
         "Bybit: cannot get lastPrice for BTCUSDT", 0},
        {Reply::json(ticker("12,5")), Reply::json(kAccepted), "limit_ioc",
         "Bybit: invalid lastPrice '12,5' for BTCUSDT", 0},
        {Reply::text("<html>", 500), Reply::json(kAccepted), "limit_ioc", "error decoding response body: ", 0},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", "/v5/market/tickers", c.ticker);
        venue.on("POST", "/v5/order/create", c.order);
        auto answer = run(tolvek::place_bybit_order(client, kKey, kSecret, "BTCUSDT", true, 1.0, false, "USDT-FUTURES",
                                                    c.order_type));
        ASSERT_FALSE(answer) << c.error_prefix;
        // Compared by its start, because a decoding error continues with details after the colon.
        EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << answer.error();
        EXPECT_EQ(venue.requests("/v5/order/create").size(), c.orders_sent) << c.error_prefix;
    }
}

// The body outranks the HTTP status: with retCode 0 the order has been accepted, and reporting a
// failure because of the 503 could lead a caller to place it twice.
TEST_F(BybitOrderTest, AnErrorStatusWithRetCodeZeroIsASuccess) {
    venue.on("POST", "/v5/order/create", Reply::json(kAccepted, 503));
    auto answer = run(
        tolvek::place_bybit_order(client, kKey, kSecret, "BTCUSDT", false, 1.0, false, "USDT-FUTURES", "LIMIT_IOC"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["result"]["orderId"], "1321003749386327552");
    // Anything but exactly "limit_ioc" is a market order.
    EXPECT_TRUE(venue.requests("/v5/market/tickers").empty());
}

}  // namespace
