#include "engine/tasks/health_check.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "binance_test_support.hpp"
#include "bingx/rest.hpp"
#include "bitbank/rest.hpp"
#include "bitget/rest.hpp"
#include "bitopro/rest.hpp"
#include "bybit/rest.hpp"
#include "coinw/rest.hpp"
#include "config/app_config.hpp"
#include "engine/jobs/job_threads.hpp"
#include "grvt/rest.hpp"
#include "hyperliquid/rest.hpp"
#include "hyperliquid_test_verifier.hpp"
#include "kucoin/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "okx_auth/rest.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvek;
using Json = nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;
using E = ExchangeType;

constexpr const char* kBybitOrder = "/v5/order/create";
constexpr const char* kGrvtKey = "0123456789012345678901234567890123456789012345678901234567890123";

TEST(HealthCheckSymbol, IsTheVenuesBtcPerpetual) {
    EXPECT_EQ(health_check_symbol(E::Bybit), "BTCUSDT");
    EXPECT_EQ(health_check_symbol(E::Okx), "BTC-USDT-SWAP");
    EXPECT_EQ(health_check_symbol(E::Grvt), "BTC_USDT_Perp");
    EXPECT_EQ(health_check_symbol(E::Bitbank), "btc_jpy");
    EXPECT_EQ(health_check_symbol(E::KucoinPerp), "BTCUSDTM");
}

TEST(HealthCheckRefusal, ValidationWordsInAnyCaseShowAReachableVenue) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"Order quantity must be greater than zero", true},
        {"HTTP 400 Bad Request", true},
        {"INSUFFICIENT_BALANCE", true},
        {"Invalid signature", true},
        {"Parameter error", true},
        {"VALIDATION failed", true},
        {"below the MINIMUM", true},
        {"size too small", true},
        {"operation timed out", false},
        {"Couldn't connect to server", false},
        {"Service Unavailable (503)", false},
        {"", false},
        // No answer from the venue at all: the words of the address and of the transport's text
        // say nothing of its order endpoint.
        {"error sending request for url (http://127.0.0.1:40039/): connection closed before any answer (a POST is "
         "not sent again)",
         false},
        {"error sending request for url (https://api.bybit.com/): Operation timed out after 10400 milliseconds with 0 "
         "bytes received",
         false},
        {"error sending request for url (http://127.0.0.1:34001/): Failed to connect to 127.0.0.1 port 34001 after 0 "
         "ms: Couldn't connect to server",
         false},
        {"error sending request for url (https://api.bybit.com/): response body larger than 4000000 bytes", false},
    };
    for (const auto& [text, passes] : cases) EXPECT_EQ(health_check_refusal_passes(text), passes) << text;
}

class HealthCheckTest : public ::testing::Test {
protected:
    void SetUp() override { reset_breaker(); }
    void TearDown() override {
        for (std::thread& t : jobs) t.join();
        net::shutdown_http_transfers();
    }

    void reset_breaker(const std::string& id = "bybit") {
        auto g = state->lock();
        CircuitBreaker& b = g->circuit_breakers[id];
        b.is_open = true;
        b.failure_times = {100, 200, 300};
        b.opened_at_ms = 300;
        b.last_check_ms = 400;
    }
    void add_account(const std::string& id, ExchangeType exchange) {
        auto g = state->lock();
        g->credentials.put_account(AccountCredentials{id,
                                                      std::string(exchange.as_str()),
                                                      id,
                                                      {{"api_key", "k-" + id},
                                                       {"secret_key", "s"},
                                                       {"passphrase", "p"},
                                                       {"private_key", exchange == E::Grvt ? kGrvtKey : hl_test::kKey},
                                                       {"wallet_address", hl_test::kKeyAddress},
                                                       {"sub_account_id", "42"},
                                                       {"signer_address", "0xabc"}}});
    }
    CircuitBreaker breaker(const std::string& id = "bybit") {
        auto g = state->lock();
        return g->circuit_breakers.at(id);
    }
    std::optional<OrderResponse> probe(const std::string& id = "bybit") {
        return net::run_local(health_check_probe(id, state));
    }
    static CircuitBreaker closed_from_open() {
        CircuitBreaker b;
        b.is_open = false;
        b.opened_at_ms = 300;
        b.last_check_ms = 400;
        return b;
    }
    static CircuitBreaker still_open() {
        CircuitBreaker b;
        b.is_open = true;
        b.failure_times = {100, 200, 300};
        b.opened_at_ms = 300;
        b.last_check_ms = 400;
        return b;
    }

    testkit::TempWorkDir work;
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride bingx{kBingxRestEndpoint, venue.http_url()};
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
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
    std::vector<std::thread> jobs;
    log::Capture logs;
};

TEST_F(HealthCheckTest, TheResultDecidesWhetherTheBreakerCloses) {
    struct Case {
        OrderResponse result;
        bool closes;
        const char* line;  // nullptr: nothing logged
        log::Level level = log::Level::info;
    };
    const std::vector<Case> cases = {
        {std::unexpected(std::string("Order quantity must be greater than zero")), true,
         "Circuit breaker CLOSED: bybit (ヘルスチェック通過)"},
        {std::unexpected(std::string("HTTP 400 Bad Request")), true,
         "Circuit breaker CLOSED: bybit (ヘルスチェック通過)"},
        {std::unexpected(std::string("operation timed out")), false,
         "ヘルスチェック失敗 bybit: operation timed out (まだ障害中)", log::Level::warn},
        {Json{{"orderId", "1"}}, true, nullptr},
    };
    for (const Case& c : cases) {
        reset_breaker();
        logs.clear();
        apply_health_check_result(*state, "bybit", c.result);
        EXPECT_EQ(breaker(), c.closes ? closed_from_open() : still_open());
        if (c.line == nullptr) {
            EXPECT_TRUE(logs.records().empty());
        } else {
            ASSERT_EQ(logs.records().size(), 1u);
            EXPECT_EQ(logs.records()[0].text, c.line);
            EXPECT_EQ(logs.records()[0].level, c.level);
            EXPECT_EQ(logs.records()[0].target, "tolvek_core::engine");
        }
    }

    // A breaker removed meanwhile is not brought back, and a passing refusal logs nothing.
    {
        auto g = state->lock();
        g->circuit_breakers.clear();
    }
    logs.clear();
    apply_health_check_result(*state, "bybit", std::unexpected(std::string("invalid qty")));
    apply_health_check_result(*state, "bybit", Json::object());
    EXPECT_TRUE(state->lock()->circuit_breakers.empty());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(HealthCheckTest, AVenueRefusalThroughTheOrderPathClosesTheBreaker) {
    add_account("acc-1", E::Bybit);
    venue.on("POST", kBybitOrder, Reply::json(R"({"retCode":10001,"retMsg":"Qty invalid"})"));
    auto result = probe();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "Bybit order failed: retCode=10001 retMsg=Qty invalid");
    EXPECT_EQ(breaker(), closed_from_open());
    EXPECT_TRUE(logs.contains(log::Level::info, "Circuit breaker CLOSED: bybit (ヘルスチェック通過)"));

    const auto sent = venue.requests(kBybitOrder);
    ASSERT_EQ(sent.size(), 1u);
    const Json body = Json::parse(sent[0].body);
    EXPECT_EQ(body.at("symbol"), "BTCUSDT");
    EXPECT_EQ(body.at("side"), "Buy");
    EXPECT_EQ(body.at("qty"), "0");
    EXPECT_EQ(body.at("reduceOnly"), false);
    EXPECT_EQ(body.at("orderType"), "Market");
    EXPECT_EQ(sent[0].headers.get("X-BAPI-API-KEY"), "k-acc-1");
}

TEST_F(HealthCheckTest, AnAcceptedProbeClosesSilently) {
    add_account("acc-1", E::Bybit);
    venue.on("POST", kBybitOrder, Reply::json(R"({"retCode":0,"retMsg":"OK","result":{"orderId":"x"}})"));
    auto result = probe();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(breaker(), closed_from_open());
    EXPECT_FALSE(logs.contains("Circuit breaker"));
    EXPECT_FALSE(logs.contains("ヘルスチェック"));
}

TEST_F(HealthCheckTest, AnUnreachableVenueLeavesTheBreakerOpen) {
    // A port nobody listens on whose number does not happen to contain "400".
    std::string base;
    for (int i = 0; i < 20 && base.empty(); ++i) {
        testkit::FakeVenue gone;
        const std::string port = std::to_string(gone.port());
        if (port.find("400") == std::string::npos) base = "http://127.0.0.1:" + port;
    }
    ASSERT_FALSE(base.empty());
    net::endpoints::ScopedOverride closed{kBybitRestEndpoint, base};
    add_account("acc-1", E::Bybit);
    auto result = probe();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(breaker(), still_open());
    EXPECT_TRUE(logs.contains(log::Level::warn, "ヘルスチェック失敗 bybit: " + result->error() + " (まだ障害中)"))
        << result->error();
    EXPECT_FALSE(logs.contains("CLOSED"));
}

TEST_F(HealthCheckTest, NoAccountOrAnUnknownIdSendsNothing) {
    add_account("acc-okx", E::Okx);  // another venue's account is not used
    EXPECT_FALSE(probe().has_value());
    reset_breaker("nowhere");
    EXPECT_FALSE(probe("nowhere").has_value());
    EXPECT_TRUE(venue.requests().empty());
    EXPECT_EQ(breaker(), still_open());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(HealthCheckTest, TheFirstAccountOfTheVenueAndItsGrvtSessionAreUsed) {
    add_account("g-2", E::Grvt);
    add_account("g-1", E::Grvt);
    {
        auto g = state->lock();
        g->grvt_sessions["g-1"] = "session-1";
        g->grvt_sessions["g-2"] = "session-2";
    }
    reset_breaker("grvt");
    venue.on(
        "POST", "/full/v1/instruments",
        Reply::json(R"({"result":[{"instrument":"BTC_USDT_Perp","instrument_hash":"0x030501","base_decimals":9}]})"));
    venue.on("POST", "/full/v1/create_order", Reply::json(R"({"code":2010,"message":"Order size too small"})", 400));
    auto result = probe("grvt");
    ASSERT_TRUE(result.has_value());
    const auto sent = venue.requests("/full/v1/create_order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.get("Cookie"), "gravity=session-1");
    EXPECT_FALSE(breaker("grvt").is_open);
}

TEST_F(HealthCheckTest, TheConfiguredOrderTypeOfTheVenuesPerpetualIsUsed) {
    AppConfig config;
    config.order_settings = {{"bybit:USDT-FUTURES", "limit_ioc"}};
    ASSERT_TRUE(save_config(config));
    add_account("acc-1", E::Bybit);
    venue.on("GET", "/v5/market/tickers",
             Reply::json(R"({"retCode":0,"result":{"list":[{"symbol":"BTCUSDT","lastPrice":"100.0"}]}})"));
    venue.on("POST", kBybitOrder, Reply::json(R"({"retCode":10001,"retMsg":"Qty invalid"})"));
    probe();
    const auto sent = venue.requests(kBybitOrder);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body).at("orderType"), "Limit");
    EXPECT_EQ(venue.requests("/v5/market/tickers").size(), 1u);
}

// The quantity an arm put on the wire: a member of the JSON body (by pointer), a parameter of the
// form body, or a parameter of the query.
struct ArmCase {
    ExchangeType exchange;
    const char* order_path;  // nullptr: the arm refuses before sending
    char where;              // 'j' JSON pointer, 'f' form body, 'q' query
    const char* key;
    const char* refusal = nullptr;  // a piece of the local refusal when nothing is sent
};

std::string sent_quantity(const RecordedRequest& r, char where, const char* key) {
    if (where == 'j') {
        const Json body = Json::parse(r.body);
        const Json& value = body.at(Json::json_pointer(key));
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    return binance_test::param(where == 'f' ? r.body : r.query, key).value_or("-");
}

TEST_F(HealthCheckTest, EveryArmsProbeCarriesQuantityZero) {
    venue.on(
        "POST", "/full/v1/instruments",
        Reply::json(R"({"result":[{"instrument":"BTC_USDT_Perp","instrument_hash":"0x030501","base_decimals":9}]})"));
    venue.on("GET", "/v3/order-book/btc_twd",
             Reply::json(R"({"asks":[{"price":"3000000","amount":"1"}],"bids":[{"price":"2999999","amount":"1"}]})"));
    venue.on("POST", "/info", [](const RecordedRequest& r) {
        const std::string type = Json::parse(r.body).value("type", "");
        if (type == "allMids") return Reply::json(R"({"BTC":"97000"})");
        return Reply::json(R"({"universe":[{"name":"BTC","szDecimals":5}]})");
    });
    venue.on("GET", "/api/v5/public/instruments",
             Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","ctVal":"0.01","lotSz":"1"}]})"));
    venue.on("GET", "/api/v1/contracts/BTCUSDTM",
             Reply::json(R"({"code":"200000","data":{"multiplier":0.001,"tickSize":0.1}})"));
    venue.on("GET", "/v1/perpum/instruments",
             Reply::json(R"({"code":0,"data":[{"oneLotSize":"0.001","minSize":"1"}],"msg":""})"));

    const std::vector<ArmCase> cases = {
        {E::Grvt, "/full/v1/create_order", 'j', "/order/legs/0/size"},
        {E::Bitget, "/api/v2/mix/order/place-order", 'j', "/size"},
        {E::BitgetUta, "/api/v3/trade/place-order", 'j', "/qty"},
        {E::Bybit, "/v5/order/create", 'j', "/qty"},
        {E::BinancePerp, "/fapi/v1/order", 'f', "quantity"},
        {E::BinanceSpot, "/api/v3/order", 'f', "quantity"},
        {E::BitoPro, "/v3/orders/btc_twd", 'j', "/amount"},
        {E::Bitbank, "/v1/user/spot/order", 'j', "/amount"},
        {E::Hyperliquid, "/exchange", 'j', "/action/orders/0/s"},
        {E::Okx, "/api/v5/trade/order", 'j', "/sz"},
        {E::KucoinPerp, nullptr, '-', "", "calculated contract size is 0"},
        {E::BinanceJapan, "/api/v3/order", 'f', "quantity"},
        {E::BinancePm, "/papi/v1/um/order", 'f', "quantity"},
        {E::CoinW, nullptr, '-', "", "below min"},
        {E::BingX, "/openApi/swap/v2/trade/order", 'q', "quantity"},
    };
    ASSERT_EQ(cases.size(), ExchangeType::count);
    for (const ArmCase& c : cases) {
        const std::string id(c.exchange.as_str());
        SCOPED_TRACE(id);
        add_account("acc-" + id, c.exchange);
        reset_breaker(id);
        venue.clear_requests();
        if (c.order_path != nullptr) venue.on("POST", c.order_path, Reply::json(R"({"msg":"invalid quantity"})", 400));

        auto result = probe(id);
        ASSERT_TRUE(result.has_value());
        const std::string error = *result ? std::string() : result->error();
        if (c.order_path == nullptr) {
            ASSERT_FALSE(*result);
            EXPECT_NE(result->error().find(c.refusal), std::string::npos) << result->error();
            for (const auto& r : venue.requests()) EXPECT_NE(r.method, "POST") << r.path;
        } else {
            const auto sent = venue.requests(c.order_path);
            ASSERT_EQ(sent.size(), 1u) << error;
            const std::string qty = sent_quantity(sent[0], c.where, c.key);
            EXPECT_TRUE(qty == "0" || qty == "0.0") << qty;
        }
        EXPECT_FALSE(breaker(id).is_open) << error;
    }
}

TEST_F(HealthCheckTest, RunHealthCheckProbesOnAThreadOfItsOwn) {
    add_account("acc-1", E::Bybit);
    venue.on("POST", kBybitOrder, Reply::json(R"({"retCode":10001,"retMsg":"Qty invalid"})"));
    std::optional<std::string> refuse;
    std::optional<std::string> no_context;
    ScopedJobThreadStarter starter([&](JobBody body, JobFailure on_failure) -> std::expected<void, std::string> {
        if (refuse) return std::unexpected(*refuse);
        if (no_context) {
            jobs.emplace_back([cause = *no_context, on_failure] { on_failure(cause); });
        } else {
            jobs.push_back(net::spawn_oneshot_thread(std::move(body)));
        }
        return {};
    });

    refuse = "Resource temporarily unavailable";
    run_health_check("bybit", state);
    EXPECT_TRUE(
        logs.contains(log::Level::warn, "Health check of bybit could not start: Resource temporarily unavailable"));
    refuse.reset();
    no_context = "epoll_create1: Too many open files";
    run_health_check("bybit", state);
    for (std::thread& t : jobs) t.join();
    jobs.clear();
    EXPECT_TRUE(
        logs.contains(log::Level::warn, "Health check of bybit could not start: epoll_create1: Too many open files"));
    EXPECT_EQ(breaker(), still_open());
    EXPECT_TRUE(venue.requests().empty());

    no_context.reset();
    run_health_check("bybit", state);
    ASSERT_EQ(jobs.size(), 1u);
    jobs.front().join();
    jobs.clear();
    EXPECT_EQ(breaker(), closed_from_open());
    EXPECT_EQ(venue.requests(kBybitOrder).size(), 1u);
}

}  // namespace
