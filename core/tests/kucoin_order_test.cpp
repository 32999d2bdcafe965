#include "kucoin/order.hpp"

#include "kucoin_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kucoin_test::contract_reply;
using kucoin_test::kKey;
using kucoin_test::kPassphrase;
using kucoin_test::kSecret;
using kucoin_test::KucoinVenueTest;
using kucoin_test::ok_reply;
using nlohmann::json;
using testkit::Reply;

struct TickCase {
    json member;
    double tick;
    const char* text;
    std::size_t decimals;
};

TEST(KucoinTick, TextIsKeptAndNumbersAreWrittenTrimmed) {
    const std::vector<TickCase> cases = {
        {json(0.01), 0.01, "0.01", 2},       {json(1), 1.0, "1", 0},   {json(0.5), 0.5, "0.5", 1},
        {json("0.010"), 0.01, "0.010", 3},   {json(), 0.0, "0", 0},    {json(10), 10.0, "10", 0},
        {json(0.0001), 0.0001, "0.0001", 4}, {json("5"), 5.0, "5", 0},
    };
    for (const auto& c : cases) {
        const std::string text = tolvek::kucoin_tick_text(c.member, c.tick);
        EXPECT_EQ(text, c.text) << c.member.dump();
        EXPECT_EQ(tolvek::kucoin_tick_decimals(text), c.decimals) << c.member.dump();
    }
}

TEST(KucoinContracts, NearestWholeContractWithHalvesAwayFromZero) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::tuple<double, double, std::int64_t>> cases = {
        {0.4, 1, 0},  {0.5, 1, 1},   {2.5, 1, 3}, {0.01, 0.001, 10},    {-2.5, 1, -3},
        {1.49, 1, 1}, {0.3, 0.1, 3}, {NAN, 1, 0}, {1e300, 1e-10, kMax}, {0, 0.001, 0},
    };
    for (const auto& [size, multiplier, contracts] : cases)
        EXPECT_EQ(tolvek::kucoin_contract_count(size, multiplier), contracts) << size << " / " << multiplier;
}

struct PriceCase {
    const char* name;
    json data;
    bool buy;
    double tick;
    std::size_t decimals;
    const char* price;  // or the error
    bool ok;
};

TEST(KucoinLimitPrice, ThreePercentThroughTheQuoteOnTheTick) {
    const std::vector<PriceCase> cases = {
        {"buy at ask", {{"bestAskPrice", "100"}, {"bestBidPrice", "99"}}, true, 0.01, 2, "103.00", true},
        {"sell at bid", {{"bestBidPrice", 100}, {"bestAskPrice", 101}}, false, 0.5, 1, "97.0", true},
        {"buy rounds up", {{"bestAskPrice", "10.01"}}, true, 0.5, 1, "10.5", true},
        {"sell rounds down", {{"bestBidPrice", "10.4"}}, false, 0.5, 1, "10.0", true},
        {"whole tick", {{"bestAskPrice", 100}}, true, 1, 0, "103", true},
        {"buy ignores a zero bid", {{"bestBidPrice", 0}, {"bestAskPrice", "100"}}, true, 0.01, 2, "103.00", true},
        {"sell needs a bid",
         {{"bestBidPrice", 0}, {"bestAskPrice", "100"}},
         false,
         0.01,
         2,
         "KuCoin: invalid best bid/ask for XBTUSDTM (bid=0, ask=100)",
         false},
        {"unreadable ask",
         {{"bestAskPrice", "n/a"}, {"bestBidPrice", "99.5"}},
         true,
         0.01,
         2,
         "KuCoin: invalid best bid/ask for XBTUSDTM (bid=99.5, ask=0)",
         false},
        {"infinite ask",
         {{"bestAskPrice", "inf"}},
         true,
         0.01,
         2,
         "KuCoin: invalid best bid/ask for XBTUSDTM (bid=0, ask=inf)",
         false},
        {"rounds to nothing",
         {{"bestBidPrice", "0.1"}},
         false,
         1,
         0,
         "KuCoin limit_ioc price became non-positive: symbol=XBTUSDTM raw=0.097 tick=1",
         false},
    };
    for (const auto& c : cases) {
        const json reply = {{"code", "200000"}, {"data", c.data}};
        auto out = tolvek::kucoin_limit_price(reply, "XBTUSDTM", c.buy, c.tick, c.decimals);
        if (c.ok) {
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(*out, c.price) << c.name;
        } else {
            ASSERT_FALSE(out) << c.name << ": " << *out;
            EXPECT_EQ(out.error(), c.price) << c.name;
        }
    }
}

TEST(KucoinOrderBody, KeysInByteOrderAndOptionalMembersOnlyWhenSet) {
    EXPECT_EQ(tolvek::build_kucoin_order_body("tolvek_1", "XBTUSDTM", false, 3, false, std::nullopt).dump(),
              R"({"clientOid":"tolvek_1","leverage":5,"marginMode":"CROSS","side":"sell","size":3,)"
              R"("symbol":"XBTUSDTM","type":"market"})");
    EXPECT_EQ(tolvek::build_kucoin_order_body("tolvek_1", "XBTUSDTM", true, 3, true, std::string("1.5")).dump(),
              R"({"clientOid":"tolvek_1","leverage":5,"marginMode":"CROSS","price":"1.5","reduceOnly":true,)"
              R"("side":"buy","size":3,"symbol":"XBTUSDTM","timeInForce":"IOC","type":"limit"})");
}

constexpr const char* kContractPath = "/api/v1/contracts/XBTUSDTM";
constexpr const char* kTickerPath = "/api/v1/ticker";
constexpr const char* kOrdersPath = "/api/v1/orders";

struct OrderCase {
    const char* name;
    json contract;  // the contract's data
    json ticker;    // the ticker's data
    double size;
    bool buy;
    bool reduce_only;
    const char* order_type;
    const char* body;   // the order body sent; nullptr: nothing sent
    const char* error;  // nullptr: success
    bool ticker_read;
};

using KucoinOrderTest = KucoinVenueTest;

TEST_F(KucoinOrderTest, SizesPricesAndRefusesBeforeSendingAsTheContractSays) {
    const json plain = {{"multiplier", 0.001}, {"tickSize", 0.01}};
    const json quote = {{"bestBidPrice", "100"}, {"bestAskPrice", "100"}, {"bestBidSize", 5}};
    const std::vector<OrderCase> cases = {
        {"limit buy", plain, quote, 0.01, true, false, "limit_ioc",
         R"({"clientOid":"tolvek_1700000000000","leverage":5,"marginMode":"CROSS","price":"103.00","side":"buy",)"
         R"("size":10,"symbol":"XBTUSDTM","timeInForce":"IOC","type":"limit"})",
         nullptr, true},
        {"limit sell on a half tick",
         {{"multiplier", 1}, {"tickSize", 0.5}},
         quote,
         2.5,
         false,
         true,
         "limit_ioc",
         R"({"clientOid":"tolvek_1700000000000","leverage":5,"marginMode":"CROSS","price":"97.0","reduceOnly":true,)"
         R"("side":"sell","size":3,"symbol":"XBTUSDTM","timeInForce":"IOC","type":"limit"})",
         nullptr,
         true},
        {"tick text keeps its decimals",
         {{"multiplier", "0.1"}, {"tickSize", "0.010"}},
         quote,
         0.1,
         true,
         false,
         "limit_ioc",
         R"({"clientOid":"tolvek_1700000000000","leverage":5,"marginMode":"CROSS","price":"103.000","side":"buy",)"
         R"("size":1,"symbol":"XBTUSDTM","timeInForce":"IOC","type":"limit"})",
         nullptr,
         true},
        {"market", plain, quote, 0.01, false, false, "market",
         R"({"clientOid":"tolvek_1700000000000","leverage":5,"marginMode":"CROSS","side":"sell","size":10,)"
         R"("symbol":"XBTUSDTM","type":"market"})",
         nullptr, false},
        {"upper case is a market order",
         {{"multiplier", 0.001}},
         quote,
         0.01,
         true,
         false,
         "LIMIT_IOC",
         R"({"clientOid":"tolvek_1700000000000","leverage":5,"marginMode":"CROSS","side":"buy","size":10,)"
         R"("symbol":"XBTUSDTM","type":"market"})",
         nullptr,
         false},
        {"too small",
         {{"multiplier", 1}, {"tickSize", 0.01}},
         quote,
         0.4,
         true,
         false,
         "limit_ioc",
         nullptr,
         "KuCoin: calculated contract size is 0 (size=0.4, multiplier=1)",
         false},
        {"no multiplier",
         {{"tickSize", 0.01}},
         quote,
         0.01,
         true,
         false,
         "limit_ioc",
         nullptr,
         "KuCoin: multiplier unknown for XBTUSDTM: the contract answer carries no usable multiplier",
         false},
        {"zero multiplier",
         {{"multiplier", 0}, {"tickSize", 0.01}},
         quote,
         0.01,
         true,
         false,
         "market",
         nullptr,
         "KuCoin: multiplier unknown for XBTUSDTM: the contract answer carries no usable multiplier",
         false},
        {"no tick",
         {{"multiplier", 0.001}},
         quote,
         0.01,
         true,
         false,
         "limit_ioc",
         nullptr,
         "KuCoin: invalid tickSize for XBTUSDTM (tickSize=0)",
         false},
        {"no bid for a sell",
         plain,
         {{"bestAskPrice", "100"}},
         0.01,
         false,
         false,
         "limit_ioc",
         nullptr,
         "KuCoin: invalid best bid/ask for XBTUSDTM (bid=0, ask=100)",
         true},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        venue.on("GET", kContractPath, contract_reply(c.contract));
        venue.on("GET", kTickerPath, Reply::json(ok_reply(c.ticker)));
        venue.on("POST", kOrdersPath, Reply::json(R"({"code":"200000","data":{"orderId":"abc"}})"));

        auto out = run(tolvek::place_kucoin_order(client, kKey, kSecret, kPassphrase, "XBTUSDTM", c.size, c.buy,
                                                  c.reduce_only, c.order_type));
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ((*out)["data"]["orderId"], "abc") << c.name;
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error(), c.error) << c.name;
        }
        const auto tickers = venue.requests(kTickerPath);
        EXPECT_EQ(tickers.size(), c.ticker_read ? 1u : 0u) << c.name;
        if (!tickers.empty()) {
            EXPECT_EQ(tickers[0].query, "symbol=XBTUSDTM") << c.name;
        }
        const auto orders = venue.requests(kOrdersPath);
        ASSERT_EQ(orders.size(), c.body ? 1u : 0u) << c.name;
        if (c.body) {
            EXPECT_EQ(orders[0].body, c.body) << c.name;
            EXPECT_EQ(orders[0].headers.get("KC-API-KEY"), "test-key") << c.name;
            EXPECT_EQ(orders[0].headers.get("KC-API-TIMESTAMP"), "1700000000000") << c.name;
        }
        // The public reads carry no credentials.
        for (const auto& request : venue.requests(kContractPath)) EXPECT_FALSE(request.headers.contains("KC-API-KEY"));
    }
}

TEST_F(KucoinOrderTest, FailedReadsAndRefusalsComeBackAsTheyAre) {
    venue.on("GET", kContractPath, Reply::json(R"({"code":"300000","msg":"contract does not exist"})"));
    auto missing =
        run(tolvek::place_kucoin_order(client, kKey, kSecret, kPassphrase, "XBTUSDTM", 1, true, false, "market"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "KuCoin API error: code=300000 msg=contract does not exist");

    venue.on("GET", kContractPath, contract_reply({{"multiplier", 1}, {"tickSize", 1}}));
    venue.on("GET", kTickerPath, Reply::text("busy", 503));
    auto ticker =
        run(tolvek::place_kucoin_order(client, kKey, kSecret, kPassphrase, "XBTUSDTM", 1, true, false, "limit_ioc"));
    ASSERT_FALSE(ticker);
    EXPECT_TRUE(ticker.error().starts_with("error decoding response body: ")) << ticker.error();
    EXPECT_TRUE(venue.requests(kOrdersPath).empty());

    venue.on("POST", kOrdersPath, Reply::json(R"({"code":"300003","msg":"Balance insufficient"})"));
    auto refused =
        run(tolvek::place_kucoin_order(client, kKey, kSecret, kPassphrase, "XBTUSDTM", 1, true, false, "market"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "KuCoin API error: code=300003 msg=Balance insufficient");
    EXPECT_EQ(venue.requests(kOrdersPath).size(), 1u);
}

}  // namespace
