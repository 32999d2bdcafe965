/*
 * Checks how two series of candle closes are paired into divergence points, first as a plain
 * function and then through the kline-divergence and index-constituents routes. For the routes,
 * fake venues take the place of the exchanges: a test loads canned replies, sends a request
 * through the router, then compares the answer's text and the queries the venues recorded. Replies
 * must be loaded before the request that needs them. Recorded requests pile up within a test until
 * they are cleared, so indexes and counts depend on what ran earlier.
 */
#include "api/klines.hpp"

#include "base/log.hpp"
#include "http/routes.hpp"
#include "net/endpoints.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using server_test::dispatch;
using server_test::request;
using testkit::Reply;
using tolvek::CloseSeries;
using tolvek::DivergencePoint;
using tolvek::net::HttpResponse;

// Milliseconds. It serves as the first candle's open time and as the test clock's time, and adding
// 60'000 gives the next one-minute candle.
constexpr std::int64_t kT = 1'700'000'000'000;

// The divergence is (a - b) / b * 100, rounded to four decimals: closes of 100 and 300 give -200 /
// 300 * 100 = -66.6667.
TEST(KlineDivergence, PairsEqualOpenTimesOnly) {
    struct Row {
        const char* what;
        CloseSeries a, b;
        std::vector<DivergencePoint> points;
    };
    // A point lists time, divergence, a and b. A zero in B would be a zero divisor, so that
    // instant is dropped, while a zero in A is a valid -100. Input may come newest first, but
    // points come out oldest first. For a repeated time the last B value counts and each A value
    // keeps its own point: A's 3 and 2 against B's final 2 give 50 and 0.
    const std::vector<Row> rows{
        {"one percent above", {{kT, 101.0}}, {{kT, 100.0}}, {{kT, 1.0, 101.0, 100.0}}},
        {"four decimals", {{kT, 100.0}}, {{kT, 300.0}}, {{kT, -66.6667, 100.0, 300.0}}},
        {"A at 0", {{kT, 0.0}}, {{kT, 50.0}}, {{kT, -100.0, 0.0, 50.0}}},
        {"B at 0 drops the instant", {{kT, 10.0}}, {{kT, 0.0}}, {}},
        {"a millisecond apart", {{kT, 10.0}}, {{kT + 1, 10.0}}, {}},
        {"newest first",
         {{kT + 60'000, 2.0}, {kT, 1.0}},
         {{kT, 1.0}, {kT + 60'000, 1.0}},
         {{kT, 0.0, 1.0, 1.0}, {kT + 60'000, 100.0, 2.0, 1.0}}},
        {"repeated times", {{kT, 3.0}, {kT, 2.0}}, {{kT, 1.0}, {kT, 2.0}}, {{kT, 50.0, 3.0, 2.0}, {kT, 0.0, 2.0, 2.0}}},
    };
    for (const Row& row : rows) EXPECT_EQ(tolvek::pair_divergence(row.a, row.b), row.points) << row.what;
}

// Members are destroyed in reverse order, so the overrides end before the venues they point at.
// The router is built before the constructor body installs the overrides, so these tests rely on
// endpoint addresses being looked up later than that.
struct KlineRoutes : testing::Test {
    std::map<std::string, std::unique_ptr<testkit::FakeVenue>> venues;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state);
    testkit::TestClock clock{kT};

    // Each listed endpoint gets its own fake, including those a test does not expect to be asked,
    // so that a stray call is recorded there and shows up in requests().
    KlineRoutes() {
        for (const char* name :
             {"BYBIT_REST", "BITGET_REST", "BINANCE_USDM_REST", "BINANCE_SPOT_REST", "KUCOIN_SPOT_REST", "OKX_REST"}) {
            auto& v = venues[name];
            v = std::make_unique<testkit::FakeVenue>();
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, v->http_url()));
        }
    }
    // at() throws on a name the constructor did not list, where operator[] would insert a null
    // pointer and then dereference it.
    testkit::FakeVenue& venue(const std::string& name) { return *venues.at(name); }
    HttpResponse get(const std::string& target) { return dispatch(router, request("GET", target)); }
    // The total over all the fakes. An unchanged total proves that a request was answered without
    // asking a venue.
    std::size_t requests() const {
        std::size_t n = 0;
        for (const auto& [name, v] : venues) n += v->requests().size();
        return n;
    }
};

TEST_F(KlineRoutes, DivergenceAsksBothSidesAndAnswersThePoints) {
    // Bybit's list is newest first and the close is the fifth field, so side A is 7 at kT and 101
    // a minute later. The Binance reply below runs oldest first.
    venue("BYBIT_REST")
        .on("GET", "/v5/market/kline",
            Reply::json(fmt::format(R"({{"result":{{"list":[["{}","1","1","1","101"],["{}","1","1","1","7"]]}}}})",
                                    kT + 60'000, kT)));
    venue("BINANCE_SPOT_REST")
        .on("GET", "/api/v3/klines",
            Reply::json(fmt::format(R"([[{},"1","1","1","15000"],[{},"1","1","1","15150"]])", kT, kT + 60'000)));
    {
        // The inner block releases the lock before the request is dispatched, so the handler can
        // take it. At 150 yen to the dollar, closes of 15000 and 15150 yen become 100 and 101.
        auto engine = state->engine.state->lock();
        engine->usdjpy_rate = 150.0;
    }
    const HttpResponse r =
        get("/api/kline-divergence?exchange_a=bybit&exchange_b=binance_japan&symbol_a=BTCUSDT&symbol_b=BTCJPY");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(server_test::header(r, "content-type"), "application/json");
    // At kT, (7 - 100) / 100 * 100 = -93, and a minute later 101 against 101 gives 0. Matching by
    // position in the replies instead of by open time would pair 101 with 100.
    EXPECT_EQ(r.body, fmt::format(R"({{"data":[{{"t":{},"d":-93.0,"a":7.0,"b":100.0}},)"
                                  R"({{"t":{},"d":0.0,"a":101.0,"b":101.0}}]}})",
                                  kT, kT + 60'000));
    // No interval: one-minute candles, a thousand of them.
    EXPECT_EQ(venue("BYBIT_REST").requests()[0].query, "category=linear&symbol=BTCUSDT&interval=1&limit=1000");
    // The same default interval is spelled 1m for this venue and 1 for Bybit.
    EXPECT_EQ(venue("BINANCE_SPOT_REST").requests()[0].query, "symbol=BTCJPY&interval=1m&limit=1000");
}

TEST_F(KlineRoutes, DivergenceRefusals) {
    // Side A failing still asks side B, after A.
    venue("BYBIT_REST").on("GET", "/v5/market/kline", Reply::json(R"({"result":{"list":[]}})"));
    HttpResponse r = get("/api/kline-divergence?exchange_a=bingx&exchange_b=bybit&symbol_a=X&symbol_b=Y&interval=5m");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":"A: Unknown exchange: bingx"})");
    ASSERT_EQ(venue("BYBIT_REST").requests().size(), 1u);
    EXPECT_EQ(venue("BYBIT_REST").requests()[0].query, "category=linear&symbol=Y&interval=5&limit=1000");

    // With both sides unknown, the error of side A is the one reported.
    r = get("/api/kline-divergence?exchange_a=bingx&exchange_b=kucoin&symbol_a=X&symbol_b=Y");
    EXPECT_EQ(r.body, R"({"error":"A: Unknown exchange: bingx"})");
    r = get("/api/kline-divergence?exchange_a=bybit&exchange_b=kucoin&symbol_a=X&symbol_b=Y");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":"B: Unknown exchange: kucoin"})");

    // Bybit is the only fake asked so far in this test, so clearing it alone brings the total to
    // zero for the check at the end.
    venue("BYBIT_REST").clear_requests();
    // An empty exchange passes query parsing and gets the handler's JSON error. The absent
    // parameter further down fails in parsing itself and gets a plain text answer. Both end before
    // a venue is asked.
    r = get("/api/kline-divergence?exchange_a=&exchange_b=bybit&symbol_a=X&symbol_b=Y");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"exchange_a and exchange_b are required"})");
    r = get("/api/kline-divergence?exchange_b=bybit&symbol_a=X&symbol_b=Y");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `exchange_a`");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(KlineRoutes, IndexConstituentsOfEachVenue) {
    // The number 1.0 comes out as "1", and 1e-7 is written out without an exponent. A price sent
    // as a string is not read here, so "2" gives "0". The entries carry no pair, so the requested
    // symbol fills it.
    venue("KUCOIN_SPOT_REST")
        .on("GET", "/api/ua/v1/market/index-price", Reply::json(R"({"code":"200000","data":{"items":[
            {"indexPrice":64000.5,"decompositionList":[{"exchange":"binance","price":1.0,"weight":0.25},
                                                        {"exchange":"okx","price":"2","weight":1e-7}]}]}})"));
    HttpResponse r = get("/api/index-constituents?exchange=kucoin_perp&symbol=XBTUSDTM");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"constituents":[{"exchange":"binance","pair":"XBTUSDTM","price":"1","weight":"0.25"},)"
              R"({"exchange":"okx","pair":"XBTUSDTM","price":"0","weight":"0.0000001"}],"index_price":"64000.5"})");
    // The index symbol is derived from the contract: XBTUSDTM loses its final M and gains the
    // prefix .K, giving .KXBTUSDT.
    EXPECT_EQ(venue("KUCOIN_SPOT_REST").requests()[0].query, "symbol=.KXBTUSDT");

    // This component has no price field, which yields "0". The unknown parameter extra in the
    // request is ignored.
    venue("BYBIT_REST")
        .on("GET", "/v5/market/index-price-components", Reply::json(R"({"result":{"lastPrice":"64001","components":[
            {"exchange":"Binance","spotPair":"BTCUSDT","weight":"0.5"}]}})"));
    r = get("/api/index-constituents?exchange=bybit&symbol=BTCUSDT&extra=1");
    EXPECT_EQ(r.body, R"({"constituents":[{"exchange":"Binance","pair":"BTCUSDT","price":"0","weight":"0.5"}],)"
                      R"("index_price":"64001"})");

    venue("OKX_REST").on("GET", "/api/v5/market/index-components", Reply::json(R"({"data":{"last":"3","components":[
        {"exch":"Kraken","symbol":"BTC/USD","cnvPx":"3","wgt":"1"}]}})"));
    r = get("/api/index-constituents?exchange=okx&symbol=BTC-USDT-SWAP");
    EXPECT_EQ(r.body, R"({"constituents":[{"exchange":"Kraken","pair":"BTC/USD","price":"3","weight":"1"}],)"
                      R"("index_price":"3"})");
    (void)get("/api/index-constituents?exchange=okx&symbol=BTC-USDT");
    ASSERT_EQ(venue("OKX_REST").requests().size(), 2u);
    // BTC-USDT-SWAP loses its suffix, while the plain BTC-USDT asked second goes through
    // unchanged, so both end up as the same index.
    EXPECT_EQ(venue("OKX_REST").requests()[0].query, "index=BTC-USDT");
    EXPECT_EQ(venue("OKX_REST").requests()[1].query, "index=BTC-USDT");

    venue("BITGET_REST").on("GET", "/api/v3/market/index-components", Reply::json(R"({"data":{"componentList":[
        {"exchange":"Gate","spotPair":"BTC_USDT","equivalentPrice":"9","weight":"0.1"}],"indexPrice":"9"}})"));
    r = get("/api/index-constituents?exchange=bitget_uta&symbol=BTCUSDT");
    // index_price stays empty for this venue even though the reply carries an indexPrice of 9.
    EXPECT_EQ(r.body, R"({"constituents":[{"exchange":"Gate","pair":"BTC_USDT","price":"9","weight":"0.1"}],)"
                      R"("index_price":""})");
}

TEST_F(KlineRoutes, IndexConstituentsOfBinanceAndTheErrorAnswers) {
    auto& binance = venue("BINANCE_USDM_REST");
    binance.on("GET", "/fapi/v1/constituents", Reply::json(R"({"symbol":"BTCUSDT","constituents":[
        {"exchange":"binance","symbol":"BTCUSDT","price":"64000","weight":"0.6"}]})"));
    // The constituents reply holds no index price, so it takes a second request, which is made
    // after the first.
    binance.on("GET", "/fapi/v1/premiumIndex", Reply::json(R"({"indexPrice":"64000.1"})"));
    const std::string listed =
        R"({"constituents":[{"exchange":"binance","pair":"BTCUSDT","price":"64000","weight":"0.6"}],)";
    HttpResponse r = get("/api/index-constituents?exchange=binance_japan&symbol=BTCUSDT");
    EXPECT_EQ(r.body, listed + R"("index_price":"64000.1"})");
    // This local hides the fixture's requests() for the rest of the test, which is why the total
    // is read through this-> below.
    const auto requests = binance.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/fapi/v1/premiumIndex");
    EXPECT_EQ(requests[1].query, "symbol=BTCUSDT");
    // Registering the path again replaces its earlier reply. When only the price request fails,
    // the constituents are still answered and index_price is left empty.
    binance.on("GET", "/fapi/v1/premiumIndex", Reply::text("busy", 503));
    r = get("/api/index-constituents?exchange=binance_perp&symbol=BTCUSDT");
    EXPECT_EQ(r.body, listed + R"("index_price":""})");

    binance.on("GET", "/fapi/v1/constituents", Reply::text("<html>", 502));
    r = get("/api/index-constituents?exchange=binance_perp&symbol=BTCUSDT");
    EXPECT_EQ(r.status, 200);
    const auto failed = nlohmann::json::parse(r.body);
    // When the constituents request itself fails, the answer is still a 200, with error as its
    // sole key and no empty constituents list beside it.
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("error decoding response body")) << r.body;

    const std::size_t before = this->requests();
    // Two shapes of refusal: an exchange that is not supported also gets an empty constituents
    // list, while a missing or empty parameter gets the error alone. Exchange names are
    // case-sensitive, so Bybit is refused where bybit works.
    for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
             {"exchange=grvt&symbol=BTC_USDT_Perp", R"({"constituents":[],"error":"unsupported exchange: grvt"})"},
             {"exchange=Bybit&symbol=BTCUSDT", R"({"constituents":[],"error":"unsupported exchange: Bybit"})"},
             {"exchange=bybit", R"({"error":"exchange and symbol required"})"},
             {"exchange=bybit&symbol=", R"({"error":"exchange and symbol required"})"},
             {"", R"({"error":"exchange and symbol required"})"},
         }) {
        r = get("/api/index-constituents?" + target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, body) << target;
    }
    EXPECT_EQ(this->requests(), before);
}

}  // namespace
