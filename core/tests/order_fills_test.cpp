#include "engine/arms/order_fills.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "bingx/rest.hpp"
#include "bitbank/rest.hpp"
#include "bitget/rest.hpp"
#include "bitopro/rest.hpp"
#include "bybit/rest.hpp"
#include "coinw/rest.hpp"
#include "grvt/rest.hpp"
#include "hyperliquid/rest.hpp"
#include "kucoin/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "okx/account.hpp"
#include "okx_auth/rest.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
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

TEST(OrderFillsRouting, EveryVenueHasOneArmReadingItsFields) {
    const std::vector<std::string_view> key_secret{"api_key", "secret_key"};
    const std::vector<std::string_view> with_passphrase{"api_key", "secret_key", "passphrase"};
    struct Row {
        ExchangeType exchange;
        OrderFillsArm arm;
        std::vector<std::string_view> fields;
    };
    const std::vector<Row> rows = {
        {ExchangeType::Grvt, OrderFillsArm::Grvt, {"sub_account_id"}},
        {ExchangeType::Bitget, OrderFillsArm::Bitget, {}},
        {ExchangeType::BitgetUta, OrderFillsArm::BitgetUta, with_passphrase},
        {ExchangeType::Bybit, OrderFillsArm::Bybit, key_secret},
        {ExchangeType::BinancePerp, OrderFillsArm::BinanceUsdm, key_secret},
        {ExchangeType::BinanceSpot, OrderFillsArm::BinanceSpot, key_secret},
        {ExchangeType::BitoPro, OrderFillsArm::BitoPro, key_secret},
        {ExchangeType::Bitbank, OrderFillsArm::Bitbank, key_secret},
        {ExchangeType::Hyperliquid, OrderFillsArm::Hyperliquid, {"wallet_address"}},
        {ExchangeType::Okx, OrderFillsArm::Okx, with_passphrase},
        {ExchangeType::KucoinPerp, OrderFillsArm::Kucoin, with_passphrase},
        {ExchangeType::BinanceJapan, OrderFillsArm::BinanceSpot, key_secret},
        {ExchangeType::BinancePm, OrderFillsArm::BinancePm, key_secret},
        {ExchangeType::CoinW, OrderFillsArm::CoinW, key_secret},
        {ExchangeType::BingX, OrderFillsArm::BingX, key_secret},
    };
    ASSERT_EQ(rows.size(), ExchangeType::count);
    for (const Row& row : rows) {
        EXPECT_EQ(order_fills_arm(row.exchange), row.arm) << row.exchange.as_str();
        EXPECT_EQ(order_fills_fields(row.exchange), row.fields) << row.exchange.as_str();
    }
    // One row per arm, each with its task, and no venue in two rows.
    std::set<OrderFillsArm> arms;
    std::size_t venues = 0;
    for (const OrderFillsRow& row : order_fills_arms()) {
        EXPECT_TRUE(arms.insert(row.arm).second);
        EXPECT_NE(row.task, nullptr);
        venues += row.venues.size();
    }
    EXPECT_EQ(venues, ExchangeType::count);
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

// ---- The other venues' arms, each against its own stand-in below one fake venue ----

class VenueFills : public ::testing::Test {
protected:
    VenueFills() {
        account.id = "acc-2";
        account.fields = {{"api_key", "k"},
                          {"secret_key", "s"},
                          {"passphrase", "p"},
                          {"wallet_address", "0xw1"},
                          {"sub_account_id", "5"}};
        okx_ct_val_cache::clear();
    }
    ~VenueFills() override { okx_ct_val_cache::clear(); }
    void TearDown() override { net::shutdown_http_transfers(); }

    FillsResult fetch(ExchangeType exchange, std::string symbol, std::string order_id,
                      std::string product_type = "USDT-FUTURES", std::string session = "") {
        return net::run_local(fetch_order_fills(net::HttpClient(), exchange, account, std::move(symbol),
                                                std::move(order_id), std::move(product_type), std::move(session)));
    }
    // The decoded query parameters of a recorded request.
    static std::map<std::string, std::string> params(const testkit::RecordedRequest& request) {
        std::map<std::string, std::string> out;
        for (auto& [k, v] : net::parse_query(request.query)) out[k] = v;
        return out;
    }

    testkit::TestClock clock{kNow};
    FakeVenue venue;
    net::endpoints::ScopedOverride bybit{kBybitRestEndpoint, venue.url("/bybit")};
    net::endpoints::ScopedOverride bitget{kBitgetRestEndpoint, venue.url("/bitget")};
    net::endpoints::ScopedOverride okx{kOkxRestEndpoint, venue.url("/okx")};
    net::endpoints::ScopedOverride kucoin{kKucoinFuturesRestEndpoint, venue.url("/kucoin")};
    net::endpoints::ScopedOverride bingx{kBingxRestEndpoint, venue.url("/bingx")};
    net::endpoints::ScopedOverride hyperliquid{kHyperliquidApiEndpoint, venue.url("/hl")};
    net::endpoints::ScopedOverride bitbank{kBitbankRestEndpoint, venue.url("/bitbank")};
    net::endpoints::ScopedOverride bitopro{kBitoproRestEndpoint, venue.url("/bitopro")};
    net::endpoints::ScopedOverride coinw{kCoinwRestEndpoint, venue.url("/coinw")};
    net::endpoints::ScopedOverride grvt{kGrvtTradesEndpoint, venue.url("/grvt")};
    testkit::ScopedEnv bingx_source{kBingxSourceKeyVariable, std::nullopt};
    log::Capture logs;
    AccountCredentials account;
};

TEST_F(VenueFills, BybitAsksTheCategoryOfTheProductAndFoldsTheExecutions) {
    venue.on("GET", "/bybit/v5/execution/list", Reply::json(R"({"retCode":0,"result":{"list":[
                 {"execPrice":"100","execQty":"1","execFee":"0.05","feeCurrency":""},
                 {"execPrice":"110","execQty":"3","execFee":"-0.01","feeCurrency":"USDT"}]}})"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SPOT", "category=spot&orderId=42"},
        {"USDC-FUTURES", "category=linear&orderId=42"},
        {"spot", "category=linear&orderId=42"},
    };
    for (const auto& [product_type, query] : cases) {
        venue.clear_requests();
        auto fills = fetch(ExchangeType::Bybit, "BTCUSDT", "42", product_type);
        ASSERT_TRUE(fills) << fills.error();
        EXPECT_DOUBLE_EQ(fills->avg_price, 107.5);
        EXPECT_DOUBLE_EQ(fills->filled_qty, 4);
        EXPECT_NEAR(fills->fee, 0.04, 1e-12);
        EXPECT_EQ(fills->fee_currency, "USDT");  // the first non-empty one
        const auto requests = venue.requests("/bybit/v5/execution/list");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, query) << product_type;
        EXPECT_EQ(requests[0].headers.get("X-BAPI-API-KEY"), "k");
    }

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"retCode":10001,"retMsg":"params error"})", "Bybit API error: retCode=10001 retMsg=params error"},
        {R"({"result":{"list":[]}})", "Bybit API error: retCode=-1 retMsg="},
    };
    for (const auto& [answer, error] : refusals) {
        venue.on("GET", "/bybit/v5/execution/list", Reply::json(answer));
        auto refused = fetch(ExchangeType::Bybit, "BTCUSDT", "42");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error);
    }
    venue.on("GET", "/bybit/v5/execution/list", Reply::json(R"({"retCode":0,"result":{}})"));
    EXPECT_EQ(fetch(ExchangeType::Bybit, "BTCUSDT", "42").value(), (FillSummary{"", 0, 0, 0}));
}

TEST_F(VenueFills, BitgetUtaTakesTheCoinOfTheLargestFee) {
    struct Case {
        std::string list;
        FillSummary expected;
    };
    const std::vector<Case> cases = {
        {R"([{"execPrice":"100","execQty":"2","feeDetail":[{"fee":"-0.02","feeCoin":"USDT"},
                                                           {"fee":"-0.05","feeCoin":"BGB"}]}])",
         {"BGB", 100, 2, 0.07}},
        // A tie goes to the later entry; a charge and a rebate offset each other.
        {R"([{"execPrice":"10","execQty":"1","feeDetail":[{"fee":"-0.05","feeCoin":"USDT"},
                                                          {"fee":"0.05","feeCoin":"BGB"}]}])",
         {"BGB", 10, 1, 0}},
        // A feeDetail that is no list adds no fee; price and quantity still count.
        {R"([{"execPrice":"10","execQty":"1","feeDetail":{"fee":"-1","feeCoin":"USDT"}},
             {"execPrice":"20","execQty":"1","feeDetail":[{"fee":"-0.1","feeCoin":""}]}])",
         {"", 15, 2, 0.1}},
    };
    for (const Case& c : cases) {
        venue.on("GET", "/bitget/api/v3/trade/fills",
                 Reply::json(R"({"code":"00000","data":{"list":)" + c.list + "}}"));
        auto fills = fetch(ExchangeType::BitgetUta, "BTCUSDT", "77");
        ASSERT_TRUE(fills) << fills.error();
        EXPECT_EQ(fills->fee_currency, c.expected.fee_currency) << c.list;
        EXPECT_DOUBLE_EQ(fills->avg_price, c.expected.avg_price) << c.list;
        EXPECT_DOUBLE_EQ(fills->filled_qty, c.expected.filled_qty) << c.list;
        EXPECT_NEAR(fills->fee, c.expected.fee, 1e-12) << c.list;
    }
    const auto requests = venue.requests("/bitget/api/v3/trade/fills");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].query, "orderId=77");
    EXPECT_EQ(requests[0].headers.get("ACCESS-PASSPHRASE"), "p");

    venue.on("GET", "/bitget/api/v3/trade/fills", Reply::json(R"({"code":"40034","msg":"Parameter does not exist"})"));
    auto refused = fetch(ExchangeType::BitgetUta, "BTCUSDT", "77");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bitget API error: code=40034 msg=Parameter does not exist");
}

TEST_F(VenueFills, BitgetClassicSendsNothingAndWarnsOnEveryCall) {
    for (int pass = 1; pass <= 2; ++pass) {
        auto fills = fetch(ExchangeType::Bitget, "BTCUSDT_UMCBL", "1");
        ASSERT_TRUE(fills) << fills.error();
        EXPECT_EQ(*fills, (FillSummary{"USDT", 0, 0, 0}));
        EXPECT_EQ(logs.count("Bitget Classic fill取得は未実装です（v2 APIドキュメント未確認）"),
                  static_cast<std::size_t>(pass));
    }
    EXPECT_TRUE(logs.contains(log::Level::warn, "Bitget Classic fill取得は未実装です（v2 APIドキュメント未確認）"));
    EXPECT_EQ(venue.connections(), 0u);
}

TEST_F(VenueFills, OkxSizesFillsWithTheContractValueOrFails) {
    venue.on("GET", "/okx/api/v5/public/instruments",
             Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","ctVal":"0.01","lotSz":"1"}]})"));
    venue.on("GET", "/okx/api/v5/trade/fills",
             Reply::json(R"({"code":"0","data":[{"fillPx":"100","fillSz":"2","fee":"-0.01"},
                                                {"fillPx":"110","fillSz":"3","fee":"-0.02"}]})"));
    auto fills = fetch(ExchangeType::Okx, "BTC-USDT-SWAP", "9");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_NEAR(fills->filled_qty, 0.05, 1e-12);
    EXPECT_NEAR(fills->avg_price, 106, 1e-9);
    EXPECT_NEAR(fills->fee, 0.03, 1e-12);
    EXPECT_EQ(fills->fee_currency, "USDT");
    EXPECT_TRUE(
        logs.contains(log::Level::info, "OKX fill: order=9 ctVal=0.01 total_base=0.050000 avg_price=106.000000"));
    const auto requests = venue.requests("/okx/api/v5/trade/fills");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "ordId=9&instType=SWAP");
    EXPECT_EQ(params(venue.requests("/okx/api/v5/public/instruments").at(0))["instId"], "BTC-USDT-SWAP");

    // A contract value that cannot be had fails the query: 1.0 would store 0.05 BTC as 5.
    okx_ct_val_cache::clear();
    venue.clear_requests();
    venue.on("GET", "/okx/api/v5/public/instruments",
             Reply::json(R"({"code":"51001","msg":"Instrument ID does not exist"})"));
    auto failed = fetch(ExchangeType::Okx, "BTC-USDT-SWAP", "9");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "OKX ctVal fetch failed for BTC-USDT-SWAP: OKX instruments error: Instrument ID does not exist");
    EXPECT_TRUE(venue.requests("/okx/api/v5/trade/fills").empty());
}

TEST_F(VenueFills, KucoinAsksEachMultiplierOnceAndAddsAbsoluteFees) {
    venue.on("GET", "/kucoin/api/v1/fills", Reply::json(R"({"code":"200000","data":{"items":[
                 {"symbol":"XBTUSDTM","price":"100","size":3,"fee":-0.4},
                 {"symbol":"XBTUSDTM","price":110,"size":"3","fee":"0.2"},
                 {"price":"50","size":2,"fee":0.1}]}})"));
    venue.on("GET", "/kucoin/api/v1/contracts/XBTUSDTM",
             Reply::json(R"({"code":"200000","data":{"symbol":"XBTUSDTM","multiplier":0.001}})"));
    auto fills = fetch(ExchangeType::KucoinPerp, "XBTUSDTM", "o-1");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_NEAR(fills->filled_qty, 0.003 + 0.003 + 2, 1e-12);
    EXPECT_NEAR(fills->avg_price, (0.3 + 0.33 + 100) / 2.006, 1e-9);
    EXPECT_NEAR(fills->fee, 0.7, 1e-12);
    EXPECT_EQ(fills->fee_currency, "USDT");
    EXPECT_EQ(venue.requests("/kucoin/api/v1/contracts/XBTUSDTM").size(), 1u);
    EXPECT_EQ(venue.requests("/kucoin/api/v1/fills").at(0).query, "orderId=o-1");

    // Nothing is sized with a guessed multiplier: 1.0 made a 0.003 BTC fill 3 BTC.
    for (const std::string contract :
         {R"({"code":"429000","msg":"Too many requests"})", R"({"code":"200000","data":{"symbol":"XBTUSDTM"}})"}) {
        venue.on("GET", "/kucoin/api/v1/contracts/XBTUSDTM", Reply::json(contract));
        auto failed = fetch(ExchangeType::KucoinPerp, "XBTUSDTM", "o-1");
        ASSERT_FALSE(failed) << contract;
        EXPECT_TRUE(failed.error().starts_with("KuCoin: multiplier unknown for XBTUSDTM: ")) << failed.error();
    }

    venue.on("GET", "/kucoin/api/v1/fills", Reply::json(R"({"code":"200000","data":{"items":null}})"));
    EXPECT_EQ(fetch(ExchangeType::KucoinPerp, "XBTUSDTM", "o-1").value(), (FillSummary{"USDT", 0, 0, 0}));
}

TEST_F(VenueFills, BingxAsksTheLastSevenDaysThroughItsOwnClient) {
    venue.on("GET", "/bingx/openApi/swap/v2/trade/allFillOrders",
             Reply::json(R"({"code":0,"data":{"fill_orders":[{"price":"100","qty":"1","fee":"-0.1"},
                                                             {"price":"110","qty":"3","fee":"-0.2"}]}})"));
    auto fills = fetch(ExchangeType::BingX, "BTCUSDT", "5");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_DOUBLE_EQ(fills->avg_price, 107.5);
    EXPECT_DOUBLE_EQ(fills->filled_qty, 4);
    EXPECT_NEAR(fills->fee, 0.3, 1e-12);
    EXPECT_EQ(fills->fee_currency, "USDT");
    const auto requests = venue.requests("/bingx/openApi/swap/v2/trade/allFillOrders");
    ASSERT_EQ(requests.size(), 1u);
    auto sent = params(requests[0]);
    EXPECT_EQ(sent["symbol"], "BTC-USDT");
    EXPECT_EQ(sent["orderId"], "5");
    EXPECT_EQ(sent["tradingUnit"], "COIN");
    EXPECT_EQ(sent["startTs"], std::to_string(kNow - 604'800'000));
    EXPECT_EQ(sent["endTs"], std::to_string(kNow + 60'000));
    EXPECT_EQ(requests[0].headers.get("X-BX-APIKEY"), "k");
    EXPECT_EQ(requests[0].headers.get(kBingxSourceHeader), kBingxDefaultSourceKey);

    venue.on("GET", "/bingx/openApi/swap/v2/trade/allFillOrders",
             Reply::json(R"({"code":0,"data":[{"price":"10","qty":"2","fee":"0.01"}]})"));
    EXPECT_EQ(fetch(ExchangeType::BingX, "BTCUSDT", "5").value(), (FillSummary{"USDT", 10, 2, 0.01}));
    venue.on("GET", "/bingx/openApi/swap/v2/trade/allFillOrders", Reply::json(R"({"code":0,"data":null})"));
    EXPECT_EQ(fetch(ExchangeType::BingX, "BTCUSDT", "5").value(), (FillSummary{"USDT", 0, 0, 0}));
    venue.on("GET", "/bingx/openApi/swap/v2/trade/allFillOrders", Reply::json(R"({"code":80012,"msg":"busy"})"));
    EXPECT_EQ(fetch(ExchangeType::BingX, "BTCUSDT", "5").error(),
              "BingX /openApi/swap/v2/trade/allFillOrders: code=80012 msg=busy");
}

TEST_F(VenueFills, HyperliquidPicksTheOrdersFillsByOid) {
    venue.on("POST", "/hl/info", Reply::json(R"([{"oid":123,"px":"100","sz":"1","fee":"0.1","feeToken":""},
                             {"oid":"123","px":"110","sz":"3","fee":"0.2","feeToken":"HYPE"},
                             {"oid":1234,"px":"1","sz":"100","fee":"5","feeToken":"USDC"}])"));
    auto fills = fetch(ExchangeType::Hyperliquid, "BTC", "123");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_DOUBLE_EQ(fills->avg_price, 107.5);
    EXPECT_DOUBLE_EQ(fills->filled_qty, 4);
    EXPECT_NEAR(fills->fee, 0.3, 1e-12);
    EXPECT_EQ(fills->fee_currency, "HYPE");
    const auto requests = venue.requests("/hl/info");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"type", "userFills"}, {"user", "0xw1"}}));

    // A fill without feeToken counts as USDC; no fill of the order gives the empty fill in USDC.
    venue.on("POST", "/hl/info", Reply::json(R"([{"oid":7,"px":"1","sz":"1","fee":"0"},
                                                 {"oid":7,"px":"1","sz":"1","fee":"0","feeToken":"HYPE"}])"));
    EXPECT_EQ(fetch(ExchangeType::Hyperliquid, "BTC", "7").value().fee_currency, "USDC");
    EXPECT_EQ(fetch(ExchangeType::Hyperliquid, "BTC", "8").value(), (FillSummary{"USDC", 0, 0, 0}));

    venue.on("POST", "/hl/info", Reply::json(R"({"error":"bad user"})"));
    EXPECT_EQ(fetch(ExchangeType::Hyperliquid, "BTC", "123").error(), "Hyperliquid userFills: expected array");
}

TEST_F(VenueFills, BitbankFoldsTheTradeHistoryInYen) {
    venue.on("GET", "/bitbank/user/spot/trade_history", Reply::json(R"({"success":1,"data":{"trades":[
                 {"price":"5000000","amount":"0.001","fee_amount_quote":"-2"},
                 {"price":"5100000","amount":"0.003","fee_amount_quote":"3"}]}})"));
    auto fills = fetch(ExchangeType::Bitbank, "btc_jpy", "9", "SPOT");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_NEAR(fills->avg_price, 5'075'000, 1e-6);
    EXPECT_NEAR(fills->filled_qty, 0.004, 1e-15);
    EXPECT_NEAR(fills->fee, 1, 1e-12);
    EXPECT_EQ(fills->fee_currency, "JPY");
    const auto requests = venue.requests("/bitbank/user/spot/trade_history");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "pair=btc_jpy&order_id=9");

    venue.on("GET", "/bitbank/user/spot/trade_history", Reply::json(R"({"success":1,"data":{}})"));
    EXPECT_EQ(fetch(ExchangeType::Bitbank, "btc_jpy", "9", "SPOT").value(), (FillSummary{"JPY", 0, 0, 0}));
}

TEST_F(VenueFills, BitoproReadsTheOrderAndTurnsABuysAmountIntoCoins) {
    struct Case {
        std::string action;
        std::string avg;
        FillSummary expected;
    };
    const std::vector<Case> cases = {
        {"BUY", "1500", {"twd", 1500, 2, 1.5}},
        {"SELL", "1500", {"twd", 1500, 3000, 1.5}},
        {"BUY", "0", {"twd", 0, 3000, 1.5}},
    };
    for (const Case& c : cases) {
        logs.clear();
        venue.on("GET", "/bitopro/orders/btc_twd/123",
                 Reply::json(fmt::format(R"({{"action":"{}","avgExecutionPrice":"{}","executedAmount":"3000",
                                             "fee":"-1.5","bitoFee":"0.2","feeSymbol":"twd"}})",
                                         c.action, c.avg)));
        auto fills = fetch(ExchangeType::BitoPro, "btc_twd", "123", "SPOT");
        ASSERT_TRUE(fills) << fills.error();
        EXPECT_EQ(*fills, c.expected) << c.action << " " << c.avg;
        EXPECT_TRUE(logs.contains(log::Level::info,
                                  fmt::format("BitoPro fill detail: action={} fee=-1.5 bitoFee=0.2 feeSymbol=twd "
                                              "avgPrice={} execAmount=3000",
                                              c.action, c.avg)));
    }
}

TEST_F(VenueFills, CoinwCountsNoCancelledRowAndAsksNoHistoryWhenCurrentRowsCame) {
    venue.on("GET", "/coinw/v1/perpum/orders/deals", Reply::json(R"({"code":0,"data":{"total":1,"rows":[
                 {"orderId":"55","orderStatus":"cancel","baseSize":"1","closePrice":"100","fee":"0.1"}]}})"));
    venue.on("GET", "/coinw/v1/perpum/orders/deals/history", Reply::json(R"({"code":0,"data":{"total":0,"rows":[]}})"));
    auto fills = fetch(ExchangeType::CoinW, "BTCUSDT", "55");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_EQ(*fills, (FillSummary{"USDT", 0, 0, 0}));
    EXPECT_TRUE(venue.requests("/coinw/v1/perpum/orders/deals/history").empty());
    EXPECT_EQ(venue.requests("/coinw/v1/perpum/orders/deals").at(0).headers.get("api_key"), "k");
}

TEST_F(VenueFills, GrvtIsHandedToItsConnectorWithTheSessionAndSubAccount) {
    venue.on("POST", "/grvt/full/v1/order",
             Reply::json(R"({"result":{"order_id":"0xabc","state":{"status":"OPEN","traded_size":["0"],
                                                                  "avg_fill_price":["0"]}}})"));
    auto fills = fetch(ExchangeType::Grvt, "BTC_USDT_Perp", "coid:7", "USDT-FUTURES", "sess-1");
    ASSERT_FALSE(fills);
    EXPECT_EQ(fills.error(), "Grvt order not yet filled (status=OPEN)");
    const auto requests = venue.requests("/grvt/full/v1/order");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Cookie"), "gravity=sess-1");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              (nlohmann::json{{"client_order_id", "7"}, {"sub_account_id", "5"}}));
}

}  // namespace
