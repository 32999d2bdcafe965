#include "binance/exchange_info.hpp"

#include "binance/rest.hpp"
#include "binance_test_support.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using testkit::FakeVenue;
using testkit::Reply;

// One contract per rule; the comment says what it shows.
constexpr std::string_view kExchangeInfo = R"({"timezone":"UTC","symbols":[
  {"symbol":"AUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":3155759999999,
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":"1.05","multiplierDown":"0.95"},
              {"filterType":"POSITION_RISK_CONTROL","positionControlSide":"LONG"}]},
  {"symbol":"BUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":3155760000000,
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":1.05,"multiplierDown":0.95},
              {"filterType":"POSITION_RISK_CONTROL","positionControlSide":"NONE"}]},
  {"symbol":"CUSDT","status":"SETTLING","contractType":"PERPETUAL","deliveryDate":1700000000000,
   "filters":[{"filterType":"POSITION_RISK_CONTROL","positionControlSide":"none"}]},
  {"symbol":"DUSDT","contractType":"PERPETUAL","deliveryDate":1700000000000,
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":"1.1","multiplierDown":"0.9"}]},
  {"symbol":"EUSDT","status":"TRADING","contractType":"CURRENT_QUARTER","deliveryDate":1700000000000},
  {"symbol":"FUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":"1700000000000",
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":"1.1"}]},
  {"symbol":"GUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":-5,
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":"0","multiplierDown":"0.9"},
              {"filterType":"PERCENT_PRICE","multiplierUp":"x","multiplierDown":"0.9"}]},
  {"symbol":"HUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":1600000000000.0},
  {"symbol":"IUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":1600000000000,"filters":{}},
  {"symbol":"","status":"BREAK","filters":[{"filterType":"POSITION_RISK_CONTROL","positionControlSide":"LONG"}]},
  {"status":"BREAK"},
  7,
  {"symbol":"AUSDT","status":"TRADING","contractType":"PERPETUAL","deliveryDate":3155759999999,
   "filters":[{"filterType":"PERCENT_PRICE","multiplierUp":"1.06","multiplierDown":"0.94"},
              {"filterType":"POSITION_RISK_CONTROL","positionControlSide":"SHORT"},
              {"filterType":7},{"multiplierUp":"9"}]}
]})";

TEST(BinanceExchangeInfo, EachContractFeedsOnlyTheTablesItsFieldsQualifyFor) {
    auto caches = parse_binance_exchange_info_caches(kExchangeInfo);
    ASSERT_TRUE(caches) << caches.error();
    BinanceExchangeInfoCaches expected;
    // The repeated AUSDT element replaces the first one's values.
    expected.percent_price = {{"AUSDT", {1.06, 0.94}}, {"DUSDT", {1.1, 0.9}}};
    expected.blocked = {{"CUSDT", "SETTLING"}};
    // Past deliveries count; 2070 and later, text, fractions and negatives do not.
    expected.delivery_dates = {{"AUSDT", 3'155'759'999'999}, {"IUSDT", 1'600'000'000'000}};
    expected.position_risk_control = {{"AUSDT", "SHORT"}, {"CUSDT", "none"}};
    EXPECT_EQ(*caches, expected);
}

TEST(BinanceExchangeInfo, AnAnswerWithoutASymbolListIsAFailureNeverAnEmptyTable) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {R"({"code":-1003,"msg":"x"})", "Binance API error: code=-1003 msg=x"},
        {R"({"code":-1003})", "Binance API error: code=-1003 msg="},
        {R"({"msg":"x"})", "Binance exchangeInfo: missing symbols array"},
        {R"({"code":"-1003","symbols":{}})", "Binance exchangeInfo: missing symbols array"},
        {R"([{"symbol":"AUSDT"}])", "Binance exchangeInfo: missing symbols array"},
    };
    for (const auto& [body, text] : cases) {
        auto caches = parse_binance_exchange_info_caches(body);
        ASSERT_FALSE(caches) << body;
        EXPECT_EQ(caches.error(), text);
    }
    auto broken = parse_binance_exchange_info_caches("<html>");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("error decoding response body: ")) << broken.error();
    // A success answer with an empty list is an empty success.
    EXPECT_EQ(parse_binance_exchange_info_caches(R"({"symbols":[]})").value(), BinanceExchangeInfoCaches{});
}

TEST(BinanceExchangeInfo, FetchReadsTheUsdmBaseAndCountsTheFuturesWeight) {
    FakeVenue venue;
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    Reply reply = Reply::json(std::string(kExchangeInfo), 418);  // the status does not matter
    reply.headers.add("X-MBX-USED-WEIGHT-1M", "40");
    venue.on("GET", "/fapi/v1/exchangeInfo", reply);

    auto caches = net::run_local(fetch_binance_exchange_info_caches(net::HttpClient()));
    ASSERT_TRUE(caches) << caches.error();
    EXPECT_EQ(caches->blocked.at("CUSDT"), "SETTLING");
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "");
    EXPECT_FALSE(requests[0].headers.contains("X-MBX-APIKEY"));
    const auto usage = binance_test::binance_usage("weight (futures)");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->limit, 2400u);
    EXPECT_EQ(usage->remaining, 2360u);
    net::shutdown_http_transfers();
}

}  // namespace
