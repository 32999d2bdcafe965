// The market-data routes on the real executable.
#include "process_fixture.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace server_test;
using testkit::Reply;

TEST_F(ServerProcess, MarketRoutesAnswerOnTheRealServer) {
    // The replies are in place before start(), so the executable finds them from its first request
    // on. Bybit's rate of 0.0002 against Binance's 0.0001 leaves a difference of 0.0001.
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"BTCUSDT","fundingRate":"0.0002","nextFundingTime":"1700003600000","bid1Price":"100","ask1Price":"101"}]}})"));
    // With no instrument listed here and an empty fundingInfo below, neither venue states a
    // funding interval, so the comparison has to fall back on its own.
    venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    venue.on("GET", "/fapi/v1/premiumIndex",
             Reply::json(R"([{"symbol":"BTCUSDT","lastFundingRate":"0.0001","nextFundingTime":1700003600000}])"));
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::json("[]"));
    venue.on("GET", "/fapi/v1/ticker/bookTicker",
             Reply::json(R"([{"symbol":"BTCUSDT","bidPrice":"100","askPrice":"101"}])"));
    start();
    ASSERT_TRUE(serving()) << out() << err();

    auto exchanges = send(HttpMethod::Get, "/api/exchanges");
    ASSERT_TRUE(exchanges.has_value());
    EXPECT_EQ(exchanges->status, 200);
    const auto list = nlohmann::json::parse(exchanges->body);
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list.front()["id"], "bitbank");
    EXPECT_EQ(list.back()["id"], "bingx");

    auto compare = send(HttpMethod::Get, "/api/fr-compare?exchange_a=bybit&exchange_b=binance_perp");
    ASSERT_TRUE(compare.has_value());
    EXPECT_EQ(compare->status, 200);
    const auto rows = nlohmann::json::parse(compare->body);
    ASSERT_EQ(rows.size(), 1u) << compare->body;
    EXPECT_EQ(rows[0]["symbol_a"], "BTCUSDT");
    // 1095 is 3 x 365, the settlements in a year at eight hours apart, so 0.0001 per settlement
    // comes to 10.95 percent a year.
    EXPECT_DOUBLE_EQ(rows[0]["annual_diff_pct"].get<double>(), 0.0001 * 1095 * 100);

    // A missing parameter is refused with a plain text and not with a JSON error object.
    auto refused = send(HttpMethod::Get, "/api/common-tokens?exchange_a=coinw");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "Failed to deserialize query string: missing field `exchange_b`");
}

TEST_F(ServerProcess, KlineDivergenceAndIndexConstituentsAnswerOnTheRealServer) {
    // Bybit's candles come newest first and Bitget's oldest first. The answer must pair them by
    // timestamp and run in ascending time, and the fifth element of a candle is the price it uses.
    venue.on(
        "GET", "/v5/market/kline",
        Reply::json(R"({"result":{"list":[["1700000060000","1","1","1","101"],["1700000000000","1","1","1","99"]]}})"));
    venue.on("GET", "/api/v2/mix/market/candles",
             Reply::json(R"({"data":[["1700000000000","1","1","1","100"],["1700000060000","1","1","1","100"]]})"));
    venue.on("GET", "/v5/market/index-price-components", Reply::json(R"({"result":{"lastPrice":"100.5","components":[
                 {"exchange":"Binance","spotPair":"BTCUSDT","price":"100.4","weight":"1"}]}})"));
    start();
    ASSERT_TRUE(serving()) << out() << err();

    auto divergence = send(HttpMethod::Get,
                           "/api/kline-divergence?exchange_a=bybit&exchange_b=bitget&symbol_a=BTCUSDT&symbol_b=BTCUSDT"
                           "&product_type_b=USDT-FUTURES&interval=1h");
    ASSERT_TRUE(divergence.has_value());
    EXPECT_EQ(divergence->status, 200);
    // 99 against 100 gives d = -1.0 and 101 against 100 gives 1.0. The comparison is on the text,
    // so whole numbers must keep their ".0".
    EXPECT_EQ(divergence->body, R"({"data":[{"t":1700000000000,"d":-1.0,"a":99.0,"b":100.0},)"
                                R"({"t":1700000060000,"d":1.0,"a":101.0,"b":100.0}]})");
    // The page's interval 1h has to reach Bitget as 1H, and a single request must cover the whole
    // range.
    const auto bitget = venue.requests("/api/v2/mix/market/candles");
    ASSERT_EQ(bitget.size(), 1u);
    EXPECT_EQ(bitget[0].query, "productType=USDT-FUTURES&symbol=BTCUSDT&granularity=1H&limit=1000");

    // bingx is in the list of /api/exchanges but has no candles here, which is reported as a 502.
    // The "A: " in front tells which side of the pair failed.
    auto refused =
        send(HttpMethod::Get, "/api/kline-divergence?exchange_a=bingx&exchange_b=bybit&symbol_a=X&symbol_b=Y");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 502);
    EXPECT_EQ(refused->body, R"({"error":"A: Unknown exchange: bingx"})");

    auto index = send(HttpMethod::Get, "/api/index-constituents?exchange=bybit&symbol=BTCUSDT");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->status, 200);
    // Prices and weights stay the strings the venue sent, while spotPair becomes pair and
    // lastPrice becomes index_price.
    EXPECT_EQ(index->body, R"({"constituents":[{"exchange":"Binance","pair":"BTCUSDT","price":"100.4","weight":"1"}],)"
                           R"("index_price":"100.5"})");
}

}  // namespace
