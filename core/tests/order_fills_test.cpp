#include "engine/order_fills.hpp"

#include "base/helpers.hpp"
#include "binance_common/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace tolvek;
using testkit::FakeVenue;
using testkit::Reply;

constexpr std::int64_t kNow = 1'700'000'000'000;

// Price 100 qty 1 fee 0.1 with no asset, then price 110 qty 3 fee 0.2 in BNB.
constexpr std::string_view kTwoTrades =
    R"([{"price":"100","qty":"1","commission":"0.1","commissionAsset":""},
        {"price":"110","qty":"3","commission":"0.2","commissionAsset":"BNB"}])";

class OrderFills : public ::testing::Test {
protected:
    OrderFills() {
        account.id = "acc-1";
        account.exchange = "binance_perp";
        account.fields = {{"api_key", "key-1"}, {"secret_key", "secret-1"}};
    }
    void TearDown() override { net::shutdown_http_transfers(); }

    FillsResult fetch(ExchangeType exchange, std::string symbol, std::string order_id, std::string product_type) {
        return net::run_local(fetch_order_fills(net::HttpClient(), exchange, account, std::move(symbol),
                                                std::move(order_id), std::move(product_type), ""));
    }

    // The signed query the venue must receive for these parameters at the test clock.
    static std::string signed_query(std::string_view params) {
        const std::string unsigned_part = fmt::format("{}&timestamp={}", params, kNow);
        return unsigned_part + "&signature=" + *hmac_sha256_hex("secret-1", unsigned_part);
    }

    testkit::TestClock clock{kNow};
    FakeVenue venue;
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.url("/spot")};
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.url("/usdm")};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, venue.url("/pm")};
    AccountCredentials account;
};

TEST(OrderFillsRouting, EveryVenueHasItsArm) {
    struct Row {
        ExchangeType exchange;
        OrderFillsArm arm;
        bool built;
    };
    const std::vector<Row> rows = {
        {ExchangeType::Grvt, OrderFillsArm::Grvt, false},
        {ExchangeType::Bitget, OrderFillsArm::Bitget, false},
        {ExchangeType::BitgetUta, OrderFillsArm::BitgetUta, false},
        {ExchangeType::Bybit, OrderFillsArm::Bybit, false},
        {ExchangeType::BinancePerp, OrderFillsArm::BinanceUsdm, true},
        {ExchangeType::BinanceSpot, OrderFillsArm::BinanceSpot, true},
        {ExchangeType::BitoPro, OrderFillsArm::BitoPro, false},
        {ExchangeType::Bitbank, OrderFillsArm::Bitbank, false},
        {ExchangeType::Hyperliquid, OrderFillsArm::Hyperliquid, false},
        {ExchangeType::Okx, OrderFillsArm::Okx, false},
        {ExchangeType::KucoinPerp, OrderFillsArm::Kucoin, false},
        {ExchangeType::BinanceJapan, OrderFillsArm::BinanceSpot, true},
        {ExchangeType::BinancePm, OrderFillsArm::BinancePm, true},
        {ExchangeType::CoinW, OrderFillsArm::CoinW, false},
        {ExchangeType::BingX, OrderFillsArm::BingX, false},
    };
    ASSERT_EQ(rows.size(), ExchangeType::count);
    for (const Row& row : rows) {
        EXPECT_EQ(order_fills_arm(row.exchange), row.arm) << row.exchange.as_str();
        EXPECT_EQ(order_fills_arm_built(row.arm), row.built) << row.exchange.as_str();
    }
}

TEST_F(OrderFills, VenuesWithoutAnArmYetSayWhichAndSendNothing) {
    auto bybit = fetch(ExchangeType::Bybit, "BTCUSDT", "1", "USDT-FUTURES");
    ASSERT_FALSE(bybit);
    EXPECT_EQ(bybit.error(), "Bybit order fills are not built yet");
    for (ExchangeType exchange : all_exchange_types) {
        if (order_fills_arm_built(order_fills_arm(exchange))) continue;
        auto result = fetch(exchange, "BTCUSDT", "1", "USDT-FUTURES");
        ASSERT_FALSE(result) << exchange.as_str();
        EXPECT_EQ(result.error(), fmt::format("{} order fills are not built yet", exchange.display_name()));
    }
    EXPECT_EQ(venue.connections(), 0u);
}

TEST_F(OrderFills, UsdmSignsTheSymbolAndOrderAndReportsUsdt) {
    venue.on("GET", "/usdm/fapi/v1/userTrades", Reply::json(std::string(kTwoTrades)));
    auto fills = fetch(ExchangeType::BinancePerp, "BTCUSDT", "11", "USDT-FUTURES");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_DOUBLE_EQ(fills->avg_price, 107.5);
    EXPECT_DOUBLE_EQ(fills->filled_qty, 4);
    EXPECT_DOUBLE_EQ(fills->fee, 0.1 + 0.2);
    EXPECT_EQ(fills->fee_currency, "USDT");  // whatever the commission asset

    const auto requests = venue.requests("/usdm/fapi/v1/userTrades");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, signed_query("symbol=BTCUSDT&orderId=11"));
    EXPECT_EQ(requests[0].headers.get("X-MBX-APIKEY"), "key-1");

    venue.on("GET", "/usdm/fapi/v1/userTrades", Reply::json(R"({"unexpected":true})"));
    auto odd = fetch(ExchangeType::BinancePerp, "BTCUSDT", "11", "USDT-FUTURES");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(*odd, (FillSummary{"USDT", 0, 0, 0}));

    venue.on("GET", "/usdm/fapi/v1/userTrades", Reply::json(R"({"code":-2013,"msg":"Order does not exist."})", 400));
    auto refused = fetch(ExchangeType::BinancePerp, "BTCUSDT", "11", "USDT-FUTURES");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Binance API error: code=-2013 msg=Order does not exist.");
}

TEST_F(OrderFills, SpotAndJapanAskTheSpotBaseAndKeepTheFirstAsset) {
    venue.on("GET", "/spot/api/v3/myTrades", Reply::json(std::string(kTwoTrades)));
    for (ExchangeType exchange : {ExchangeType::BinanceSpot, ExchangeType::BinanceJapan}) {
        venue.clear_requests();
        auto fills = fetch(exchange, "BTCJPY", "77", "SPOT");
        ASSERT_TRUE(fills) << fills.error();
        EXPECT_DOUBLE_EQ(fills->avg_price, 107.5);
        EXPECT_DOUBLE_EQ(fills->filled_qty, 4);
        EXPECT_DOUBLE_EQ(fills->fee, 0.1 + 0.2);
        EXPECT_EQ(fills->fee_currency, "BNB");
        const auto requests = venue.requests("/spot/api/v3/myTrades");
        ASSERT_EQ(requests.size(), 1u) << exchange.as_str();
        EXPECT_EQ(requests[0].query, signed_query("symbol=BTCJPY&orderId=77"));
    }
    // Offsetting commissions: the absolute value of the sum.
    venue.on("GET", "/spot/api/v3/myTrades",
             Reply::json(R"([{"price":"10","qty":"2","commission":"-0.3","commissionAsset":"usdt"},
                             {"price":"20","qty":"0","commission":"0.1","commissionAsset":"BNB"}])"));
    auto rebate = fetch(ExchangeType::BinanceSpot, "BTCUSDT", "1", "SPOT");
    ASSERT_TRUE(rebate) << rebate.error();
    EXPECT_EQ(*rebate, (FillSummary{"usdt", 10, 2, 0.3 - 0.1}));

    venue.on("GET", "/spot/api/v3/myTrades", Reply::json("[]"));
    auto empty = fetch(ExchangeType::BinanceSpot, "BTCUSDT", "1", "SPOT");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, (FillSummary{"", 0, 0, 0}));
}

TEST_F(OrderFills, PortfolioMarginChoosesMarginOrUmByExactSpot) {
    venue.on("GET", "/pm/papi/v1/margin/myTrades", Reply::json(std::string(kTwoTrades)));
    venue.on("GET", "/pm/papi/v1/um/userTrades", Reply::json("[]"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SPOT", "/pm/papi/v1/margin/myTrades"},
        {"spot", "/pm/papi/v1/um/userTrades"},
        {"USDT-FUTURES", "/pm/papi/v1/um/userTrades"},
        {"", "/pm/papi/v1/um/userTrades"},
    };
    for (const auto& [product_type, path] : cases) {
        venue.clear_requests();
        auto fills = fetch(ExchangeType::BinancePm, "ETHUSDT", "5", product_type);
        ASSERT_TRUE(fills) << fills.error();
        const auto requests = venue.requests();
        ASSERT_EQ(requests.size(), 1u) << product_type;
        EXPECT_EQ(requests[0].path, path) << product_type;
        EXPECT_EQ(requests[0].query, signed_query("symbol=ETHUSDT&orderId=5"));
        if (product_type == "SPOT") {
            EXPECT_EQ(*fills, (FillSummary{"BNB", 107.5, 4, 0.1 + 0.2}));
        } else {
            EXPECT_EQ(*fills, (FillSummary{"USDT", 0, 0, 0}));
        }
    }
}

TEST_F(OrderFills, OutsideTextIsPercentEncodedBeforeSigning) {
    venue.on("GET", "/usdm/fapi/v1/userTrades", Reply::json("[]"));
    auto fills = fetch(ExchangeType::BinancePerp, "BTC USDT", "1&symbol=ETHUSDT", "USDT-FUTURES");
    ASSERT_TRUE(fills) << fills.error();
    const auto requests = venue.requests("/usdm/fapi/v1/userTrades");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, signed_query("symbol=BTC%20USDT&orderId=1%26symbol%3DETHUSDT"));
}

}  // namespace
