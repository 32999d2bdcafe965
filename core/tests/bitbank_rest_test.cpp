#include "bitbank/rest.hpp"

#include "base/log.hpp"
#include "bitbank/account.hpp"
#include "bitbank_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitbank_test::BitbankVenueTest;
using bitbank_test::kKey;
using bitbank_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::net::HttpHeaders;

constexpr const char* kT = "1700000000000";
// Hex HMAC-SHA256 under "test-secret", computed apart from this code.
constexpr const char* kAssetsSignature = "ed7bd0bbe9486c52dfd3aa227ef9852e92df97fbb3b21b6ba3a315c781c96df5";
constexpr const char* kHistorySignature = "ebdfcf145b9bbe70903ca58badee61491078dbaa3e66d586d9b2ef4ecae48042";
constexpr const char* kOrderSignature = "9f09633c2368654d8162531101294797034bc5860cea25bebe60f347416127f8";
constexpr const char* kOrderBody = R"({"amount":"0.01","pair":"btc_jpy","side":"buy","type":"market"})";

std::vector<HttpHeaders::Item> signed_headers(const char* signature) {
    return {{"ACCESS-KEY", "test-key"},
            {"ACCESS-REQUEST-TIME", kT},
            {"ACCESS-TIME-WINDOW", "5000"},
            {"ACCESS-SIGNATURE", signature},
            {"Content-Type", "application/json"}};
}

TEST(BitbankSigning, MessagesCarryTheApiRootAndTheQueryOnlyWhenThereIsOne) {
    EXPECT_EQ(tolvek::bitbank_get_message(kT, "/user/assets", ""), "17000000000005000/v1/user/assets");
    EXPECT_EQ(tolvek::bitbank_get_message(kT, "/user/spot/trade_history", "pair=btc_jpy&order_id=1"),
              "17000000000005000/v1/user/spot/trade_history?pair=btc_jpy&order_id=1");
    // A POST signs the body and not the path.
    EXPECT_EQ(tolvek::bitbank_post_message(kT, kOrderBody), std::string("17000000000005000") + kOrderBody);
    auto signature = tolvek::bitbank_sign(kSecret, "17000000000005000/v1/user/assets");
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(*signature, kAssetsSignature);
}

TEST(BitbankSigning, RequestsCarryTheFiveHeadersInOrderAndTheQueryVerbatim) {
    auto bare = tolvek::build_bitbank_signed_get("https://h/v1", "/user/assets", "", kKey, kSecret, kT);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->method, tolvek::net::HttpMethod::Get);
    EXPECT_EQ(bare->url, "https://h/v1/user/assets");
    EXPECT_FALSE(bare->body.has_value());
    EXPECT_EQ(bare->headers.items(), signed_headers(kAssetsSignature));

    auto with_query = tolvek::build_bitbank_signed_get("https://h/v1", "/user/spot/trade_history",
                                                       "pair=btc_jpy&order_id=1", kKey, kSecret, kT);
    ASSERT_TRUE(with_query);
    EXPECT_EQ(with_query->url, "https://h/v1/user/spot/trade_history?pair=btc_jpy&order_id=1");
    EXPECT_EQ(with_query->headers.items(), signed_headers(kHistorySignature));

    auto post = tolvek::build_bitbank_signed_post("https://h/v1", "/user/spot/order", kOrderBody, kKey, kSecret, kT);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->method, tolvek::net::HttpMethod::Post);
    EXPECT_EQ(post->url, "https://h/v1/user/spot/order");
    EXPECT_EQ(post->body, kOrderBody);
    EXPECT_EQ(post->headers.items(), signed_headers(kOrderSignature));
}

struct EnvelopeCase {
    const char* reply;
    const char* error;  // nullptr: the reply comes back whole
};

TEST(BitbankEnvelope, OnlyTheIntegerOneSucceedsAndRefusalsQuoteCodeAndReply) {
    const std::vector<EnvelopeCase> cases = {
        {R"({"success":1,"data":{"assets":[]}})", nullptr},
        {R"({"success":0,"data":{"code":20001}})",
         R"(Bitbank API error: code=20001 response={"data":{"code":20001},"success":0})"},
        {R"({"success":true,"data":{"code":1}})",
         R"(Bitbank API error: code=1 response={"data":{"code":1},"success":true})"},
        {R"({"success":"1","data":{}})", R"(Bitbank API error: code=0 response={"data":{},"success":"1"})"},
        {R"({"success":1.0,"data":{}})", R"(Bitbank API error: code=0 response={"data":{},"success":1.0})"},
        {R"({"success":0,"data":{"code":"20001"}})",
         R"(Bitbank API error: code=0 response={"data":{"code":"20001"},"success":0})"},
        {R"({"success":0})", R"(Bitbank API error: code=0 response={"success":0})"},
        {R"([1])", R"(Bitbank API error: code=0 response=[1])"},
        // A refused reply that carries the channel token does not quote it.
        {R"({"success":true,"data":{"pubnub_channel":"c","pubnub_token":"tok-secret"}})",
         R"(Bitbank API error: code=0 response={"data":{"pubnub_channel":"c","pubnub_token":"***"},"success":true})"},
    };
    for (const auto& c : cases) {
        tolvek::log::Capture logs;
        auto out = tolvek::check_bitbank_answer(json::parse(c.reply));
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << c.reply;
            EXPECT_EQ(*out, json::parse(c.reply));
            EXPECT_TRUE(logs.records().empty());
        } else {
            ASSERT_FALSE(out) << c.reply;
            EXPECT_EQ(out.error(), c.error);
            EXPECT_TRUE(logs.contains(tolvek::log::Level::error, c.error)) << c.reply;
            EXPECT_FALSE(logs.contains("tok-secret"));
        }
    }
}

using BitbankSignedGetTest = BitbankVenueTest;

TEST_F(BitbankSignedGetTest, SignsAtTheClockAndSendsNoQuestionMarkWithoutAQuery) {
    venue.on("GET", "/v1/user/assets", Reply::json(R"({"success":1,"data":{"assets":[{"asset":"jpy"}]}})"));
    auto answer = run(tolvek::bitbank_signed_get(client, "/user/assets", "", kKey, kSecret));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"]["assets"][0]["asset"], "jpy");

    const auto requests = venue.requests("/v1/user/assets");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/user/assets");
    EXPECT_EQ(requests[0].headers.get("ACCESS-SIGNATURE"), kAssetsSignature);
    EXPECT_EQ(requests[0].headers.get("ACCESS-REQUEST-TIME"), kT);
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(bitbank_test::signed_header_names(requests[0].headers),
              (std::vector<std::string>{"access-key", "access-request-time", "access-time-window", "access-signature",
                                        "content-type"}));
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(BitbankSignedGetTest, TheTradeHistoryQueryIsEncodedSignedAndSent) {
    venue.on("GET", "/v1/user/spot/trade_history", Reply::json(R"({"success":1,"data":{"trades":[]}})"));
    auto answer = run(tolvek::fetch_bitbank_trade_history(client, "btc_jpy", "1", kKey, kSecret));
    ASSERT_TRUE(answer) << answer.error();
    auto requests = venue.requests("/v1/user/spot/trade_history");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "pair=btc_jpy&order_id=1");
    EXPECT_EQ(requests[0].headers.get("ACCESS-SIGNATURE"), kHistorySignature);

    // Outside text cannot add a query member of its own.
    EXPECT_EQ(tolvek::bitbank_trade_history_query("btc_jpy", "1&pair=eth_jpy"),
              "pair=btc_jpy&order_id=1%26pair%3Deth_jpy");
}

TEST_F(BitbankSignedGetTest, TheEnvelopeDecidesWhateverTheStatusAndNonJsonIsNotLoggedHere) {
    venue.on("GET", "/v1/user/refused", Reply::json(R"({"success":0,"data":{"code":20001}})"));
    tolvek::log::Capture logs;
    auto refused = run(tolvek::bitbank_signed_get(client, "/user/refused", "", kKey, kSecret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(Bitbank API error: code=20001 response={"data":{"code":20001},"success":0})");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, refused.error()));

    // An error status with a successful envelope is a success.
    venue.on("GET", "/v1/user/teapot", Reply::json(R"({"success":1,"data":{}})", 500));
    EXPECT_TRUE(run(tolvek::bitbank_signed_get(client, "/user/teapot", "", kKey, kSecret)));

    logs.clear();
    venue.on("GET", "/v1/user/html", Reply::text("<html>bad gateway</html>", 502));
    auto html = run(tolvek::bitbank_signed_get(client, "/user/html", "", kKey, kSecret));
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("error decoding response body: ")) << html.error();
    EXPECT_FALSE(logs.contains(tolvek::log::Level::error, "Bitbank"));
}

TEST_F(BitbankSignedGetTest, AClockBeforeTheEpochSendsNothing) {
    clock.set(-1);
    auto get = run(tolvek::bitbank_signed_get(client, "/user/assets", "", kKey, kSecret));
    auto post = run(tolvek::bitbank_signed_post(client, "/user/spot/order", kOrderBody, kKey, kSecret));
    EXPECT_FALSE(get);
    EXPECT_FALSE(post);
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(BitbankSignedGetTest, ThePostSendsTheSignedBodyAndChecksTheEnvelope) {
    venue.on_sequence("POST", "/v1/user/spot/order",
                      {Reply::json(R"({"success":1,"data":{"order_id":7}})"), Reply::json(R"({"success":true})")});
    auto placed = run(tolvek::bitbank_signed_post(client, "/user/spot/order", kOrderBody, kKey, kSecret));
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ((*placed)["data"]["order_id"], 7);
    const auto requests = venue.requests("/v1/user/spot/order");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, kOrderBody);
    EXPECT_EQ(requests[0].headers.get("ACCESS-SIGNATURE"), kOrderSignature);
    EXPECT_EQ(bitbank_test::signed_header_names(requests[0].headers).size(), 5u);

    auto refused = run(tolvek::bitbank_signed_post(client, "/user/spot/order", kOrderBody, kKey, kSecret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(Bitbank API error: code=0 response={"success":true})");
}

}  // namespace
