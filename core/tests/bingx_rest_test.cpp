/*
 * Checks the requests that the BingX REST code builds and how its replies turn into a value or an
 * error text. The venue tests register a reply on a fake venue, run the call to its end and then
 * read back the request the venue recorded; other tests build a request without sending it and
 * compare its parts. The expected signatures are HMAC-SHA256 digests worked out outside the code,
 * so they hold only while the clock reads 1700000000000 and the secret is test-secret.
 */
#include "bingx/rest.hpp"

#include "bingx_test_support.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using bingx_test::BingxVenueTest;
using bingx_test::kKey;
using bingx_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::QueryParams;

// printf 'leverage=5&recvWindow=5000&side=BOTH&symbol=BTC-USDT&timestamp=1700000000000' |
//   openssl dgst -sha256 -hmac test-secret
constexpr const char* kLeverageSignature = "afe3c4d9e5d0be8bfd470248fa9841a53da85d7aeb4425279e41e54529e3b691";
// printf 'recvWindow=5000&timestamp=1700000000000' | openssl dgst -sha256 -hmac test-secret
constexpr const char* kBareSignature = "e80444d3300edcb80b05d266439eb51c0f9551b00a09836c26b05dea9af0eba3";

// The keys stand out of alphabetical order here, so the expected query, which begins with
// leverage, also shows that signing sorts them.
const QueryParams kLeverageParams = {{"symbol", "BTC-USDT"}, {"side", "BOTH"}, {"leverage", "5"}};

TEST_F(BingxVenueTest, SignedPostSendsTheSortedSignedQueryWithBothHeadersAndNoBody) {
    venue.on("POST", "/openApi/swap/v2/trade/leverage",
             Reply::json(R"({"code":0,"msg":"","data":{"leverage":5,"symbol":"BTC-USDT"}})"));
    auto reply =
        run(tolvek::bingx_signed_post(std::string(tolvek::kBingxLeveragePath), kLeverageParams, kKey, kSecret));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, json::parse(R"({"code":0,"msg":"","data":{"leverage":5,"symbol":"BTC-USDT"}})"));

    auto sent = venue.requests("/openApi/swap/v2/trade/leverage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The signature comes last and covers the text before "&signature=". The call itself adds
    // recvWindow and timestamp, which kLeverageParams does not hold, and they are sorted in with
    // the rest.
    EXPECT_EQ(sent[0].query, std::string("leverage=5&recvWindow=5000&side=BOTH&symbol=BTC-USDT&timestamp=1700000000000"
                                         "&signature=") +
                                 kLeverageSignature);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_FALSE(sent[0].headers.contains("Content-Type"));
    EXPECT_EQ(sent[0].headers.get("X-BX-APIKEY"), "test-key");
    // Comparing the full list of values also fails when the header is sent twice, which reading a
    // single value could hide.
    EXPECT_EQ(sent[0].headers.get_all("X-SOURCE-KEY"), std::vector<std::string_view>{"TOLVEK-CORE"});
}

// An empty parameter list is still signed: the digest then covers just recvWindow and timestamp.
TEST_F(BingxVenueTest, SignedGetWithoutParametersCarriesOnlyTheSignedFields) {
    venue.on("GET", "/openApi/swap/v2/trade/allOrders", Reply::json(R"({"code":0,"data":[]})"));
    auto reply = run(tolvek::bingx_signed_get("/openApi/swap/v2/trade/allOrders", {}, kKey, kSecret));
    ASSERT_TRUE(reply) << reply.error();
    auto sent = venue.requests("/openApi/swap/v2/trade/allOrders");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].query, std::string("recvWindow=5000&timestamp=1700000000000&signature=") + kBareSignature);
    EXPECT_EQ(sent[0].headers.get("X-BX-APIKEY"), "test-key");
}

struct ReplyCase {
    Reply reply;
    const char* error;  // nullptr: the reply comes back whole
};

// The code inside the JSON body decides, not the status: code 0 under a 500 succeeds, while code
// 109400 fails with the venue's message. A missing msg leaves the end of the error empty. A body
// that is not JSON has no code to read, so it ends in a decoding error.
TEST_F(BingxVenueTest, TheEnvelopeDecidesWhateverTheHttpStatus) {
    const std::string path(tolvek::kBingxLeveragePath);
    const std::vector<ReplyCase> cases = {
        {Reply::json(R"({"code":5})"), "BingX /openApi/swap/v2/trade/leverage: code=5 msg="},
        {Reply::json(R"({"code":109400,"msg":"leverage too high"})", 400),
         "BingX /openApi/swap/v2/trade/leverage: code=109400 msg=leverage too high"},
        {Reply::json(R"({"code":0,"data":{}})", 500), nullptr},
        {Reply::text("<html>busy</html>", 503), "error decoding response body: "},
    };
    for (const auto& c : cases) {
        venue.on("POST", path, c.reply);
        auto reply = run(tolvek::bingx_signed_post(path, kLeverageParams, kKey, kSecret));
        if (c.error == nullptr) {
            ASSERT_TRUE(reply) << c.reply.body << ": " << reply.error();
            // Success hands back the whole envelope, code included, and not just its data member.
            EXPECT_EQ(*reply, json::parse(c.reply.body));
        } else {
            ASSERT_FALSE(reply) << c.reply.body;
            // Only the beginning is compared, because the decoding error goes on with the JSON
            // parser's own words.
            EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
        }
    }
}

TEST_F(BingxVenueTest, ATransportFailureIsTheClientsErrorWithoutTheQuery) {
    // The override lasts until the end of this test and points the call at a local port where no
    // server is expected, so connecting fails before any reply exists.
    tolvek::net::endpoints::ScopedOverride closed(tolvek::kBingxRestEndpoint, "http://127.0.0.1:1");
    auto reply =
        run(tolvek::bingx_signed_post(std::string(tolvek::kBingxLeveragePath), kLeverageParams, kKey, kSecret));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("error sending request for url (http://127.0.0.1:1/)")) << reply.error();
    // The reported address stops at the root path. The query holds the account's signed
    // parameters, and error texts may end up in logs.
    EXPECT_EQ(reply.error().find("signature"), std::string::npos) << reply.error();
}

// A code that is not an integer counts as -1: the text "0", the fraction 0.0, a missing member and
// a body that is an array. So does 9223372036854775808, one more than a signed 64-bit integer can
// hold. A real integer such as -7 is kept, and a msg that is not text becomes empty.
TEST(BingxEnvelope, OnlyTheIntegerZeroPasses) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"code":0,"msg":"ok"})", nullptr},
        {R"({"code":"0","msg":"text code"})", "BingX balance: code=-1 msg=text code"},
        {R"({"code":0.0,"msg":"fraction"})", "BingX balance: code=-1 msg=fraction"},
        {R"({"msg":"no code"})", "BingX balance: code=-1 msg=no code"},
        {R"({"code":-7,"msg":{"a":1}})", "BingX balance: code=-7 msg="},
        {R"({"code":9223372036854775808})", "BingX balance: code=-1 msg="},
        {R"([0])", "BingX balance: code=-1 msg="},
    };
    for (const auto& [body, error] : cases) {
        // The second argument is the label that follows "BingX " in the error; the signed calls
        // above show their path in that place.
        auto checked = tolvek::check_bingx_response(json::parse(body), "balance");
        if (error == nullptr) {
            EXPECT_TRUE(checked) << body;
        } else {
            ASSERT_FALSE(checked) << body;
            EXPECT_EQ(checked.error(), error);
        }
    }
}

// The digest is taken over the raw values and only the URL is encoded: "a b" is signed with its
// space and sent as a+b. Encoding before signing would give another digest.
TEST(BingxSignedRequest, ValuesAreSignedAsGivenAndSentFormEncoded) {
    testkit::TestClock clock(1'700'000'000'000);
    // Unsets the variable, so a value from the machine's own environment cannot change the
    // X-SOURCE-KEY expected below.
    testkit::ScopedEnv source_key(tolvek::kBingxSourceKeyVariable, std::nullopt);
    // printf 'clientOrderId=a b&c=d/\xc3\xa9&recvWindow=5000&symbol=BTC-USDT&timestamp=1700000000000' |
    //   openssl dgst -sha256 -hmac test-secret
    const QueryParams params = {{"symbol", "BTC-USDT"}, {"clientOrderId", "a b&c=d/\xc3\xa9"}};
    auto request = tolvek::build_bingx_signed_request(tolvek::net::HttpMethod::Post, "https://h", "/p", params, kKey,
                                                      kSecret);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, tolvek::net::HttpMethod::Post);
    EXPECT_EQ(request->url,
              "https://h/p?clientOrderId=a+b%26c%3Dd%2F%C3%A9&recvWindow=5000&symbol=BTC-USDT&timestamp=1700000000000"
              "&signature=9de5f4697de8406b10ed094cc306ef0c2ca44f888e6d4e546289e1dfe30f45a3");
    EXPECT_FALSE(request->body.has_value());
    EXPECT_EQ(request->headers.items(), (std::vector<tolvek::net::HttpHeaders::Item>{
                                            {"X-BX-APIKEY", "test-key"}, {"X-SOURCE-KEY", "TOLVEK-CORE"}}));

    // The same bytes as the pairs of the signing helper, form-encoded, for a longer list with
    // repeated keys and values beyond a short string's own room.
    const QueryParams many = {{"symbol", "ETH-USDT"},         {"b", "2"}, {"a", std::string(40, 'x')},
                              {"b", "1"},                     {"Z", "u"}, {"orderId", "123456789012345678901"},
                              {"note", "one two three four"}, {"c", ""}};
    auto long_request =
        tolvek::build_bingx_signed_request(tolvek::net::HttpMethod::Get, "https://h", "/q", many, kKey, kSecret);
    // Signs the same list a second time under the same clock, so the timestamp, and with it the
    // digest, must agree with the request built above.
    auto pairs = tolvek::sign_query_params(many, kSecret);
    ASSERT_TRUE(long_request && pairs);
    EXPECT_EQ(long_request->url, "https://h/q?" + tolvek::net::form_encode(*pairs));
}

// Unset, empty, with a space, with a line break or 65 characters long, the setting gives way to
// the default tag. A line break matters most, since CR LF inside a header value would begin a new
// header line.
TEST(BingxSourceKey, TheSettingReplacesOurTagOnlyWithAUsableHeaderValue) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "TOLVEK-CORE"}, {"ABCDEFGHIJK", "ABCDEFGHIJK"},       {"", "TOLVEK-CORE"},
        {"two words", "TOLVEK-CORE"},  {"line\r\nX-Evil: 1", "TOLVEK-CORE"}, {std::string(65, 'a'), "TOLVEK-CORE"},
    };
    for (const auto& [setting, expected] : cases) {
        // The variable changes on each turn within one process, so the key has to be read again at
        // every call; a cached value would fail from the second row on.
        testkit::ScopedEnv env(tolvek::kBingxSourceKeyVariable, setting);
        EXPECT_EQ(tolvek::bingx_source_key(), expected) << setting.value_or("(unset)");
    }
    EXPECT_EQ(tolvek::kBingxDefaultSourceKey.size(), 11u);
}

TEST_F(BingxVenueTest, TheSourceSettingReachesTheHeaderOfSignedAndPublicRequests) {
    testkit::ScopedEnv env(tolvek::kBingxSourceKeyVariable, "ABCDEFGHIJK");
    auto signed_request =
        tolvek::build_bingx_signed_request(tolvek::net::HttpMethod::Get, "https://h", "/p", {}, kKey, kSecret);
    ASSERT_TRUE(signed_request) << signed_request.error();
    EXPECT_EQ(signed_request->headers.items(), (std::vector<tolvek::net::HttpHeaders::Item>{
                                                   {"X-BX-APIKEY", "test-key"}, {"X-SOURCE-KEY", "ABCDEFGHIJK"}}));

    const auto public_get = tolvek::build_bingx_public_get("https://h", "/openApi/swap/v2/quote/bookTicker", "A B/C",
                                                           std::chrono::milliseconds(1234));
    EXPECT_EQ(public_get.method, tolvek::net::HttpMethod::Get);
    // The space becomes %20 here, while the signed query above writes it as a plus sign.
    EXPECT_EQ(public_get.url, "https://h/openApi/swap/v2/quote/bookTicker?symbol=A%20B%2FC");
    // A public request carries the source tag alone: no API key header, and no signature in its
    // URL.
    EXPECT_EQ(public_get.headers.items(),
              (std::vector<tolvek::net::HttpHeaders::Item>{{"X-SOURCE-KEY", "ABCDEFGHIJK"}}));
    EXPECT_EQ(public_get.timeout, std::chrono::milliseconds(1234));
    EXPECT_FALSE(public_get.body.has_value());
}

// Eight threads ask for the client at about the same time, and the set of the addresses they got
// must shrink to one.
TEST(BingxHttpClient, IsOneIpv4ClientWithTheFifteenSecondTimeoutForEveryThread) {
    std::vector<const tolvek::net::HttpClient*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector that no longer grows, so no lock is needed; the
    // slots are read only after the joins.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &tolvek::bingx_http_client(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const tolvek::net::HttpClient*>(seen.begin(), seen.end()).size(), 1u);
    const auto& options = seen[0]->options();
    EXPECT_EQ(options.timeout, std::chrono::milliseconds(15000));
    EXPECT_EQ(options.local_address, "0.0.0.0");
}

}  // namespace
