/*
 * Pins down how OKX REST requests are signed, sent and judged. The first tests call the pure steps
 * directly: timestamp text, request building, body text and the checks on an answer, comparing
 * with fixed signatures and URLs. The later ones run the same steps as whole calls against a fake
 * venue and compare what arrives there with those same constants. The timestamp is part of the
 * signed text, so the signature constants hold for kTimestamp alone. GET and POST answers follow
 * different rules: a GET is judged by its code, a POST by its HTTP status first.
 */
#include "okx_auth/rest.hpp"

#include "okx_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using okx_test::kKey;
using okx_test::kNow;
using okx_test::kPassphrase;
using okx_test::kSecret;
using okx_test::kTimestamp;
using okx_test::OkxVenueTest;
using testkit::Reply;
using tolvek::net::HttpHeaders;

// HMAC-SHA256 under "test-secret", Base64, of kTimestamp + "GET/api/v5/account/positions?instType=SWAP".
constexpr const char* kPositionsSign = "0FciIsmTQUB0W/z/FWwZJtVJQlx8R2P3dp52+kHC6lI=";
// ... of kTimestamp + "GET/api/v5/account/balance".
constexpr const char* kBalanceSign = "nL0Rh7FxukzVHJnSqNEksLaq26Lwl5UDLeMjLtg2/pU=";
// Written with sorted keys and no spaces, the form okx_body_text gives. The tests below can
// therefore pass a JSON object with its keys in another order and still expect these bytes on the
// wire, and the signature that belongs to them.
const std::string kLeverageBody = R"({"instId":"BTC-USDT-SWAP","lever":"5","mgnMode":"cross"})";
// ... of kTimestamp + "POST/api/v5/account/set-leverage" + kLeverageBody.
constexpr const char* kLeverageSign = "SrAUZQ+DIT731D5EcJPEY/ABLevodpqrmatE28O3+tY=";

TEST(OkxTimestamp, UtcWithThreeDigitsOfMilliseconds) {
    // The inputs are milliseconds since the epoch. A remainder of 7 ms must be padded to ".007",
    // and 1'709'251'199'999 is the last millisecond of a leap day, which catches errors in both
    // the calendar and the rounding.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'700'000'000'000, "2023-11-14T22:13:20.000Z"},
        {1'780'746'787'007, "2026-06-06T11:53:07.007Z"},
        {1'709'251'199'999, "2024-02-29T23:59:59.999Z"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(tolvek::okx_timestamp_at(ms), text) << ms;

    // okx_timestamp() takes no argument and reads the clock, so the test clock is what makes its
    // result predictable.
    testkit::TestClock clock(1'780'746'787'042);
    EXPECT_EQ(tolvek::okx_timestamp(), "2026-06-06T11:53:07.042Z");
    clock.set(-5);  // before the epoch: the clock reads 0
    EXPECT_EQ(tolvek::okx_timestamp(), "1970-01-01T00:00:00.000Z");
}

TEST(OkxSignedRequest, GetSignsThePathWithItsQueryAndSendsTheFiveHeadersInOrder) {
    auto get = tolvek::build_okx_signed_get("https://h", "/api/v5/account/positions", "instType=SWAP", kKey, kSecret,
                                            kPassphrase, kTimestamp);
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->method, tolvek::net::HttpMethod::Get);
    EXPECT_EQ(get->url, "https://h/api/v5/account/positions?instType=SWAP");
    EXPECT_FALSE(get->body.has_value());
    // The comparison is on the whole item list, so an extra header, a missing one or a changed
    // order fails, not just a wrong value.
    const std::vector<HttpHeaders::Item> expected = {
        {"OK-ACCESS-KEY", "test-key"},        {"OK-ACCESS-SIGN", kPositionsSign},
        {"OK-ACCESS-TIMESTAMP", kTimestamp},  {"OK-ACCESS-PASSPHRASE", "test-pass"},
        {"Content-Type", "application/json"},
    };
    EXPECT_EQ(get->headers.items(), expected);

    // With an empty query there is no trailing "?" in the URL, and none in the signed text either:
    // kBalanceSign covers the bare path.
    auto bare = tolvek::build_okx_signed_get("https://h", "/api/v5/account/balance", "", kKey, kSecret, kPassphrase,
                                             kTimestamp);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url, "https://h/api/v5/account/balance");
    EXPECT_EQ(bare->headers.get("OK-ACCESS-SIGN"), kBalanceSign);
}

TEST(OkxSignedRequest, QueryPiecesKeepTheirOrderAndOnlyPairsReachTheUrl) {
    struct Case {
        const char* query;
        const char* url;
    };
    // A piece is split at its first "=", so "k=v=w" is key "k" with value "v=w", and the second
    // "=" is escaped to %3D. Pieces are not sorted: "b=2&a=1" stays in that order.
    const std::vector<Case> cases = {
        {"ordId=12&instType=SWAP", "https://h/p?ordId=12&instType=SWAP"},
        {"b=2&a=1", "https://h/p?b=2&a=1"},
        {"a=1&flag", "https://h/p?a=1"},
        {"flag", "https://h/p"},
        {"k=v=w", "https://h/p?k=v%3Dw"},
    };
    for (const auto& c : cases) {
        auto get = tolvek::build_okx_signed_get("https://h", "/p", c.query, kKey, kSecret, kPassphrase, kTimestamp);
        ASSERT_TRUE(get) << c.query;
        EXPECT_EQ(get->url, c.url) << c.query;
        // The signature covers the query as written, the piece without "=" included.
        std::string payload(kTimestamp);
        payload += "GET/p?";
        payload += c.query;
        const auto want = tolvek::okx_sign(kSecret, payload);
        // Checked before *want is read below, since reading an std::expected that holds an error
        // is undefined behaviour.
        ASSERT_TRUE(want);
        EXPECT_EQ(get->headers.get("OK-ACCESS-SIGN"), *want) << c.query;
    }
}

TEST(OkxSignedRequest, PostSignsExactlyTheBodyItSends) {
    auto post = tolvek::build_okx_signed_post("https://h", "/api/v5/account/set-leverage", kLeverageBody, kKey, kSecret,
                                              kPassphrase, kTimestamp);
    ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->method, tolvek::net::HttpMethod::Post);
    EXPECT_EQ(post->url, "https://h/api/v5/account/set-leverage");
    // The body must stay byte for byte what was passed in, because the signature is computed over
    // it; writing it out again with other spacing or key order would no longer match
    // OK-ACCESS-SIGN.
    EXPECT_EQ(post->body, kLeverageBody);
    EXPECT_EQ(post->headers.get("OK-ACCESS-SIGN"), kLeverageSign);
    EXPECT_EQ(okx_test::signed_header_names(post->headers), okx_test::kSignedHeaderOrder);
}

// The builder does not reject empty credentials: each header is still present, with an empty value
// for key and passphrase. The signature keeps its normal length, as a 32-byte digest always takes
// 44 Base64 characters, padding included.
TEST(OkxSignedRequest, EmptyCredentialsAreSignedAndSentAsTheyAre) {
    auto get = tolvek::build_okx_signed_get("https://h", "/p", "", "", "", "", kTimestamp);
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->headers.get("OK-ACCESS-KEY"), "");
    EXPECT_EQ(get->headers.get("OK-ACCESS-PASSPHRASE"), "");
    EXPECT_EQ(get->headers.get("OK-ACCESS-SIGN"), *tolvek::okx_sign("", std::string(kTimestamp) + "GET/p"));
    EXPECT_EQ(get->headers.get("OK-ACCESS-SIGN")->size(), 44u);
}

TEST(OkxBodyText, CompactWithSortedKeysAndRefusesBrokenText) {
    // nlohmann::json keeps object keys sorted, at each depth, so the order written here is lost:
    // "instId" comes before "mgnMode" and the nested "a" before "b". Array elements keep their
    // order.
    const json body = {{"mgnMode", "cross"}, {"instId", "X"}, {"nested", {{"b", 1}, {"a", json::array({2, "y"})}}}};
    auto text = tolvek::okx_body_text(body);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"instId":"X","mgnMode":"cross","nested":{"a":[2,"y"],"b":1}})");
    // The bytes FF FE are not valid UTF-8, so the text cannot be written as JSON. The failure must
    // come back as an error value, not escape as an exception.
    EXPECT_FALSE(tolvek::okx_body_text(json{{"x", std::string("\xff\xfe")}}));
}

struct AnswerCase {
    const char* body;
    const char* error;  // nullptr: the answer comes back
};

TEST(OkxAnswerCheck, GetPassesOnlyCodeZeroText) {
    // The code must be the text "0"; the number 0 does not count. A field that is missing or not
    // text is shown as empty in the message, and so are both fields of an answer that is not an
    // object. Rows in "data" add no detail here, unlike in the POST check.
    const std::vector<AnswerCase> cases = {
        {R"({"code":"0","msg":"","data":[{"a":1}]})", nullptr},
        {R"({"code":"1","msg":"m"})", "OKX API error: code=1 msg=m"},
        {R"({"code":"50113","msg":"Invalid Sign","data":[{"sCode":"1","sMsg":"x"}]})",
         "OKX API error: code=50113 msg=Invalid Sign"},
        {R"({"msg":"no code"})", "OKX API error: code= msg=no code"},
        {R"({"code":0,"msg":7})", "OKX API error: code= msg="},
        {R"([1,2])", "OKX API error: code= msg="},
    };
    for (const auto& c : cases) {
        auto out = tolvek::check_okx_get_answer(json::parse(c.body));
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << c.body;
            // On success the answer comes back whole, not just its "data" part.
            EXPECT_EQ(*out, json::parse(c.body));
        } else {
            ASSERT_FALSE(out) << c.body;
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

TEST(OkxAnswerCheck, PostChecksTheStatusFirstThenTheCodeWithTheFirstRowsDetail) {
    struct Case {
        int status;
        const char* reason;
        const char* body;
        const char* error;
    };
    // A 400 fails even with code "0", and its message carries the whole body written out again,
    // compact and with sorted keys. An empty reason leaves no space after the number: "(503)".
    // With status 200 or 201 the code decides. The detail comes from the first row of a "data"
    // array and needs a non-empty sCode or sMsg; an empty array, an object or a row with both
    // texts empty adds none.
    const std::vector<Case> cases = {
        {200, "OK", R"({"code":"0","data":[{"sCode":"0"}],"msg":""})", nullptr},
        {400, "Bad Request", R"({"msg":"x", "code":"0"})",
         R"(OKX API error (400 Bad Request): {"code":"0","msg":"x"})"},
        {503, "", R"({"code":"0"})", R"(OKX API error (503): {"code":"0"})"},
        {200, "OK",
         R"({"code":"1","msg":"All operations failed","data":[{"sCode":"51000","sMsg":"Parameter lever error"},{"sCode":"2"}]})",
         "OKX API error: code=1 msg=All operations failed [detail: sCode=51000 sMsg=Parameter lever error]"},
        {200, "OK", R"({"code":"1","msg":"m","data":[{"sMsg":"only message"}]})",
         "OKX API error: code=1 msg=m [detail: sCode= sMsg=only message]"},
        {200, "OK", R"({"code":"1","msg":"m","data":[{"sCode":"","sMsg":""}]})", "OKX API error: code=1 msg=m"},
        {200, "OK", R"({"code":"1","msg":"m","data":[]})", "OKX API error: code=1 msg=m"},
        {200, "OK", R"({"code":"1","msg":"m","data":{"sCode":"3"}})", "OKX API error: code=1 msg=m"},
        {201, "Created", R"({"msg":"none"})", "OKX API error: code= msg=none"},
    };
    for (const auto& c : cases) {
        auto out = tolvek::check_okx_post_answer(c.status, c.reason, json::parse(c.body));
        if (c.error == nullptr) {
            EXPECT_TRUE(out) << c.body;
        } else {
            ASSERT_FALSE(out) << c.body;
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

using OkxSignedGetTest = OkxVenueTest;

TEST_F(OkxSignedGetTest, SendsTheSignedHeadersOverTlsAndGivesTheWholeEnvelope) {
    venue.on("GET", "/api/v5/account/positions",
             Reply::json(R"({"code":"0","msg":"","data":[{"instId":"BTC-USDT-SWAP"}]})"));
    // The call takes no timestamp, so matching kPositionsSign depends on the fixture holding the
    // clock at the instant of kTimestamp.
    auto answer =
        run(tolvek::okx_signed_get(client, kKey, kSecret, kPassphrase, "/api/v5/account/positions", "instType=SWAP"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"][0]["instId"], "BTC-USDT-SWAP");
    EXPECT_EQ((*answer)["code"], "0");

    const auto requests = venue.requests("/api/v5/account/positions");
    // One call must make exactly one request. The assertion also guards the index below.
    ASSERT_EQ(requests.size(), 1u);
    const auto& got = requests[0];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/api/v5/account/positions?instType=SWAP");
    EXPECT_EQ(got.headers.get("OK-ACCESS-KEY"), "test-key");
    EXPECT_EQ(got.headers.get("OK-ACCESS-SIGN"), kPositionsSign);
    EXPECT_EQ(got.headers.get("OK-ACCESS-TIMESTAMP"), kTimestamp);
    EXPECT_EQ(got.headers.get("OK-ACCESS-PASSPHRASE"), "test-pass");
    EXPECT_EQ(okx_test::signed_header_names(got.headers), okx_test::kSignedHeaderOrder);
    EXPECT_TRUE(got.body.empty());
}

TEST_F(OkxSignedGetTest, TheCodeDecidesWhateverTheStatus) {
    // Status 500 with code "0" is a success for a GET, where the POST check would refuse it.
    venue.on("GET", "/api/v5/ok500", Reply::json(R"({"code":"0","data":[]})", 500));
    EXPECT_TRUE(run(tolvek::okx_signed_get(client, kKey, kSecret, kPassphrase, "/api/v5/ok500", "")));
    EXPECT_EQ(venue.requests("/api/v5/ok500").at(0).target, "/api/v5/ok500");

    venue.on("GET", "/api/v5/refused", Reply::json(R"({"code":"1","msg":"m"})"));
    auto refused = run(tolvek::okx_signed_get(client, kKey, kSecret, kPassphrase, "/api/v5/refused", ""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OKX API error: code=1 msg=m");

    // Status 200 does not help a body that is not JSON: decoding fails before there is a code to
    // look at. Just the prefix is compared, since the rest is the parser's own wording.
    venue.on("GET", "/api/v5/html", Reply::text("<html>busy</html>", 200));
    auto html = run(tolvek::okx_signed_get(client, kKey, kSecret, kPassphrase, "/api/v5/html", ""));
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("error decoding response body: ")) << html.error();
}

using OkxSignedPostTest = OkxVenueTest;

TEST_F(OkxSignedPostTest, SendsTheSignedBytesAndChecksStatusThenCode) {
    // The replies are used up in order, one for each call below, so adding, removing or moving a
    // call shifts the reply that the later ones get.
    venue.on_sequence("POST", "/api/v5/account/set-leverage",
                      {Reply::json(R"({"code":"0","msg":"","data":[{"lever":"5"}]})"),
                       Reply::json(R"({"msg":"Parameter error","code":"51000"})", 400),
                       Reply::json(R"({"code":"1","msg":"failed","data":[{"sCode":"51000","sMsg":"lever"}]})"),
                       Reply::text("not json", 400)});
    // The key order differs from kLeverageBody on purpose: the call has to sort the keys before it
    // signs and sends.
    const json body = {{"mgnMode", "cross"}, {"lever", "5"}, {"instId", "BTC-USDT-SWAP"}};
    auto ok = run(tolvek::okx_signed_post(client, kKey, kSecret, kPassphrase, "/api/v5/account/set-leverage", body));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["data"][0]["lever"], "5");
    const auto sent = venue.requests("/api/v5/account/set-leverage").at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, kLeverageBody);
    EXPECT_EQ(sent.headers.get("OK-ACCESS-SIGN"), kLeverageSign);
    EXPECT_EQ(okx_test::signed_header_names(sent.headers), okx_test::kSignedHeaderOrder);

    auto bad_request =
        run(tolvek::okx_signed_post(client, kKey, kSecret, kPassphrase, "/api/v5/account/set-leverage", body));
    ASSERT_FALSE(bad_request);
    EXPECT_EQ(bad_request.error(), R"(OKX API error (400 Bad Request): {"code":"51000","msg":"Parameter error"})");

    auto refused =
        run(tolvek::okx_signed_post(client, kKey, kSecret, kPassphrase, "/api/v5/account/set-leverage", body));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OKX API error: code=1 msg=failed [detail: sCode=51000 sMsg=lever]");

    // The body is decoded before the status is looked at.
    auto undecodable =
        run(tolvek::okx_signed_post(client, kKey, kSecret, kPassphrase, "/api/v5/account/set-leverage", body));
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("error decoding response body: ")) << undecodable.error();
}

TEST_F(OkxSignedPostTest, ABodyThatCannotBeWrittenSendsNothing) {
    // C3 opens a two-byte UTF-8 character whose second byte is absent, so writing the body fails.
    // That happens before signing and sending, hence the venue sees no request at all.
    const json body = {{"instId", std::string("\xc3")}};
    auto out = run(tolvek::okx_signed_post(client, kKey, kSecret, kPassphrase, "/api/v5/trade/order", body));
    ASSERT_FALSE(out);
    EXPECT_TRUE(venue.requests().empty());
}

TEST(OkxSignedGetTransport, ARefusedConnectionIsTheClientsError) {
    // The venue lives just long enough to give its address. Once the block ends nothing listens
    // there, so the connection is refused without relying on a fixed port number.
    std::string url;
    {
        testkit::FakeVenue gone;
        url = gone.http_url();
    }
    // Must stay alive until the call has finished, because the base address is taken from this
    // endpoint entry.
    tolvek::net::endpoints::ScopedOverride base("OKX_REST", url);
    tolvek::net::HttpClient client;
    auto out = tolvek::net::run_local(tolvek::okx_signed_get(client, kKey, kSecret, kPassphrase, "/p", ""));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
    tolvek::net::shutdown_http_transfers();
}

}  // namespace
