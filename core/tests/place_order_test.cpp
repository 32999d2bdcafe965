/*
 * Checks how a generic order request becomes each venue's own REST call. Two tests examine the
 * table that maps venues to order arms. The fixture tests then redirect the REST base addresses to
 * one local scripted server, build a request, run it through place_order and compare the recorded
 * HTTP traffic and the answer with literal expectations. Scripts must be in place before an order
 * is placed, and recorded requests are cleared between cases so that counts belong to a single
 * order. The last test works without the fixture and points the same entry at a port where nobody
 * listens.
 */
#include "engine/arms/place_order.hpp"

#include "binance_common/rest.hpp"
#include "bingx/rest.hpp"
#include "bitbank/rest.hpp"
#include "bitget/rest.hpp"
#include "bitopro/rest.hpp"
#include "bybit/rest.hpp"
#include "coinw/rest.hpp"
#include "grvt/rest.hpp"
#include "hyperliquid/rest.hpp"
#include "hyperliquid_test_verifier.hpp"
#include "kucoin/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "okx_auth/rest.hpp"
#include "state/engine_state.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using Json = nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;
using E = ExchangeType;

// Milliseconds since the epoch, fed to the fixture's clock. It shows up literally in expected
// output, as the BitoPro timestamp 1700000000000 and in the KuCoin client id tolvek_1700000000000,
// so changing it means changing those strings too.
constexpr std::int64_t kNow = 1'700'000'000'000;

// ---- The table ----

TEST(OrderArmTable, EveryVenueHasOneRowInEnumOrderAndJapanSharesTheSpotArm) {
    // Counts over all rows how often a venue is listed. The size check below catches a venue that
    // no arm lists, and the count of 1 catches a venue listed by two arms or twice by one.
    std::map<std::size_t, int> rows_of_venue;
    const auto& arms = order_arms();
    for (std::size_t i = 0; i < arms.size(); ++i) {
        // A row's position has to equal its enum value, so a row inserted out of order fails here
        // with its name.
        EXPECT_EQ(static_cast<std::size_t>(arms[i].arm), i) << arms[i].name;
        for (ExchangeType venue : arms[i].venues) ++rows_of_venue[venue.index()];
    }
    ASSERT_EQ(rows_of_venue.size(), ExchangeType::count);
    for (const auto& [venue, rows] : rows_of_venue) EXPECT_EQ(rows, 1) << all_exchange_types[venue].as_str();

    // The expected routing is written out by hand instead of being read from the table, so a venue
    // moved to the wrong row is noticed even though the counts above still hold. BinanceSpot and
    // BinanceJapan are the one pair here that shares an arm.
    const std::vector<std::pair<ExchangeType, OrderArm>> routes = {
        {E::Grvt, OrderArm::Grvt},
        {E::Bitget, OrderArm::Bitget},
        {E::BitgetUta, OrderArm::BitgetUta},
        {E::Bybit, OrderArm::Bybit},
        {E::BinancePerp, OrderArm::BinanceUsdm},
        {E::BinanceSpot, OrderArm::BinanceSpot},
        {E::BitoPro, OrderArm::BitoPro},
        {E::Bitbank, OrderArm::Bitbank},
        {E::Hyperliquid, OrderArm::Hyperliquid},
        {E::Okx, OrderArm::Okx},
        {E::KucoinPerp, OrderArm::Kucoin},
        {E::BinanceJapan, OrderArm::BinanceSpot},
        {E::BinancePm, OrderArm::BinancePm},
        {E::CoinW, OrderArm::CoinW},
        {E::BingX, OrderArm::BingX},
    };
    for (const auto& [venue, arm] : routes) EXPECT_EQ(order_arm(venue), arm) << venue.as_str();
    EXPECT_EQ(order_arm_name(OrderArm::BinanceSpot), "binance_spot");
}

// Walks the table itself rather than a list of names, so a newly added row is covered without
// touching this test.
TEST(OrderArmTable, EveryArmIsBuilt) {
    for (const auto& row : order_arms()) EXPECT_TRUE(order_arm_built(row.arm)) << row.name;
}

// ---- Through the table, against one stand-in for every venue's REST base ----

class PlaceOrderTest : public ::testing::Test {
protected:
    // GoogleTest calls this before the fixture's members are destroyed, so transfers are shut down
    // while the fake venue and the endpoint overrides still exist.
    void TearDown() override { net::shutdown_http_transfers(); }

    // Lets a test body stay an ordinary function: the coroutine is handed to run_local and its
    // result comes back as a plain value.
    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return net::run_local(std::move(job));
    }

    // The common starting order: buy 0.5, with an API key and a secret but no passphrase. Tests
    // change single fields afterwards, and those for venues that need other credentials replace
    // the whole account. Fields not set here, such as reduce_only, margin_mode and engine, keep
    // the defaults of OrderRequest.
    OrderRequest request(ExchangeType exchange, std::string symbol, std::string order_type,
                         std::string product_type = "USDT-FUTURES") const {
        OrderRequest r;
        r.exchange = exchange;
        r.credentials = std::make_shared<const AccountCredentials>(AccountCredentials{
            "acc", std::string(exchange.as_str()), "label", {{"api_key", "test-key"}, {"secret_key", "test-secret"}}});
        r.client = client;
        r.symbol = std::move(symbol);
        r.is_buy = true;
        r.quantity = 0.5;
        r.order_type = std::move(order_type);
        r.product_type = std::move(product_type);
        return r;
    }

    OrderResponse place(OrderRequest r) { return run(place_order(std::move(r))); }

    // Every order path answers with a different order id, 11 to 15, so an answer also tells which
    // endpoint produced it. Market data is scripted for the spot API alone: a best bid and ask,
    // and a tick size for BTCJPY.
    void script_binance() {
        venue.on("GET", "/api/v3/ticker/bookTicker", Reply::json(R"({"bidPrice":"99.9","askPrice":"100.0"})"));
        venue.on("GET", "/api/v3/exchangeInfo",
                 Reply::json(R"({"symbols":[{"symbol":"BTCJPY","filters":[{"filterType":"PRICE_FILTER",)"
                             R"("tickSize":"0.10"}]}]})"));
        venue.on("POST", "/api/v3/order", Reply::json(R"({"orderId":11,"status":"FILLED"})"));
        venue.on("POST", "/fapi/v1/order", Reply::json(R"({"orderId":12})"));
        venue.on("POST", "/papi/v1/um/order", Reply::json(R"({"orderId":13})"));
        venue.on("POST", "/papi/v1/margin/order", Reply::json(R"({"orderId":14})"));
        venue.on("POST", "/openApi/swap/v2/trade/order", Reply::json(R"({"code":0,"data":{"order":{"orderId":15}}})"));
    }

    // Declared first because the overrides below take their address from it while they are
    // constructed. Members are destroyed in reverse order, so the overrides end before the server
    // does.
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride bingx{kBingxRestEndpoint, venue.http_url()};
    // The Bitbank and BitoPro bases carry a version prefix, so the recorded paths start with /v1
    // and /v3, and the scripts in the tests must include it.
    net::endpoints::ScopedOverride bitbank{kBitbankRestEndpoint, venue.http_url() + "/v1"};
    net::endpoints::ScopedOverride bitopro{kBitoproRestEndpoint, venue.http_url() + "/v3"};
    net::endpoints::ScopedOverride bybit{kBybitRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride bitget{kBitgetRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride kucoin{kKucoinFuturesRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride hyperliquid{kHyperliquidApiEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride coinw{kCoinwRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride okx{kOkxRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride grvt_market{kGrvtMarketEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride grvt_trades{kGrvtTradesEndpoint, venue.http_url()};
    testkit::ScopedEnv source_key{kBingxSourceKeyVariable, std::nullopt};
    // Freezes time at kNow. Without it two orders placed one after the other could differ in their
    // timestamps, and the byte-for-byte comparisons would fail.
    testkit::TestClock clock{kNow};
    net::HttpClient client;
};

// What reaches the wire of a request, the transport's own header lines aside.
struct Sent {
    std::string method, path, query, body, api_key, content_type;
    // The defaulted comparison covers all six fields, so one differing byte in a path, query, body
    // or either header makes two requests unequal.
    bool operator==(const Sent&) const = default;
};

std::vector<Sent> sent(const std::vector<RecordedRequest>& requests) {
    std::vector<Sent> out;
    for (const auto& r : requests) {
        // A missing header is recorded as "-", which keeps it distinct from a header that is
        // present but empty.
        out.push_back({r.method, r.path, r.query, r.body, std::string(r.headers.get("X-MBX-APIKEY").value_or("-")),
                       std::string(r.headers.get("Content-Type").value_or("-"))});
    }
    return out;
}

// Places the same order at both venues and compares the complete request sequences, order
// included. The spot run serves as the reference, so the test needs no literal bodies and holds
// for both order types.
TEST_F(PlaceOrderTest, BinanceJapanSendsByteForByteWhatBinanceSpotSends) {
    script_binance();
    for (const char* order_type : {"limit_ioc", "market"}) {
        venue.clear_requests();
        auto spot_answer = place(request(E::BinanceSpot, "BTCJPY", order_type));
        const auto spot_requests = sent(venue.requests());
        venue.clear_requests();
        auto japan_answer = place(request(E::BinanceJapan, "BTCJPY", order_type));
        const auto japan_requests = sent(venue.requests());

        ASSERT_TRUE(spot_answer) << spot_answer.error();
        ASSERT_TRUE(japan_answer) << japan_answer.error();
        EXPECT_EQ(*japan_answer, *spot_answer);
        // A market order is a single POST. A limit_ioc order first reads the book ticker and the
        // exchange info, which makes three requests with the order as the last. The string_view
        // makes this a comparison of text rather than of pointers.
        ASSERT_EQ(spot_requests.size(), std::string_view(order_type) == "market" ? 1u : 3u);
        EXPECT_EQ(japan_requests, spot_requests) << order_type;
        EXPECT_EQ(spot_requests.back().path, "/api/v3/order");
    }
}

// The match on the order type is exact: other case, a missing suffix, a leading or trailing blank
// and an empty string all lead to a market order. Seven spellings run against six arm and product
// combinations, and BinancePm appears twice because the product type decides between its um and
// margin paths.
TEST_F(PlaceOrderTest, AnythingButExactlyLimitIocIsAMarketOrderWithoutMarketData) {
    script_binance();
    struct Arm {
        ExchangeType exchange;
        const char* product_type;
        const char* order_path;
    };
    const std::vector<Arm> arms = {
        {E::BinancePerp, "USDT-FUTURES", "/fapi/v1/order"}, {E::BinanceSpot, "SPOT", "/api/v3/order"},
        {E::BinanceJapan, "SPOT", "/api/v3/order"},         {E::BinancePm, "USDT-FUTURES", "/papi/v1/um/order"},
        {E::BinancePm, "SPOT", "/papi/v1/margin/order"},    {E::BingX, "USDT-FUTURES", "/openApi/swap/v2/trade/order"},
    };
    for (const char* order_type : {"LIMIT_IOC", "limit", "limit_ioc ", " limit_ioc", "Limit_Ioc", "market", ""}) {
        for (const auto& arm : arms) {
            venue.clear_requests();
            auto answer = place(request(arm.exchange, "BTCUSDT", order_type, arm.product_type));
            ASSERT_TRUE(answer) << arm.exchange.as_str() << " '" << order_type << "': " << answer.error();
            const auto requests = venue.requests();
            // Exactly one request proves that no ticker or tick size was fetched before the order.
            ASSERT_EQ(requests.size(), 1u) << arm.exchange.as_str() << " '" << order_type << "'";
            EXPECT_EQ(requests[0].path, arm.order_path);
            // BingX carries its parameters in the query, Binance in the form body.
            const std::string& form = arm.exchange == E::BingX ? requests[0].query : requests[0].body;
            EXPECT_NE(form.find("type=MARKET"), std::string::npos) << form;
            EXPECT_EQ(form.find("price="), std::string::npos) << form;
        }
    }
}

// Covers two ways of having no keys, an account with no fields and a null account pointer. Neither
// is stopped locally: the request goes out, and the venue's 401 body is turned into the error
// text.
TEST_F(PlaceOrderTest, AnAccountWithoutKeysStillSendsAndTheRefusalComesBack) {
    venue.on("POST", "/fapi/v1/order", Reply::json(R"({"code":-2014,"msg":"API-key format invalid."})", 401));
    OrderRequest without_fields = request(E::BinancePerp, "BTCUSDT", "market");
    without_fields.credentials = std::make_shared<const AccountCredentials>();
    OrderRequest without_account = request(E::BinancePerp, "BTCUSDT", "market");
    without_account.credentials = nullptr;
    without_account.quantity = 0.0;  // the health check's order
    // Iterates over pointers because the elements of an initializer list are const and could not
    // be moved from. Each request is used once, so leaving it moved-from is fine.
    for (OrderRequest* r : {&without_fields, &without_account}) {
        auto answer = place(std::move(*r));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Binance API error: code=-2014 msg=API-key format invalid.");
    }
    const auto requests = venue.requests("/fapi/v1/order");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        // The key header must be sent with an empty value, not left out, hence both checks.
        EXPECT_TRUE(r.headers.contains("X-MBX-APIKEY"));
        EXPECT_EQ(r.headers.get("X-MBX-APIKEY"), "");
    }
    // Index 1 is the order with the null account, as the loop above places it second. Its zero
    // quantity is written as "0" rather than refused. Only the start of the body is compared, up
    // to the timestamp's value.
    EXPECT_TRUE(requests[1].body.starts_with("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0&timestamp="));
}

// Both orders ask for limit_ioc and reduce_only, and neither setting leaves a trace in the bodies.
// Comparing whole strings also pins the key order and shows that the amount travels as the text
// "0.5". BitoPro takes the symbol from the path, so its body has none.
TEST_F(PlaceOrderTest, TheBitbankAndBitoproArmsPlaceMarketOrdersWhateverTheOrderType) {
    venue.on("POST", "/v1/user/spot/order", Reply::json(R"({"success":1,"data":{"order_id":1}})"));
    venue.on("POST", "/v3/orders/btc_twd", Reply::json(R"({"orderId":"2"})"));
    OrderRequest bitbank_order = request(E::Bitbank, "btc_jpy", "limit_ioc", "SPOT");
    bitbank_order.reduce_only = true;
    ASSERT_TRUE(place(std::move(bitbank_order)));
    OrderRequest bitopro_order = request(E::BitoPro, "btc_twd", "limit_ioc", "SPOT");
    bitopro_order.is_buy = false;
    bitopro_order.reduce_only = true;
    ASSERT_TRUE(place(std::move(bitopro_order)));
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"amount":"0.5","pair":"btc_jpy","side":"buy","type":"market"})");
    EXPECT_EQ(requests[1].body, R"({"action":"SELL","amount":"0.5","timestamp":1700000000000,"type":"MARKET"})");
}

// The account of a request, with the given fields.
std::shared_ptr<const AccountCredentials> account(std::vector<std::pair<std::string, std::string>> fields) {
    AccountCredentials credentials{"acc", "", "label", {}};
    // A name given twice keeps its last value. The fields are passed by value, so moving out of
    // them does not touch the caller's data.
    for (auto& [name, value] : fields) credentials.fields[name] = std::move(value);
    return std::make_shared<const AccountCredentials>(std::move(credentials));
}

// Runs each case through both venues, because they treat the same request differently.
// Hyperliquid's price depends on the order type, while the CoinW body is the same for limit_ioc
// and market and reacts to the margin mode instead.
TEST_F(PlaceOrderTest, LimitIocReachesHyperliquidAndCoinwGetsTheMarginModeButNoOrderType) {
    // One path serves several queries, told apart by the "type" in the body. Anything other than
    // allMids and meta gets the spot listing, in which pair @142 joins token 1, UBTC, with token
    // 0, USDC.
    venue.on("POST", "/info", [](const RecordedRequest& r) {
        const std::string type = Json::parse(r.body).value("type", "");
        if (type == "allMids") return Reply::json(R"({"ETH":"2.5","@142":"97010"})");
        if (type == "meta")
            return Reply::json(R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4}]})");
        return Reply::json(R"({"tokens":[{"name":"USDC","szDecimals":8},{"name":"UBTC","szDecimals":5}],)"
                           R"("universe":[{"name":"@142","tokens":[1,0]}]})");
    });
    venue.on("POST", "/exchange",
             Reply::json(R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":7}}]}}})"));
    venue.on("GET", "/v1/perpum/instruments",
             Reply::json(R"({"code":0,"data":[{"oneLotSize":"0.01","minSize":"1"}],"msg":""})"));
    venue.on("POST", "/v1/perpum/order", Reply::json(R"({"code":0,"data":{"value":"1"},"msg":""})"));

    struct Case {
        const char* order_type;
        const char* product_type;
        const char* coin;
        const char* margin_mode;
        std::uint64_t asset;
        const char* price;        // the Hyperliquid limit price sent
        const char* coinw_order;  // the CoinW order body sent
    };
    // For ETH the mid is 2.5: limit_ioc adds 3%, giving 2.575, sent as 2.58, and market adds 8%,
    // giving 2.7. Its asset number 1 is its position in the perpetual universe. Spot BTC resolves
    // through UBTC to @142 with mid 97010: 3% more is 99920.3, sent as 99920, and the asset is
    // 10000 + 142. On CoinW 13.2 / 0.01 gives 1320 lots. Only the exact word "isolated" yields
    // positionModel 0, so "Isolated" gives 1 just as "crossed" does.
    const std::vector<Case> cases = {
        {"limit_ioc", "USDT-FUTURES", "ETH", "isolated", 1, "2.58",
         R"({"direction":"long","instrument":"ETH","leverage":5,"positionModel":0,"positionType":"execute",)"
         R"("quantity":"1320","quantityUnit":1})"},
        {"market", "USDT-FUTURES", "ETH", "crossed", 1, "2.7",
         R"({"direction":"long","instrument":"ETH","leverage":5,"positionModel":1,"positionType":"execute",)"
         R"("quantity":"1320","quantityUnit":1})"},
        {"limit_ioc", "SPOT", "BTC", "Isolated", 10142, "99920",
         R"({"direction":"long","instrument":"BTC","leverage":5,"positionModel":1,"positionType":"execute",)"
         R"("quantity":"1320","quantityUnit":1})"},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        OrderRequest hl = request(E::Hyperliquid, c.coin, c.order_type, c.product_type);
        hl.credentials = account({{"private_key", hl_test::kKey}, {"wallet_address", hl_test::kKeyAddress}});
        hl.quantity = 13.2;
        auto hl_answer = place(std::move(hl));
        ASSERT_TRUE(hl_answer) << c.order_type << ": " << hl_answer.error();
        EXPECT_EQ((*hl_answer)["response"]["data"]["statuses"][0]["resting"]["oid"], 7);
        const auto exchange = venue.requests("/exchange");
        ASSERT_EQ(exchange.size(), 1u);
        const Json action = Json::parse(exchange[0].body);
        EXPECT_EQ(action["action"]["orders"][0]["a"], c.asset) << c.order_type;
        EXPECT_EQ(action["action"]["orders"][0]["p"], c.price) << c.order_type;
        // Recovers the signing address from the sent body, so the test checks that the signature
        // matches both the action and the account's key without storing a literal signature.
        EXPECT_EQ(hl_test::recover_signer(action), std::optional<std::string>(hl_test::kKeyAddress));

        OrderRequest cw = request(E::CoinW, std::string(c.coin) + "_USDT", c.order_type, c.product_type);
        cw.quantity = 13.2;
        cw.margin_mode = c.margin_mode;
        // Each CoinW order gets a fresh engine state, so nothing kept there can carry over from
        // one case to the next.
        cw.engine = std::make_shared<Shared<EngineState>>();
        auto cw_answer = place(std::move(cw));
        ASSERT_TRUE(cw_answer) << c.order_type << ": " << cw_answer.error();
        // Filtering by path leaves out the Hyperliquid calls and the instrument lookup recorded in
        // the same round.
        const auto coinw_orders = venue.requests("/v1/perpum/order");
        ASSERT_EQ(coinw_orders.size(), 1u);
        EXPECT_EQ(coinw_orders[0].body, c.coinw_order) << c.order_type;
    }
}

TEST_F(PlaceOrderTest, KucoinOrdersGoInWholeContractsWithTheirPriceAndClientId) {
    venue.on("GET", "/api/v1/contracts/XBTUSDTM",
             Reply::json(R"({"code":"200000","data":{"multiplier":0.001,"tickSize":0.1}})"));
    venue.on("GET", "/api/v1/ticker",
             Reply::json(R"({"code":"200000","data":{"bestBidPrice":"100","bestAskPrice":"100.05"}})"));
    venue.on("POST", "/api/v1/orders", Reply::json(R"({"code":"200000","data":{"orderId":"k1"}})"));
    struct Case {
        double quantity;
        const char* order_type;
        // In each case exactly one of body and error is null, and the loop uses error to choose
        // which set of checks applies.
        const char* body;   // nullptr: nothing sent
        const char* error;  // nullptr: success
    };
    const std::vector<Case> cases = {
        {0.0025, "market",
         R"({"clientOid":"tolvek_1700000000000","leverage":5,"marginMode":"CROSS","side":"buy","size":3,)"
         R"("symbol":"XBTUSDTM","type":"market"})",
         nullptr},
        {0.0025, "limit_ioc",
         R"({"clientOid":"tolvek_1700000000000","leverage":5,"marginMode":"CROSS","price":"103.1","side":"buy",)"
         R"("size":3,"symbol":"XBTUSDTM","timeInForce":"IOC","type":"limit"})",
         nullptr},
        {0.0004, "market", nullptr, "KuCoin: calculated contract size is 0 (size=0.0004, multiplier=0.001)"},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        OrderRequest r = request(E::KucoinPerp, "XBTUSDTM", c.order_type);
        r.credentials = account({{"api_key", "k"}, {"secret_key", "s"}, {"passphrase", "p"}});
        r.quantity = c.quantity;
        auto answer = place(std::move(r));
        const auto orders = venue.requests("/api/v1/orders");
        if (c.error == nullptr) {
            ASSERT_TRUE(answer) << c.quantity << ": " << answer.error();
            EXPECT_EQ((*answer)["data"]["orderId"], "k1");
            ASSERT_EQ(orders.size(), 1u);
            EXPECT_EQ(orders[0].body, c.body);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.error);
            // A size that rounds to zero has to be caught before sending, so the error text comes
            // from this program and no order reaches the venue.
            EXPECT_TRUE(orders.empty());
        }
    }
}

// Each venue first refuses the order because of the leverage and accepts the second attempt. The
// arm is expected to set the leverage in between and send the order again, so the caller sees only
// the success. Bybit refuses with a code in an ordinary reply, Bitget with HTTP status 400, and
// both forms must lead to the retry.
TEST_F(PlaceOrderTest, TheBybitAndBitgetUtaArmsRetryThroughTheTableWithTheAccountsKeys) {
    venue.on_sequence("POST", "/v5/order/create",
                      {Reply::json(R"({"retCode":110013,"retMsg":"leverage too high"})"),
                       Reply::json(R"({"retCode":0,"retMsg":"OK","result":{"orderId":"b1"}})")});
    venue.on("POST", "/v5/position/set-leverage", Reply::json(R"({"retCode":0,"retMsg":"OK"})"));
    venue.on_sequence("POST", "/api/v3/trade/place-order",
                      {Reply::json(R"({"code":"25223","msg":"leverage too high"})", 400),
                       Reply::json(R"({"code":"00000","msg":"success","data":{"orderId":"g1"}})")});
    venue.on("POST", "/api/v3/account/set-leverage", Reply::json(R"({"code":"00000","msg":"success"})"));

    auto bybit_answer = place(request(E::Bybit, "BTCUSDT", "market"));
    ASSERT_TRUE(bybit_answer) << bybit_answer.error();
    OrderRequest uta = request(E::BitgetUta, "BTCUSDT", "limit_ioc", "USDC-FUTURES");
    uta.credentials = account({{"api_key", "gk"}, {"secret_key", "gs"}, {"passphrase", "gp"}});
    auto uta_answer = place(std::move(uta));
    ASSERT_TRUE(uta_answer) << uta_answer.error();

    // Looks at every recorded call on these paths, so the repeated order must carry the account's
    // key just as the first one did.
    for (const char* path : {"/v5/order/create", "/v5/position/set-leverage"})
        for (const auto& r : venue.requests(path)) EXPECT_EQ(r.headers.get("X-BAPI-API-KEY"), "test-key") << path;
    const auto uta_orders = venue.requests("/api/v3/trade/place-order");
    // Two orders are the refused one and its repeat. The loop below checks both, since the repeat
    // could otherwise lose the passphrase or the product category unnoticed.
    ASSERT_EQ(uta_orders.size(), 2u);
    for (const auto& r : uta_orders) {
        EXPECT_EQ(r.headers.get("ACCESS-KEY"), "gk");
        EXPECT_EQ(r.headers.get("ACCESS-PASSPHRASE"), "gp");
        // The order type is not passed on: a market order, in base units.
        EXPECT_EQ(Json::parse(r.body).at("orderType"), "market");
        EXPECT_EQ(Json::parse(r.body).at("category"), "USDC-FUTURES");
    }
    EXPECT_EQ(venue.requests("/v5/order/create").size(), 2u);
    EXPECT_EQ(venue.requests("/api/v3/account/set-leverage").size(), 1u);
}

// The product type is compared exactly: lower-case "spot" goes to the futures path and is even
// passed on as productType. The futures body drops the underscore from BTC_USDT and carries the
// margin mode, while the spot body keeps the symbol as given and has no margin field. The
// requested limit_ioc becomes a market order on both paths.
TEST_F(PlaceOrderTest, OnlyExactSpotTakesTheBitgetSpotApiAndBothPlaceMarketOrders) {
    venue.on("POST", "/api/v2/mix/order/place-order", Reply::json(R"({"code":"00000","data":{"orderId":"f"}})"));
    venue.on("POST", "/api/v2/spot/trade/place-order", Reply::json(R"({"code":"00000","data":{"orderId":"s"}})"));
    struct Case {
        const char* product_type;
        const char* path;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"spot", "/api/v2/mix/order/place-order",
         R"({"marginCoin":"USDT","marginMode":"isolated","orderType":"market","productType":"spot","side":"buy",)"
         R"("size":"0.5","symbol":"BTCUSDT","tradeSide":"open"})"},
        {"USDC-FUTURES", "/api/v2/mix/order/place-order",
         R"({"marginCoin":"USDT","marginMode":"isolated","orderType":"market","productType":"USDC-FUTURES",)"
         R"("side":"sell","size":"0.5","symbol":"BTCUSDT","tradeSide":"open"})"},
        {"SPOT", "/api/v2/spot/trade/place-order",
         R"({"force":"gtc","orderType":"market","side":"sell","size":"0.5","symbol":"BTC_USDT"})"},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        OrderRequest r = request(E::Bitget, "BTC_USDT", "limit_ioc", c.product_type);
        // Buys in the first case and sells in the other two, so both values of side are seen. The
        // string_view is needed because comparing the bare pointers would compare addresses.
        r.is_buy = std::string_view(c.product_type) == "spot";
        r.margin_mode = "isolated";
        r.credentials = account({{"api_key", "gk"}, {"secret_key", "gs"}, {"passphrase", "gp"}});
        auto answer = place(std::move(r));
        ASSERT_TRUE(answer) << c.product_type << ": " << answer.error();
        const auto sent = venue.requests();
        ASSERT_EQ(sent.size(), 1u) << c.product_type;
        EXPECT_EQ(sent[0].path, c.path);
        EXPECT_EQ(sent[0].body, c.body);
        EXPECT_EQ(sent[0].headers.get("ACCESS-PASSPHRASE"), "gp");
    }
}

// The quantity is converted to contracts: 1.0 divided by the contract value 0.1 gives the size
// "10". The limit_ioc type is not passed on, whereas the margin mode arrives as tdMode.
TEST_F(PlaceOrderTest, TheOkxArmSendsAMarketOrderWithTheMarginModeAndTheAccountsPassphrase) {
    venue.on("GET", "/api/v5/public/instruments",
             Reply::json(R"({"code":"0","data":[{"instId":"ETH-USDT-SWAP","ctVal":"0.1","lotSz":"1"}]})"));
    venue.on("POST", "/api/v5/trade/order", Reply::json(R"({"code":"0","data":[{"ordId":"1"}]})"));
    OrderRequest r = request(E::Okx, "ETH-USDT-SWAP", "limit_ioc");
    r.margin_mode = "isolated";
    r.is_buy = false;
    r.quantity = 1.0;
    r.credentials = account({{"api_key", "ok"}, {"secret_key", "os"}, {"passphrase", "op"}});
    auto answer = place(std::move(r));
    ASSERT_TRUE(answer) << answer.error();
    const auto sent = venue.requests("/api/v5/trade/order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"instId":"ETH-USDT-SWAP","ordType":"market","side":"sell","sz":"10","tdMode":"isolated"})");
    EXPECT_EQ(sent[0].headers.get("OK-ACCESS-KEY"), "ok");
    EXPECT_EQ(sent[0].headers.get("OK-ACCESS-PASSPHRASE"), "op");
}

// Checks that the session value comes from the request itself while the sub-account, signer and
// private key come from the account's fields. The order type is not honoured here either:
// limit_ioc still produces is_market true.
TEST_F(PlaceOrderTest, TheGrvtArmReadsItsAccountFieldsAndSendsTheSessionCookie) {
    venue.on(
        "POST", "/full/v1/instruments",
        Reply::json(R"({"result":[{"instrument":"BTC_USDT_Perp","instrument_hash":"0x030501","base_decimals":9}]})"));
    venue.on("POST", "/full/v1/create_order", Reply::json(R"({"result":{"order_id":"0x1"}})"));
    OrderRequest r = request(E::Grvt, "BTC_USDT_Perp", "limit_ioc");
    r.credentials = account({{"sub_account_id", "42"},
                             {"signer_address", "0xabc"},
                             {"private_key", "0123456789012345678901234567890123456789012345678901234567890123"}});
    r.grvt_cookie = "session-1";
    auto answer = place(std::move(r));
    ASSERT_TRUE(answer) << answer.error();
    const auto sent = venue.requests("/full/v1/create_order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.get("Cookie"), "gravity=session-1");
    const Json order = Json::parse(sent[0].body).at("order");
    EXPECT_EQ(order.at("sub_account_id"), "42");
    EXPECT_EQ(order.at("is_market"), true);
    EXPECT_EQ(order.at("signature").at("signer"), "0xabc");
}

// Error texts of failed connections must reveal neither the endpoint path nor the symbol. The
// cases mix market orders with limit_ioc ones, which on Binance spot read market data first, so
// the failure can occur in a lookup as well as in the order call.
TEST(PlaceOrderTransport, AClosedPortFailsWithATextThatNamesNoPath) {
    std::uint16_t closed_port = 0;
    {
        // Starts a server just to obtain a port number, then lets it go at the end of the block.
        // The port was free a moment ago and now has no listener, so connecting to it fails.
        testkit::FakeVenue gone;
        closed_port = gone.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, base};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, base};
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, base};
    net::endpoints::ScopedOverride bingx{kBingxRestEndpoint, base};
    net::endpoints::ScopedOverride bitbank{kBitbankRestEndpoint, base + "/v1"};
    net::endpoints::ScopedOverride bitopro{kBitoproRestEndpoint, base + "/v3"};
    net::HttpClient client;

    struct Case {
        ExchangeType exchange;
        const char* order_type;
        bool buy;
    };
    const std::vector<Case> cases = {
        {E::BinancePerp, "market", true},     {E::BinancePerp, "limit_ioc", true}, {E::BinancePm, "market", false},
        {E::BinanceSpot, "limit_ioc", false}, {E::BinanceJapan, "market", true},   {E::BingX, "market", true},
        {E::BingX, "limit_ioc", true},        {E::Bitbank, "market", true},        {E::BitoPro, "market", true},
        {E::BitoPro, "market", false},
    };
    for (const auto& c : cases) {
        OrderRequest r;
        r.exchange = c.exchange;
        r.credentials = std::make_shared<const AccountCredentials>(
            AccountCredentials{"a", "", "", {{"api_key", "k"}, {"secret_key", "s"}}});
        r.client = client;
        r.symbol = "btc_jpy";
        r.is_buy = c.buy;
        r.quantity = 1.0;
        r.order_type = c.order_type;
        auto answer = net::run_local(place_order(std::move(r)));
        ASSERT_FALSE(answer) << c.exchange.as_str();
        const std::string& text = answer.error();
        EXPECT_FALSE(text.empty());
        // The list holds pieces of the venues' paths, including the /v1 and /v3 prefixes added to
        // the bases above. The symbol belongs in it because BitoPro puts it into the path.
        for (const char* word : {"/order", "/fapi", "/papi", "/api/", "/openApi", "/user", "/v1", "/v3", "btc_jpy"})
            EXPECT_EQ(text.find(word), std::string::npos) << c.exchange.as_str() << ": " << text;
    }
    // This test has no fixture and therefore no TearDown, so it shuts the transfers down itself.
    net::shutdown_http_transfers();
}

}  // namespace
