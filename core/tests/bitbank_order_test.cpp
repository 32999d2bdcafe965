#include "bitbank/order.hpp"

#include "base/log.hpp"
#include "bitbank_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bitbank_test::BitbankVenueTest;
using bitbank_test::kKey;
using bitbank_test::kSecret;
using nlohmann::json;
using testkit::Reply;

TEST(BitbankOrderBody, CompactWithKeysInByteOrderAndTheShortestAmount) {
    struct Case {
        const char* pair;
        bool buy;
        double amount;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"btc_jpy", true, 0.01, R"({"amount":"0.01","pair":"btc_jpy","side":"buy","type":"market"})"},
        {"btc_jpy", false, 0.5, R"({"amount":"0.5","pair":"btc_jpy","side":"sell","type":"market"})"},
        {"eth_jpy", true, 2.0, R"({"amount":"2","pair":"eth_jpy","side":"buy","type":"market"})"},
        {"xrp_jpy", false, 0.0000001, R"({"amount":"0.0000001","pair":"xrp_jpy","side":"sell","type":"market"})"},
        {"btc_jpy", true, 0.0, R"({"amount":"0","pair":"btc_jpy","side":"buy","type":"market"})"},
        // Outside text stays a JSON string: a quote cannot end the member, a backslash or a
        // control character is escaped, other UTF-8 text is written as it is.
        {R"(a"b)", true, 1.0, R"({"amount":"1","pair":"a\"b","side":"buy","type":"market"})"},
        {"a\\b\n\x01", true, 1.0, R"({"amount":"1","pair":"a\\b\n\u0001","side":"buy","type":"market"})"},
        {"ビットコイン_jpy", false, 12.25, R"({"amount":"12.25","pair":"ビットコイン_jpy","side":"sell","type":"market"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvek::bitbank_order_body(c.pair, c.buy, c.amount), c.body);
}

class BitbankOrderTest : public BitbankVenueTest {};

TEST_F(BitbankOrderTest, ABuyPostsTheSignedMarketBodyAndLogsTheOrder) {
    tolvek::log::Capture logs;
    venue.on("POST", "/v1/user/spot/order", Reply::json(R"({"success":1,"data":{"order_id":2028,"pair":"btc_jpy"}})"));
    auto answer = run(tolvek::place_bitbank_order(client, kKey, kSecret, "btc_jpy", true, 0.01));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"({"success":1,"data":{"order_id":2028,"pair":"btc_jpy"}})"));

    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/user/spot/order");
    EXPECT_EQ(requests[0].body, R"({"amount":"0.01","pair":"btc_jpy","side":"buy","type":"market"})");
    EXPECT_EQ(bitbank_test::signed_header_names(requests[0].headers),
              (std::vector<std::string>{"access-key", "access-request-time", "access-time-window", "access-signature",
                                        "content-type"}));
    EXPECT_EQ(requests[0].headers.get("ACCESS-KEY"), kKey);
    EXPECT_EQ(requests[0].headers.get("ACCESS-REQUEST-TIME"), "1700000000000");
    EXPECT_EQ(requests[0].headers.get("ACCESS-TIME-WINDOW"), "5000");
    // printf '%s' '17000000000005000{"amount":"0.01","pair":"btc_jpy","side":"buy","type":"market"}' |
    //   openssl dgst -sha256 -hmac test-secret
    EXPECT_EQ(requests[0].headers.get("ACCESS-SIGNATURE"),
              "9f09633c2368654d8162531101294797034bc5860cea25bebe60f347416127f8");
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Bitbank order: pair=btc_jpy side=buy amount=0.01"));
}

TEST_F(BitbankOrderTest, OnlyTheIntegerOneIsSuccessWhateverTheHttpStatus) {
    struct Case {
        Reply reply;
        const char* error;  // nullptr: placed
    };
    const std::vector<Case> cases = {
        {Reply::json(R"({"success":true,"data":{}})"),
         R"(Bitbank API error: code=0 response={"data":{},"success":true})"},
        {Reply::json(R"({"success":"1"})"), R"(Bitbank API error: code=0 response={"success":"1"})"},
        {Reply::json(R"({"success":0,"data":{"code":60001}})", 400),
         R"(Bitbank API error: code=60001 response={"data":{"code":60001},"success":0})"},
        {Reply::json(R"({"success":1,"data":{"order_id":1}})", 500), nullptr},
    };
    for (const auto& c : cases) {
        venue.on("POST", "/v1/user/spot/order", c.reply);
        auto answer = run(tolvek::place_bitbank_order(client, kKey, kSecret, "btc_jpy", false, 0.5));
        if (c.error == nullptr) {
            EXPECT_TRUE(answer) << c.reply.body << ": " << answer.error();
        } else {
            ASSERT_FALSE(answer) << c.reply.body;
            EXPECT_EQ(answer.error(), c.error);
        }
    }
}

}  // namespace
