#include "bybit/instruments.hpp"

#include "base/log.hpp"
#include "bybit_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using bybit_test::BybitVenueTest;
using testkit::RecordedRequest;
using testkit::Reply;
using namespace tolvek;

// ---- Perpetual delistings ----

TEST(BybitPerpDelistingPage, ListsLinearPerpetualsWithAPositiveDeliveryTime) {
    auto page = parse_bybit_perp_delisting_page(R"({"retCode":0,"result":{"list":[
        {"symbol":"AUSDT","contractType":"LinearPerpetual","deliveryTime":"1760000000000"},
        {"symbol":"BUSDT","contractType":"LinearPerpetual","deliveryTime":"0"},
        {"symbol":"CUSDT","contractType":"LinearFutures","deliveryTime":"1760000000000"},
        {"symbol":"DUSDT","contractType":"linearperpetual","deliveryTime":"1760000000000"},
        {"symbol":"EUSDT","contractType":"LinearPerpetual","deliveryTime":1760000000000},
        {"symbol":"FUSDT","contractType":"LinearPerpetual","deliveryTime":"-5"},
        {"symbol":"GUSDT","contractType":"LinearPerpetual","deliveryTime":"12ab"},
        {"symbol":"HUSDT","contractType":"LinearPerpetual","deliveryTime":""},
        {"symbol":"IUSDT","contractType":"LinearPerpetual","deliveryTime":"99999999999999999999"},
        {"symbol":"JUSDT","contractType":"LinearPerpetual","deliveryTime":"+1000"},
        {"symbol":5,"contractType":"LinearPerpetual","deliveryTime":"1760000000000"},
        {"symbol":"KUSDT","deliveryTime":"1760000000000"},
        {"symbol":"AUSDT","contractType":"LinearPerpetual","deliveryTime":"1000"}
    ],"nextPageCursor":"c1"}})");
    ASSERT_TRUE(page) << page.error();
    // A delivery time in the past still counts; a repeated symbol stays twice.
    EXPECT_EQ(page->pairs,
              (std::vector<DelistingPair>{{"AUSDT", 1'760'000'000'000}, {"JUSDT", 1000}, {"AUSDT", 1000}}));
    EXPECT_EQ(page->next_cursor, "c1");

    // No retCode passes; no list or no cursor ends the paging normally.
    EXPECT_EQ(parse_bybit_perp_delisting_page(R"({"result":{}})").value(), BybitDelistingPage{});
    EXPECT_EQ(parse_bybit_perp_delisting_page(R"({"retCode":0,"result":{"list":[],"nextPageCursor":7}})").value(),
              BybitDelistingPage{});
    auto refused = parse_bybit_perp_delisting_page(R"({"retCode":10001,"retMsg":"bad","result":{"list":[]}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bybit instruments-info error: code=10001 msg=bad");
    auto broken = parse_bybit_perp_delisting_page("<html>");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("error decoding response body: ")) << broken.error();
}

TEST_F(BybitVenueTest, PerpDelistingsFollowTheCursorAcrossPages) {
    venue.on("GET", "/v5/market/instruments-info", [](const RecordedRequest& r) {
        if (r.query.find("cursor=c1") == std::string::npos)
            return Reply::json(R"({"retCode":0,"result":{"list":[
                {"symbol":"AUSDT","contractType":"LinearPerpetual","deliveryTime":"5000"}],"nextPageCursor":"c1"}})");
        return Reply::json(R"({"retCode":0,"result":{"list":[
            {"symbol":"BUSDT","contractType":"LinearPerpetual","deliveryTime":"6000"}],"nextPageCursor":""}})",
                           500);
    });
    auto pairs = run(fetch_bybit_perp_delistings(client));
    ASSERT_TRUE(pairs) << pairs.error();
    EXPECT_EQ(*pairs, (std::vector<DelistingPair>{{"AUSDT", 5000}, {"BUSDT", 6000}}));
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "category=linear&settleCoin=USDT&limit=1000");
    EXPECT_EQ(requests[1].query, "category=linear&settleCoin=USDT&limit=1000&cursor=c1");
}

TEST_F(BybitVenueTest, AnEndlessCursorStopsAfterFiftyRequests) {
    int served = 0;
    venue.on("GET", "/v5/market/instruments-info", [&served](const RecordedRequest&) {
        ++served;
        return Reply::json(fmt::format(R"({{"retCode":0,"result":{{"list":[],"nextPageCursor":"p{}"}}}})", served));
    });
    auto pairs = run(fetch_bybit_perp_delistings(client));
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error(), "Bybit instruments-info pagination loop exceeded 50");
    EXPECT_EQ(venue.requests().size(), 50u);
}

TEST_F(BybitVenueTest, APageRefusalFailsTheWholeRead) {
    venue.on_sequence("GET", "/v5/market/instruments-info",
                      {Reply::json(R"({"retCode":0,"result":{"list":[
                           {"symbol":"AUSDT","contractType":"LinearPerpetual","deliveryTime":"5000"}],"nextPageCursor":"c"}})"),
                       Reply::json(R"({"retCode":10006,"retMsg":"Too many visits!"})")});
    auto pairs = run(fetch_bybit_perp_delistings(client));
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error(), "Bybit instruments-info error: code=10006 msg=Too many visits!");
}

// ---- Pre-launch list and price limits ----

TEST(BybitPrelaunchList, TextSymbolsOnceEachAndErrorAnswersFail) {
    auto symbols = parse_bybit_prelaunch_symbols(R"({"retCode":0,"result":{"list":[
        {"symbol":"AUSDT","status":"PreLaunch"},{"symbol":"BUSDT"},{"symbol":"AUSDT"},{"symbol":7},{}]}})");
    ASSERT_TRUE(symbols) << symbols.error();
    EXPECT_EQ(*symbols, (std::set<std::string>{"AUSDT", "BUSDT"}));
    EXPECT_EQ(parse_bybit_prelaunch_symbols(R"({"result":{"list":[]}})").value(), std::set<std::string>{});

    const std::vector<std::pair<std::string_view, std::string_view>> failures = {
        {R"({"retCode":10006,"retMsg":"x"})", "Bybit instruments-info error: code=10006 msg=x"},
        {R"({"retCode":10006,"result":{"list":[{"symbol":"AUSDT"}]}})",
         "Bybit instruments-info error: code=10006 msg="},
        {R"({"retCode":0,"result":{}})", "Bybit instruments-info: missing result.list"},
        {R"({"retCode":"0","result":{"list":{}}})", "Bybit instruments-info: missing result.list"},
    };
    for (const auto& [body, text] : failures) {
        auto prelaunch = parse_bybit_prelaunch_symbols(body);
        auto limits = parse_bybit_price_limits(body);
        ASSERT_FALSE(prelaunch) << body;
        ASSERT_FALSE(limits) << body;
        EXPECT_EQ(prelaunch.error(), text);
        EXPECT_EQ(limits.error(), text);
    }
}

TEST(BybitPriceLimits, OnlyTextRatiosAboveZeroMakeAnEntry) {
    auto limits = parse_bybit_price_limits(R"({"retCode":0,"result":{"list":[
        {"symbol":"AUSDT","riskParameters":{"priceLimitRatioX":"0.05","priceLimitRatioY":"0.1"}},
        {"symbol":"BUSDT","riskParameters":{"priceLimitRatioX":0.05,"priceLimitRatioY":0.1}},
        {"symbol":"CUSDT","riskParameters":{"priceLimitRatioX":"0","priceLimitRatioY":"0.1"}},
        {"symbol":"DUSDT","riskParameters":{"priceLimitRatioX":"-0.05","priceLimitRatioY":"0.1"}},
        {"symbol":"EUSDT","riskParameters":{"priceLimitRatioX":"0.05"}},
        {"symbol":"FUSDT"},
        {"symbol":"GUSDT","riskParameters":{"priceLimitRatioX":"abc","priceLimitRatioY":"0.1"}},
        {"riskParameters":{"priceLimitRatioX":"0.05","priceLimitRatioY":"0.1"}},
        {"symbol":"HUSDT","riskParameters":{"priceLimitRatioX":"1e-2","priceLimitRatioY":"+0.2"}},
        {"symbol":"HUSDT","riskParameters":{"priceLimitRatioX":"0.03","priceLimitRatioY":"0.3"}}
    ]}})");
    ASSERT_TRUE(limits) << limits.error();
    const std::map<std::string, BybitPriceLimit> expected = {{"AUSDT", {0.05, 0.1}}, {"HUSDT", {0.03, 0.3}}};
    EXPECT_EQ(*limits, expected);
}

TEST_F(BybitVenueTest, PrelaunchAndPriceLimitReadsSendTheirOwnQueries) {
    venue.on("GET", "/v5/market/instruments-info", [](const RecordedRequest& r) {
        if (r.query.find("PreLaunch") != std::string::npos)
            return Reply::json(R"({"retCode":0,"result":{"list":[{"symbol":"NEWUSDT"}],"nextPageCursor":"n"}})", 403);
        return Reply::json(R"({"retCode":0,"result":{"list":[
            {"symbol":"AUSDT","riskParameters":{"priceLimitRatioX":"0.05","priceLimitRatioY":"0.1"}}]}})");
    });
    auto prelaunch = run(fetch_bybit_prelaunch_symbols(client));
    ASSERT_TRUE(prelaunch) << prelaunch.error();
    EXPECT_EQ(*prelaunch, std::set<std::string>{"NEWUSDT"});
    log::Capture capture;
    auto limits = run(fetch_bybit_price_limits(client));
    ASSERT_TRUE(limits) << limits.error();
    EXPECT_EQ(limits->size(), 1u);
    bool logged = false;
    for (const auto& r : capture.records())
        logged |= r.target == "tolvek_core::bybit" && r.level == log::Level::info &&
                  r.text == "Fetched Bybit PriceLimit ratios for 1 symbols";
    EXPECT_TRUE(logged);

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);  // one request each: no cursor is followed
    EXPECT_EQ(requests[0].query, "category=linear&status=PreLaunch&limit=1000");
    EXPECT_EQ(requests[1].query, "category=linear&limit=1000");
}

}  // namespace
