#include "binance_announcements/delist_schedule.hpp"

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

TEST(BinanceDelistSchedule, PairsFollowTheAnswerOrderAndSkipUnusableParts) {
    auto pairs = parse_binance_spot_delist_schedule(R"([
        {"delistTime":1740000000000,"symbols":["AUSDT","BUSDT"]},
        {"delistTime":0,"symbols":["ZEROUSDT"]},
        {"delistTime":-1,"symbols":["NEGUSDT"]},
        {"delistTime":"1740000000000","symbols":["TEXTUSDT"]},
        {"delistTime":1740000000000.5,"symbols":["FRACUSDT"]},
        {"symbols":["NOTIMEUSDT"]},
        {"delistTime":1740000000000,"symbols":"CUSDT"},
        {"delistTime":1000,"symbols":["",5,null,"CUSDT"]},
        "junk",
        {"delistTime":1750000000000,"symbols":["AUSDT"]}
    ])");
    ASSERT_TRUE(pairs) << pairs.error();
    // A past time still counts; a symbol named twice stays twice in the list.
    EXPECT_EQ(*pairs, (std::vector<DelistingPair>{{"AUSDT", 1'740'000'000'000},
                                                  {"BUSDT", 1'740'000'000'000},
                                                  {"CUSDT", 1000},
                                                  {"AUSDT", 1'750'000'000'000}}));
    EXPECT_EQ(parse_binance_spot_delist_schedule("[]").value(), std::vector<DelistingPair>{});
}

TEST(BinanceDelistSchedule, ErrorObjectsAndOtherShapesFail) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {R"({"code":-1121,"msg":"x"})", "Binance Spot delist-schedule API error: code=-1121 msg=x"},
        {R"({"code":-1121,"msg":5})", "Binance Spot delist-schedule API error: code=-1121 msg="},
        {R"({"code":0})", "delist-schedule: unexpected response shape"},
        {R"({"code":200,"msg":"ok"})", "delist-schedule: unexpected response shape"},
        {R"({"code":"-1121"})", "delist-schedule: unexpected response shape"},
        {R"({})", "delist-schedule: unexpected response shape"},
        {R"("[]")", "delist-schedule: unexpected response shape"},
    };
    for (const auto& [body, text] : cases) {
        auto pairs = parse_binance_spot_delist_schedule(body);
        ASSERT_FALSE(pairs) << body;
        EXPECT_EQ(pairs.error(), text);
    }
    auto broken = parse_binance_spot_delist_schedule("Service Unavailable");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("error decoding response body: ")) << broken.error();
}

TEST(BinanceDelistSchedule, FetchIsAKeyedUnsignedGetCountedAgainstTheSpotWeight) {
    FakeVenue venue;
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue.http_url()};
    Reply reply = Reply::json(R"([{"delistTime":1740000000000,"symbols":["AUSDT"]}])");
    reply.headers.add("x-mbx-used-weight-1m", "100");
    venue.on("GET", "/sapi/v1/spot/delist-schedule", reply);

    auto pairs = net::run_local(fetch_binance_spot_delist_schedule(net::HttpClient(), "KEY123"));
    ASSERT_TRUE(pairs) << pairs.error();
    EXPECT_EQ(*pairs, (std::vector<DelistingPair>{{"AUSDT", 1'740'000'000'000}}));
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/sapi/v1/spot/delist-schedule");  // no query, timestamp or signature
    EXPECT_EQ(requests[0].headers.get("X-MBX-APIKEY"), "KEY123");
    const auto usage = binance_test::binance_usage("weight (spot)");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->limit, 1200u);
    EXPECT_EQ(usage->remaining, 1100u);
    net::shutdown_http_transfers();
}

}  // namespace
