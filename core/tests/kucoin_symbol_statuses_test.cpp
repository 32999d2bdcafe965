#include "kucoin/symbol_statuses.hpp"

#include "base/log.hpp"
#include "kucoin/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using testkit::Reply;
using Statuses = std::map<std::string, std::string>;

TEST(KucoinSymbolStatuses, InstrumentRules) {
    const std::vector<std::pair<std::string_view, Statuses>> cases = {
        // Integer and text statuses read alike; "1" is open.
        {R"({"code":"200000","data":{"list":[{"symbol":"AUSDTM","tradingStatus":6},
                                             {"symbol":"BUSDTM","tradingStatus":"1"},
                                             {"symbol":"CUSDTM","tradingStatus":1},
                                             {"symbol":"DUSDTM","tradingStatus":"6"}]}})",
         {{"AUSDTM", "6"}, {"DUSDTM", "6"}}},
        // Missing, null, fractional, empty and out-of-range statuses give no entry.
        {R"({"data":{"list":[{"symbol":"A","tradingStatus":null},{"symbol":"B"},
                             {"symbol":"C","tradingStatus":6.5},{"symbol":"D","tradingStatus":""},
                             {"symbol":"E","tradingStatus":18446744073709551615},
                             {"symbol":"F","tradingStatus":-3},{"symbol":"G","tradingStatus":true}]}})",
         {{"F", "-3"}}},
        // `instrument` stands in only for a missing or non-text `symbol`, never for an empty one.
        {R"({"data":{"list":[{"symbol":"","instrument":"AUSDTM","tradingStatus":"2"},
                             {"instrument":"BUSDTM","tradingStatus":"2"},
                             {"symbol":5,"instrument":"CUSDTM","tradingStatus":"2"},
                             {"tradingStatus":"2"}]}})",
         {{"BUSDTM", "2"}, {"CUSDTM", "2"}}},
        // `data` itself an array; a later instrument of a symbol wins.
        {R"({"code":"200000","data":[{"symbol":"AUSDTM","tradingStatus":"4"},{"symbol":"AUSDTM","tradingStatus":5}]})",
         {{"AUSDTM", "5"}}},
        {R"({"code":"200000","data":{"list":[]}})", {}},
        {R"({"code":"200000"})", {}},
        {R"({"code":200000,"data":{"items":[{"symbol":"A","tradingStatus":"2"}]}})", {}},
    };
    for (const auto& [body, expected] : cases) {
        const auto parsed = parse_kucoin_symbol_statuses(body);
        ASSERT_TRUE(parsed) << body << ": " << parsed.error();
        EXPECT_EQ(*parsed, expected) << body;
    }
}

TEST(KucoinSymbolStatuses, ARefusalOrAnUnreadableBodyFails) {
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {R"({"code":"400100"})", "KuCoin unified instrument error: code=400100 msg=unknown error"},
        {R"({"code":"400100","msg":"bad","data":{"list":[{"symbol":"A","tradingStatus":"2"}]}})",
         "KuCoin unified instrument error: code=400100 msg=bad"},
    };
    for (const auto& [body, text] : cases) {
        const auto parsed = parse_kucoin_symbol_statuses(body);
        ASSERT_FALSE(parsed) << body;
        EXPECT_EQ(parsed.error(), text);
    }
    const auto broken = parse_kucoin_symbol_statuses("gateway timeout");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("error decoding response body: ")) << broken.error();
}

TEST(KucoinSymbolStatuses, OneUnsignedGetOfTheFuturesInstrumentsOnTheUnifiedHost) {
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride unified(kKucoinSpotRestEndpoint, venue.http_url());
    venue.on("GET", std::string(kKucoinUnifiedInstrumentPath),
             Reply::json(R"({"code":"200000","data":{"list":[{"symbol":"XBTUSDTM","tradingStatus":3}]}})", 500));
    log::Capture capture;
    const auto statuses = net::run_local(fetch_kucoin_symbol_statuses(net::HttpClient()));
    ASSERT_TRUE(statuses) << statuses.error();
    EXPECT_EQ(*statuses, (Statuses{{"XBTUSDTM", "3"}}));
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/ua/v1/market/instrument?tradeType=FUTURES");
    EXPECT_FALSE(requests[0].headers.contains("KC-API-KEY"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tolvek_core::kucoin");
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].text, "Fetched KuCoin non-open symbol statuses: 1");
    net::shutdown_http_transfers();
}

}  // namespace
