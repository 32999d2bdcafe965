#include "binance/order.hpp"
#include "binance_common/order.hpp"
#include "binance_common/rate_usage.hpp"
#include "binance_common/rest.hpp"
#include "binance_pm/order.hpp"
#include "binance_spot/order.hpp"
#include "binance_test_support.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using Json = nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kKey = "test-key";
constexpr const char* kSecret = "test-secret";

// The four routes, by the name the tables below use.
BinanceOrderRoute route_named(std::string_view name) {
    if (name == "usdm") return binance_usdm_order_route();
    if (name == "pm_um") return binance_pm_order_route("USDT-FUTURES");
    if (name == "pm_margin") return binance_pm_order_route("SPOT");
    return binance_spot_order_route();
}

// An exchange-information answer with the given symbols, each with a LOT_SIZE filter before its
// PRICE_FILTER, whose tickSize member is the given JSON value.
Json rules_answer(const std::vector<std::pair<std::string, Json>>& symbols) {
    Json list = Json::array();
    for (const auto& [symbol, tick] : symbols) {
        Json filters = Json::array();
        filters.push_back({{"filterType", "LOT_SIZE"}, {"minQty", "0.001"}, {"stepSize", "0.001"}});
        filters.push_back({{"filterType", "PRICE_FILTER"}, {"minPrice", "0.01"}, {"tickSize", tick}});
        list.push_back({{"symbol", symbol}, {"filters", filters}});
    }
    return {{"symbols", list}};
}

// ---- Bodies ----

struct BodyCase {
    const char* route;
    bool buy;
    double quantity;
    bool reduce_only;
    std::optional<std::string> price;
    const char* body;
};

TEST(BinanceOrderParams, TemplatesTailsAndReduceOnlyByRoute) {
    const std::vector<BodyCase> cases = {
        {"usdm", false, 0.01, true, std::nullopt, "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true"},
        {"usdm", true, 1.0, false, "66950.6",
         "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&quantity=1&price=66950.6"},
        {"usdm", true, 12.0, true, "103.0",
         "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&quantity=12&price=103.0&reduceOnly=true"},
        {"pm_um", false, 0.003, true, std::nullopt,
         "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.003&reduceOnly=true"},
        // The margin account and spot never send reduceOnly.
        {"pm_margin", false, 0.01, true, std::nullopt,
         "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&sideEffectType=NO_SIDE_EFFECT&newOrderRespType=FULL"},
        {"pm_margin", true, 0.5, false, "103.0",
         "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&quantity=0.5&price=103.0&sideEffectType=NO_SIDE_EFFECT&"
         "newOrderRespType=FULL"},
        {"spot", false, 0.01, true, std::nullopt,
         "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&newOrderRespType=FULL"},
        {"spot", true, 0.0000001, false, "0.05277",
         "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&quantity=0.0000001&price=0.05277&newOrderRespType=FULL"},
        {"spot", true, 0.0, false, std::nullopt,
         "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0&newOrderRespType=FULL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(binance_order_params(route_named(c.route), "BTCUSDT", c.buy, c.quantity, c.reduce_only, c.price),
                  c.body)
            << c.route;
    }
}

TEST(BinanceOrderParams, OutsideTextInTheSymbolIsPercentEncoded) {
    EXPECT_EQ(binance_order_params(binance_spot_order_route(), "BTC&side=BUY", false, 1.0, false, std::nullopt),
              "symbol=BTC%26side%3DBUY&side=SELL&type=MARKET&quantity=1&newOrderRespType=FULL");
}

// ---- IOC prices ----

struct PriceCase {
    bool buy;
    double bid;
    double ask;
    const char* tick;
    const char* price;
};

TEST(BinanceIocPrice, ThreePercentThroughTheBookOnTheTickWithItsDecimals) {
    const std::vector<PriceCase> cases = {
        {true, 99.9, 100.0, "0.10", "103.0"},
        {false, 99.9, 100.0, "0.10", "96.9"},               // 96.903 rounded down
        {true, 65000.4, 65000.5, "0.10", "66950.6"},        // 66950.515 rounded up
        {true, 0.05122, 0.05123, "0.00001000", "0.05277"},  // 0.0527669 rounded up
        {true, 2999.0, 3000.0, "0.01000000", "3090.00"},
        {true, 100.0, 100.0, "0.01000000", "103.00"},
        {false, 100.0, 100.0, "0.01000000", "97.00"},
        {true, 0.0012345, 0.0012345, "0.0001000", "0.0013"},
        {false, 0.0012345, 0.0012345, "0.0001000", "0.0011"},
        {true, 65000.0, 65000.0, "1.00000000", "66950"},
        {false, 64999.0, 65000.0, "5", "63045"},  // 63049.03 down to a multiple of 5
    };
    const BinanceOrderRoute route = binance_spot_order_route();
    for (const auto& c : cases) {
        auto tick = read_binance_tick(route, rules_answer({{"S", c.tick}}).dump(), "S");
        ASSERT_TRUE(tick) << tick.error();
        auto price = binance_ioc_price_text(route, "S", c.buy, {c.bid, c.ask}, *tick);
        ASSERT_TRUE(price) << price.error();
        EXPECT_EQ(*price, c.price) << (c.buy ? "buy at " : "sell at ") << (c.buy ? c.ask : c.bid) << " on " << c.tick;
    }
}

TEST(BinanceIocPrice, ASellBelowOneTickIsRefusedWithTheRawPriceAndTick) {
    const std::vector<std::pair<const char*, const char*>> labels = {
        {"usdm", "Binance"}, {"pm_um", "Binance PM UM"}, {"pm_margin", "Binance PM margin"}, {"spot", "Binance Spot"}};
    for (const auto& [name, label] : labels) {
        auto price = binance_ioc_price_text(route_named(name), "S", false, {0.5, 0.6}, {1.0, 0});
        ASSERT_FALSE(price) << name;
        EXPECT_EQ(price.error(),
                  fmt::format("{} limit_ioc price became non-positive: symbol=S raw=0.485 tick=1", label));
    }
}

// ---- The checks of the book and the rules ----

struct RouteTexts {
    const char* route;
    const char* book;
    const char* no_data;
    const char* no_filters;
    const char* not_found;
    const char* no_tick;
    const char* invalid;
};

TEST(BinanceOrderChecks, EachRouteNamesItsFailures) {
    const std::vector<RouteTexts> routes = {
        {"usdm", "Binance /fapi/v1/ticker/bookTicker invalid bid/ask for S", "Binance exchangeInfo: no data for S",
         "Binance exchangeInfo: no filters for S", "Binance exchangeInfo: PRICE_FILTER tickSize not found for S",
         "Binance exchangeInfo: no tickSize for S", "Binance exchangeInfo: invalid tickSize 0.1x"},
        {"pm_um", "Binance PM UM /fapi/v1/ticker/bookTicker invalid bid/ask for S",
         "Binance PM UM exchangeInfo: no data for S", "Binance PM UM exchangeInfo: no filters for S",
         "Binance PM UM exchangeInfo: PRICE_FILTER tickSize not found for S",
         "Binance PM UM exchangeInfo: no PRICE_FILTER tickSize for S",
         "Binance PM UM exchangeInfo: invalid tickSize 0.1x"},
        {"pm_margin", "Binance PM margin /api/v3/ticker/bookTicker invalid bid/ask for S",
         "Binance PM margin exchangeInfo: no data for S", "Binance PM margin exchangeInfo: no filters for S",
         "Binance PM margin exchangeInfo: PRICE_FILTER tickSize not found for S",
         "Binance PM margin exchangeInfo: no PRICE_FILTER tickSize for S",
         "Binance PM margin exchangeInfo: invalid tickSize 0.1x"},
        {"spot", "Binance Spot /api/v3/ticker/bookTicker invalid bid/ask for S",
         "Binance Spot exchangeInfo: symbol S not found", "Binance Spot exchangeInfo: no filters for S",
         "Binance Spot exchangeInfo: PRICE_FILTER tickSize not found for S",
         "Binance Spot exchangeInfo: no PRICE_FILTER tickSize for S",
         "Binance Spot exchangeInfo: invalid tickSize 0.1x"},
    };
    const std::vector<Json> bad_books = {
        Json::parse(R"({"code":-1121,"msg":"Invalid symbol."})"), Json::parse(R"({"bidPrice":"0","askPrice":"1"})"),
        Json::parse(R"({"bidPrice":"1","askPrice":"-2"})"),
        Json::parse(R"({"bidPrice":1.5,"askPrice":"2"})"),  // a number, not text
        Json::parse(R"({"bidPrice":"abc","askPrice":"2"})"),      Json::parse(R"({"bidPrice":"inf","askPrice":"2"})"),
        Json::parse(R"([{"bidPrice":"1","askPrice":"2"}])"),
    };
    const Json no_price_filter =
        Json::parse(R"({"symbols":[{"symbol":"S","filters":[{"filterType":"LOT_SIZE","stepSize":"0.1"}]}]})");
    const Json filters_not_array = Json::parse(R"({"symbols":[{"symbol":"S","filters":{}}]})");
    for (const auto& texts : routes) {
        const BinanceOrderRoute route = route_named(texts.route);
        for (const Json& book : bad_books) {
            auto read = read_binance_book(route, book, "S");
            ASSERT_FALSE(read) << book.dump();
            EXPECT_EQ(read.error(), texts.book) << book.dump();
        }
        auto good = read_binance_book(route, Json::parse(R"({"bidPrice":"99.9","askPrice":"100.0"})"), "S");
        ASSERT_TRUE(good) << good.error();
        EXPECT_EQ(good->bid, 99.9);
        EXPECT_EQ(good->ask, 100.0);

        const std::vector<std::pair<Json, const char*>> rules = {
            {Json::parse(R"({"symbols":{}})"), texts.no_data},
            {Json::parse(R"({"code":-1121})"), texts.no_data},
            {rules_answer({{"s", "0.1"}, {"SS", "0.1"}}), texts.no_data},  // exact, case-sensitive
            {filters_not_array, texts.no_filters},
            {no_price_filter, texts.not_found},
            {rules_answer({{"S", 0.1}}), texts.no_tick},
            {rules_answer({{"S", nullptr}}), texts.no_tick},
            {rules_answer({{"S", "0.1x"}}), texts.invalid},
            {rules_answer({{"S", "0"}}), texts.not_found},
            {rules_answer({{"S", "-0.01"}}), texts.not_found},
        };
        for (const auto& [answer, text] : rules) {
            auto tick = read_binance_tick(route, answer.dump(), "S");
            ASSERT_FALSE(tick) << texts.route << " " << answer.dump();
            EXPECT_EQ(tick.error(), text) << answer.dump();
        }
        auto unreadable = read_binance_tick(route, "<html>busy</html>", "S");
        ASSERT_FALSE(unreadable);
        EXPECT_TRUE(unreadable.error().starts_with("error decoding response body: ")) << unreadable.error();
    }
}

TEST(BinanceOrderChecks, TheFirstMatchingSymbolAndFilterGiveTheTick) {
    Json answer = rules_answer({{"ETHUSDT", "0.01"}, {"BTCUSDT", "0.10000000"}, {"BTCUSDT", "5"}});
    answer["symbols"][1]["filters"].push_back({{"filterType", "PRICE_FILTER"}, {"tickSize", "1"}});
    auto tick = read_binance_tick(binance_usdm_order_route(), answer.dump(), "BTCUSDT");
    ASSERT_TRUE(tick) << tick.error();
    EXPECT_EQ(tick->tick, 0.1);
    EXPECT_EQ(tick->decimals, 1u);
}

// ---- Over the loopback ----

class BinanceOrderLoopback : public ::testing::Test {
protected:
    void TearDown() override { net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return net::run_local(std::move(job));
    }

    static BinanceOrderArgs args(std::string symbol, bool buy, double quantity, bool reduce_only,
                                 std::string order_type) {
        BinanceOrderArgs a;
        a.api_key = kKey;
        a.secret = kSecret;
        a.symbol = std::move(symbol);
        a.buy = buy;
        a.quantity = quantity;
        a.reduce_only = reduce_only;
        a.order_type = std::move(order_type);
        return a;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : venue.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.http_url()};
    testkit::TestClock clock{kNow};
    net::HttpClient client;
};

// The signed tail binance_signed_post adds: "&timestamp={now}&signature={64 hex digits}".
void expect_signed_tail(const std::string& body, std::size_t prefix_size) {
    const std::string tail = body.substr(prefix_size);
    const std::string stamp = fmt::format("&timestamp={}&signature=", kNow);
    ASSERT_TRUE(tail.starts_with(stamp)) << body;
    EXPECT_EQ(tail.size(), stamp.size() + 64) << body;
}

struct SpotIocCase {
    bool buy;
    const char* book;
    const char* prefix;
};

TEST_F(BinanceOrderLoopback, SpotIocOrderReadsBookThenRulesThenPostsTheLimitBody) {
    const std::vector<SpotIocCase> cases = {
        {true, R"({"symbol":"S","bidPrice":"99.9","askPrice":"100.0"})",
         "symbol=S&side=BUY&type=LIMIT&timeInForce=IOC&quantity=0.5&price=103.0&newOrderRespType=FULL"},
        {false, R"({"symbol":"S","bidPrice":"99.9","askPrice":"100.0"})",
         "symbol=S&side=SELL&type=LIMIT&timeInForce=IOC&quantity=0.5&price=96.9&newOrderRespType=FULL"},
        {true, R"({"symbol":"S","bidPrice":"65000.4","askPrice":"65000.5"})",
         "symbol=S&side=BUY&type=LIMIT&timeInForce=IOC&quantity=0.5&price=66950.6&newOrderRespType=FULL"},
    };
    venue.on("GET", "/api/v3/exchangeInfo", Reply::json(rules_answer({{"S", "0.10"}}).dump()));
    venue.on("POST", "/api/v3/order", Reply::json(R"({"orderId":28,"status":"FILLED"})"));
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", "/api/v3/ticker/bookTicker", Reply::json(c.book));
        auto answer = run(place_binance_spot_order(client, args("S", c.buy, 0.5, false, "limit_ioc")));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, Json::parse(R"({"orderId":28,"status":"FILLED"})"));

        const auto requests = venue.requests();
        ASSERT_EQ(paths(), (std::vector<std::string>{"GET /api/v3/ticker/bookTicker", "GET /api/v3/exchangeInfo",
                                                     "POST /api/v3/order"}));
        EXPECT_EQ(requests[0].query, "symbol=S");
        EXPECT_EQ(requests[1].query, "symbol=S");
        // Market data is public: no key goes with it.
        EXPECT_FALSE(requests[0].headers.contains("X-MBX-APIKEY"));
        EXPECT_FALSE(requests[1].headers.contains("X-MBX-APIKEY"));
        const std::string& body = requests[2].body;
        ASSERT_TRUE(body.starts_with(c.prefix)) << body;
        expect_signed_tail(body, std::string_view(c.prefix).size());
        EXPECT_EQ(requests[2].headers.get("X-MBX-APIKEY"), kKey);
        EXPECT_EQ(requests[2].headers.get("Content-Type"), "application/x-www-form-urlencoded");
    }
}

TEST_F(BinanceOrderLoopback, ABookWithoutABidFailsAndSendsNothingMore) {
    Reply refused = Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400);
    refused.headers.add("X-MBX-USED-WEIGHT-1M", "21");
    venue.on("GET", "/api/v3/ticker/bookTicker", refused);
    auto answer = run(place_binance_spot_order(client, args("S", true, 1.0, false, "limit_ioc")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Binance Spot /api/v3/ticker/bookTicker invalid bid/ask for S");
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /api/v3/ticker/bookTicker"});
    // The refused answer still counted against the spot weight.
    const auto usage = binance_test::binance_usage("weight (spot)");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->remaining, kBinanceSpotWeightLimit - 21);
}

TEST_F(BinanceOrderLoopback, UsdmRulesAreTheWholeListAndATickOfZeroSendsNoOrder) {
    venue.on("GET", "/fapi/v1/ticker/bookTicker", Reply::json(R"({"bidPrice":"65000.0","askPrice":"65000.1"})"));
    Reply rules = Reply::json(rules_answer({{"ETHUSDT", "0.01"}, {"BTCUSDT", "0"}}).dump());
    rules.headers.add("X-MBX-USED-WEIGHT-1M", "45");
    venue.on("GET", "/fapi/v1/exchangeInfo", rules);
    auto answer = run(place_binance_order(client, args("BTCUSDT", true, 0.01, false, "limit_ioc")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Binance exchangeInfo: PRICE_FILTER tickSize not found for BTCUSDT");
    const auto requests = venue.requests();
    ASSERT_EQ(paths(), (std::vector<std::string>{"GET /fapi/v1/ticker/bookTicker", "GET /fapi/v1/exchangeInfo"}));
    EXPECT_EQ(requests[0].query, "symbol=BTCUSDT");
    EXPECT_EQ(requests[1].query, "");
    const auto usage = binance_test::binance_usage("weight (futures)");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->remaining, kBinanceFuturesWeightLimit - 45);
}

TEST_F(BinanceOrderLoopback, ReduceOnlyMarketSellIsMarkedOnUsdmAndNotOnSpot) {
    venue.on("POST", "/fapi/v1/order", Reply::json(R"({"orderId":1})"));
    venue.on("POST", "/api/v3/order", Reply::json(R"({"orderId":2})"));
    ASSERT_TRUE(run(place_binance_order(client, args("BTCUSDT", false, 0.01, true, "market"))));
    ASSERT_TRUE(run(place_binance_spot_order(client, args("BTCUSDT", false, 0.01, true, "market"))));
    // A market order makes no other request.
    ASSERT_EQ(paths(), (std::vector<std::string>{"POST /fapi/v1/order", "POST /api/v3/order"}));
    const auto requests = venue.requests();
    // printf 'symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true&timestamp=1700000000000' |
    //   openssl dgst -sha256 -hmac test-secret
    EXPECT_EQ(requests[0].body,
              "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true&timestamp=1700000000000&signature="
              "8c3ecb9ab46b79c9b72b9dcb95e5051e2208896e8ee58363b989cb27f7039c01");
    const std::string spot_prefix = "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&newOrderRespType=FULL";
    ASSERT_TRUE(requests[1].body.starts_with(spot_prefix)) << requests[1].body;
    expect_signed_tail(requests[1].body, spot_prefix.size());
}

struct PmCase {
    const char* product_type;
    const char* order_path;
    const char* body_prefix;
};

TEST_F(BinanceOrderLoopback, PortfolioMarginRoutesByExactSpotProductType) {
    const std::vector<PmCase> cases = {
        {"SPOT", "/papi/v1/margin/order",
         "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&sideEffectType=NO_SIDE_EFFECT&newOrderRespType=FULL"},
        {"spot", "/papi/v1/um/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true"},
        {"USDT-FUTURES", "/papi/v1/um/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true"},
        {"COIN-FUTURES", "/papi/v1/um/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true"},
        {"", "/papi/v1/um/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true"},
    };
    venue.on("POST", "/papi/v1/margin/order", Reply::json(R"({"orderId":3})"));
    venue.on("POST", "/papi/v1/um/order", Reply::json(R"({"orderId":4})"));
    for (const auto& c : cases) {
        venue.clear_requests();
        auto answer = run(place_binance_pm_order(client, args("BTCUSDT", false, 0.01, true, "market"), c.product_type));
        ASSERT_TRUE(answer) << answer.error();
        const auto requests = venue.requests();
        ASSERT_EQ(requests.size(), 1u) << c.product_type;
        EXPECT_EQ(requests[0].path, c.order_path) << c.product_type;
        ASSERT_TRUE(requests[0].body.starts_with(c.body_prefix)) << requests[0].body;
        expect_signed_tail(requests[0].body, std::string_view(c.body_prefix).size());
    }
}

TEST_F(BinanceOrderLoopback, PortfolioMarginLimitOrdersReadTheirOwnMarketsBook) {
    venue.on("GET", "/api/v3/ticker/bookTicker", Reply::json(R"({"bidPrice":"10.0","askPrice":"10.1"})"));
    venue.on("GET", "/api/v3/exchangeInfo", Reply::json(rules_answer({{"BTCUSDT", "0.1"}}).dump()));
    venue.on("GET", "/fapi/v1/ticker/bookTicker", Reply::json(R"({"bidPrice":"20.0","askPrice":"20.1"})"));
    venue.on("GET", "/fapi/v1/exchangeInfo", Reply::json(rules_answer({{"BTCUSDT", "0.1"}}).dump()));
    venue.on("POST", "/papi/v1/margin/order", Reply::json(R"({"orderId":5})"));
    venue.on("POST", "/papi/v1/um/order", Reply::json(R"({"orderId":6})"));

    ASSERT_TRUE(run(place_binance_pm_order(client, args("BTCUSDT", true, 1.0, true, "limit_ioc"), "SPOT")));
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/v3/ticker/bookTicker", "GET /api/v3/exchangeInfo",
                                                 "POST /papi/v1/margin/order"}));
    EXPECT_TRUE(venue.requests()[2].body.starts_with(
        "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&quantity=1&price=10.5&sideEffectType=NO_SIDE_EFFECT&"
        "newOrderRespType=FULL&timestamp="))
        << venue.requests()[2].body;

    venue.clear_requests();
    ASSERT_TRUE(run(place_binance_pm_order(client, args("BTCUSDT", true, 1.0, true, "limit_ioc"), "USDT-FUTURES")));
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /fapi/v1/ticker/bookTicker", "GET /fapi/v1/exchangeInfo",
                                                 "POST /papi/v1/um/order"}));
    EXPECT_TRUE(venue.requests()[2].body.starts_with(
        "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&quantity=1&price=20.8&reduceOnly=true&timestamp="))
        << venue.requests()[2].body;
}

TEST_F(BinanceOrderLoopback, TheVenuesRefusalAndUnreadableAnswersComeBackAsTheirTexts) {
    // A zero quantity is sent as it is: the venue's refusal is the answer (the health check reads it).
    venue.on("POST", "/fapi/v1/order",
             Reply::json(R"({"code":-4003,"msg":"Quantity less than or equal to zero."})", 400));
    auto refused = run(place_binance_order(client, args("BTCUSDT", true, 0.0, false, "market")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Binance API error: code=-4003 msg=Quantity less than or equal to zero.");
    EXPECT_TRUE(venue.requests("/fapi/v1/order")[0].body.starts_with(
        "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0&timestamp="));

    venue.on("GET", "/api/v3/ticker/bookTicker", Reply::text("<html>busy</html>", 503));
    auto unreadable = run(place_binance_spot_order(client, args("S", true, 1.0, false, "limit_ioc")));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("error decoding response body: ")) << unreadable.error();
    EXPECT_TRUE(venue.requests("/api/v3/exchangeInfo").empty());
    EXPECT_TRUE(venue.requests("/api/v3/order").empty());
}

}  // namespace
