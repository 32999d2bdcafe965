// The market-data routes on the real executable.
#include "process_fixture.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace server_test;
using testkit::Reply;

TEST_F(ServerProcess, MarketRoutesAnswerOnTheRealServer) {
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"BTCUSDT","fundingRate":"0.0002","nextFundingTime":"1700003600000","bid1Price":"100","ask1Price":"101"}]}})"));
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
    EXPECT_DOUBLE_EQ(rows[0]["annual_diff_pct"].get<double>(), 0.0001 * 1095 * 100);

    auto refused = send(HttpMethod::Get, "/api/common-tokens?exchange_a=coinw");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "Failed to deserialize query string: missing field `exchange_b`");
}

}  // namespace
