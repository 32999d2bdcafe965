#include "bitget_announcements/delistings.hpp"

#include "bitget_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using bitget_test::BitgetVenueTest;
using testkit::RecordedRequest;
using testkit::Reply;

TEST(BitgetOffTime, OnlyPlainPositiveDecimalsAreRemovalTimes) {
    const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
        {"1700000000000", 1'700'000'000'000},
        {"+1700000000000", 1'700'000'000'000},
        {"0001", 1},
        {"9223372036854775807", 9'223'372'036'854'775'807},
        {"-1", std::nullopt},
        {"-1700000000000", std::nullopt},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"1.5e12", std::nullopt},
        {"1700000000000.0", std::nullopt},
        {" 1700000000000", std::nullopt},
        {"1700000000000 ", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(bitget_off_time(text), expected) << '"' << text << '"';
}

TEST(BitgetDelistingParse, ElementsWithoutATextSymbolAndOffTimeAreSkipped) {
    const auto pairs = parse_bitget_contract_delistings(R"({"code":"00000","data":[
        {"symbol":"AUSDT","offTime":"1800000000000"},
        {"symbol":"BUSDT","offTime":1800000000000},
        {"symbol":"","offTime":"1800000000000"},
        {"offTime":"1800000000000"},
        {"symbol":7,"offTime":"1800000000000"},
        {"symbol":"CUSDT"},
        {"symbol":"DUSDT","offTime":"-1"},
        "EUSDT",
        {"symbol":"FUSDT","offTime":"1600000000000"}]})",
                                                        "USDT-FUTURES");
    ASSERT_TRUE(pairs) << pairs.error();
    // A time in the past still counts; the answer's order is kept.
    EXPECT_EQ(*pairs, (std::vector<DelistingPair>{{"AUSDT", 1'800'000'000'000}, {"FUSDT", 1'600'000'000'000}}));
}

TEST(BitgetDelistingParse, CodeAndShapeRules) {
    struct Case {
        std::string_view body;
        std::expected<std::vector<DelistingPair>, std::string> contracts;
        std::expected<std::vector<DelistingPair>, std::string> spot;
    };
    const std::vector<DelistingPair> one{{"AUSDT", 5}};
    const std::vector<Case> cases = {
        {R"({"data":[{"symbol":"AUSDT","offTime":"5"}]})", one, one},           // no code: a success
        {R"({"code":0,"data":[{"symbol":"AUSDT","offTime":"5"}]})", one, one},  // a non-text code is ignored
        {R"({"code":"00000"})", std::vector<DelistingPair>{}, std::vector<DelistingPair>{}},
        {R"({"code":"00000","data":{"symbol":"AUSDT"}})", std::vector<DelistingPair>{}, std::vector<DelistingPair>{}},
        {R"([1,2])", std::vector<DelistingPair>{}, std::vector<DelistingPair>{}},
        {R"({"code":"40034","msg":"x","data":[{"symbol":"AUSDT","offTime":"5"}]})",
         std::unexpected(std::string("Bitget Mix contracts error (USDC-FUTURES): code=40034 msg=x")),
         std::unexpected(std::string("Bitget Spot symbols error: code=40034 msg=x"))},
        {R"({"code":"40034","msg":3})",
         std::unexpected(std::string("Bitget Mix contracts error (USDC-FUTURES): code=40034 msg=")),
         std::unexpected(std::string("Bitget Spot symbols error: code=40034 msg="))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_bitget_contract_delistings(c.body, "USDC-FUTURES"), c.contracts) << c.body;
        EXPECT_EQ(parse_bitget_spot_delistings(c.body), c.spot) << c.body;
    }
    const auto broken = parse_bitget_spot_delistings("<html>");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("error decoding response body: ")) << broken.error();
}

class BitgetDelistingFetch : public BitgetVenueTest {};

TEST_F(BitgetDelistingFetch, BothProductTypesInOrderThenTheirPairsAppended) {
    venue.on("GET", std::string(kBitgetMixContractsPath), [](const RecordedRequest& r) {
        if (r.query == "productType=USDT-FUTURES")
            return Reply::json(R"({"code":"00000","data":[{"symbol":"AUSDT","offTime":"20"}]})");
        return Reply::json(R"({"code":"00000","data":[{"symbol":"AUSDC","offTime":"10"}]})");
    });
    venue.on("GET", std::string(kBitgetSpotSymbolsPath),
             Reply::json(R"({"code":"00000","data":[{"symbol":"SPOTUSDT","offTime":"30"}]})"));

    const auto perp = run(fetch_bitget_perp_delistings(client));
    ASSERT_TRUE(perp) << perp.error();
    EXPECT_EQ(*perp, (std::vector<DelistingPair>{{"AUSDT", 20}, {"AUSDC", 10}}));
    const auto spot = run(fetch_bitget_spot_delistings(client));
    ASSERT_TRUE(spot) << spot.error();
    EXPECT_EQ(*spot, (std::vector<DelistingPair>{{"SPOTUSDT", 30}}));

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/v2/mix/market/contracts?productType=USDT-FUTURES");
    EXPECT_EQ(requests[1].target, "/api/v2/mix/market/contracts?productType=USDC-FUTURES");
    EXPECT_EQ(requests[2].target, "/api/v2/spot/public/symbols");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_FALSE(r.headers.contains("ACCESS-KEY"));
    }
}

TEST_F(BitgetDelistingFetch, AFailedFirstProductTypeEndsTheRead) {
    const std::vector<Reply> failures = {Reply::json("not json"), Reply::json(R"({"code":"40034","msg":"x"})", 400)};
    for (const Reply& failure : failures) {
        venue.clear_requests();
        venue.on("GET", std::string(kBitgetMixContractsPath), failure);
        const auto perp = run(fetch_bitget_perp_delistings(client));
        EXPECT_FALSE(perp) << failure.body;
        EXPECT_EQ(venue.requests().size(), 1u) << failure.body;
    }
    EXPECT_EQ(run(fetch_bitget_perp_delistings(client)).error(),
              "Bitget Mix contracts error (USDT-FUTURES): code=40034 msg=x");

    venue.clear_requests();
    venue.on("GET", std::string(kBitgetMixContractsPath), Reply::no_answer());
    const auto lost = run(fetch_bitget_perp_delistings(bitget_test::impatient_client()));
    EXPECT_FALSE(lost);
    EXPECT_EQ(venue.requests().size(), 1u);
}

}  // namespace
