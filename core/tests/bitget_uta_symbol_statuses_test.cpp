#include "bitget_uta/symbol_statuses.hpp"

#include "base/log.hpp"
#include "bitget_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using bitget_test::BitgetVenueTest;
using testkit::RecordedRequest;
using testkit::Reply;
using Statuses = std::map<std::string, std::string>;

TEST(BitgetInstrumentStatuses, EveryStatusButExactlyOnlineIsARestriction) {
    Statuses statuses{{"KEPT", "halt"}, {"AUSDT", "old"}};
    const auto read = read_bitget_instrument_statuses(R"({"code":"00000","data":[
        {"symbol":"AUSDT","status":"limit_open"},
        {"symbol":"BUSDT","status":"online"},
        {"symbol":"CUSDT","status":"Online"},
        {"symbol":"DUSDT","status":"ONLINE "},
        {"symbol":"","status":"halt"},
        {"status":"halt"},
        {"symbol":"EUSDT","status":""},
        {"symbol":"FUSDT"},
        {"symbol":"GUSDT","status":1},
        "HUSDT"]})",
                                                      "USDT-FUTURES", statuses);
    ASSERT_TRUE(read) << read.error();
    // Entries add to what the map holds; a symbol seen again takes the new status.
    EXPECT_EQ(statuses,
              (Statuses{{"KEPT", "halt"}, {"AUSDT", "limit_open"}, {"CUSDT", "Online"}, {"DUSDT", "ONLINE "}}));
}

TEST(BitgetInstrumentStatuses, AnErrorCodeFailsAndAnAnswerWithoutCodeOrDataAddsNothing) {
    Statuses statuses{{"KEPT", "halt"}};
    const std::vector<std::pair<std::string_view, std::string>> refusals = {
        {R"({"code":"40808","msg":"x"})", "Bitget instruments error (USDC-FUTURES): code=40808 msg=x"},
        {R"({"code":"40808","data":[{"symbol":"AUSDT","status":"halt"}]})",
         "Bitget instruments error (USDC-FUTURES): code=40808 msg="},
    };
    for (const auto& [body, text] : refusals) {
        const auto read = read_bitget_instrument_statuses(body, "USDC-FUTURES", statuses);
        ASSERT_FALSE(read) << body;
        EXPECT_EQ(read.error(), text);
    }
    for (std::string_view body : {R"({})", R"({"code":"00000"})", R"({"data":null})", R"([])"})
        EXPECT_TRUE(read_bitget_instrument_statuses(body, "USDT-FUTURES", statuses)) << body;
    const auto broken = read_bitget_instrument_statuses("<html>", "USDT-FUTURES", statuses);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("error decoding response body: "));
    EXPECT_EQ(statuses, (Statuses{{"KEPT", "halt"}}));
}

class BitgetStatusFetch : public BitgetVenueTest {};

TEST_F(BitgetStatusFetch, BothCategoriesInOrderWithTheLaterStatusWinning) {
    venue.on("GET", std::string(kBitgetInstrumentsPath), [](const RecordedRequest& r) {
        if (r.query == "category=USDT-FUTURES")
            return Reply::json(R"({"code":"00000","data":[{"symbol":"AUSDT","status":"limit_open"},
                                                          {"symbol":"BUSDT","status":"online"}]})");
        return Reply::json(R"({"code":"00000","data":[{"symbol":"AUSDT","status":"restrictedAPI"},
                                                      {"symbol":"CPERP","status":"Online"}]})");
    });
    log::Capture capture;
    const auto statuses = run(fetch_bitget_symbol_statuses(client));
    ASSERT_TRUE(statuses) << statuses.error();
    EXPECT_EQ(*statuses, (Statuses{{"AUSDT", "restrictedAPI"}, {"CPERP", "Online"}}));

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/v3/market/instruments?category=USDT-FUTURES");
    EXPECT_EQ(requests[1].target, "/api/v3/market/instruments?category=USDC-FUTURES");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tolvek_core::bitget_uta");
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].text, "Fetched Bitget non-online symbol statuses: 2");
}

TEST_F(BitgetStatusFetch, AFailedCategoryDropsWhatWasGatheredAndLogsNoCount) {
    venue.on("GET", std::string(kBitgetInstrumentsPath), [](const RecordedRequest& r) {
        if (r.query == "category=USDT-FUTURES")
            return Reply::json(R"({"code":"00000","data":[{"symbol":"AUSDT","status":"halt"}]})");
        return Reply::json("{");
    });
    log::Capture capture;
    const auto statuses = run(fetch_bitget_symbol_statuses(client));
    ASSERT_FALSE(statuses);
    EXPECT_TRUE(statuses.error().starts_with("error decoding response body: ")) << statuses.error();
    EXPECT_FALSE(capture.contains("Fetched Bitget"));
}

}  // namespace
