#include "bitget/rest.hpp"

#include "bitget_test_support.hpp"
#include "exchange/http_status.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitget_test::bitget_usage;
using bitget_test::BitgetVenueTest;
using bitget_test::kKey;
using bitget_test::kNow;
using bitget_test::kPassphrase;
using bitget_test::kSecret;
using bitget_test::own_headers;
using nlohmann::json;
using testkit::Reply;
using tolvek::net::HttpHeaders;

constexpr const char* kTs = "1700000000000";

TEST(BitgetRequestPath, RemovesEveryCopyOfTheBase) {
    const std::string base = "https://api.bitget.com";
    EXPECT_EQ(tolvek::bitget_request_path(base + "/api/v3/trade/place-order", base), "/api/v3/trade/place-order");
    EXPECT_EQ(tolvek::bitget_request_path("/api/v2/x", base), "/api/v2/x");
    EXPECT_EQ(tolvek::bitget_request_path(base + "/a" + base + "/b", base), "/a/b");
    // An empty base (an unknown endpoint entry) removes nothing instead of looping.
    EXPECT_EQ(tolvek::bitget_request_path(base + "/a", ""), base + "/a");
    tolvek::net::endpoints::ScopedOverride over(tolvek::kBitgetRestEndpoint, "http://127.0.0.1:9/");
    EXPECT_EQ(tolvek::bitget_request_path("http://127.0.0.1:9/api/v2/y"), "/api/v2/y");
}

TEST(BitgetPlainSymbol, JoinsTheFirstTwoPieces) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"BTC_USDT", "BTCUSDT"},
        {"BTCUSDT", "BTCUSDT"},
        {"BTC_USDT_UMCBL", "BTCUSDT"},
        {"", ""},
        {"_X", "X"},
        {"X_", "X"},
    };
    for (const auto& [symbol, plain] : cases) EXPECT_EQ(tolvek::bitget_plain_symbol(symbol), plain) << symbol;
}

TEST(BitgetSignedRequest, GetSignsPathAndQueryAndSendsFiveHeadersInOrder) {
    auto request = tolvek::build_bitget_signed_get("https://h", "https://h/api/v2/mix/account/accounts",
                                                   "productType=USDT-FUTURES", kKey, kSecret, kPassphrase, kTs);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, tolvek::net::HttpMethod::Get);
    EXPECT_EQ(request->url, "https://h/api/v2/mix/account/accounts?productType=USDT-FUTURES");
    EXPECT_FALSE(request->body.has_value());
    // Base64 HMAC-SHA256 of "1700000000000GET/api/v2/mix/account/accounts?productType=USDT-FUTURES".
    const std::vector<HttpHeaders::Item> expected = {
        {"ACCESS-KEY", "test-key"},
        {"ACCESS-SIGN", "YiJ3Wso7FSx6X2nhdXmBPzAycHS4+IqTSxNQNXfTG8E="},
        {"ACCESS-TIMESTAMP", "1700000000000"},
        {"ACCESS-PASSPHRASE", "test-pass"},
        {"Content-Type", "application/json"},
    };
    EXPECT_EQ(request->headers.items(), expected);
    EXPECT_EQ(tolvek::bitget_get_prehash(kTs, "/p?q=1"), "1700000000000GET/p?q=1");
}

TEST(BitgetSignedRequest, EmptyQueryAddsNoQuestionMarkAnywhere) {
    auto request = tolvek::build_bitget_signed_get("https://h", "https://h/api/v2/spot/account/assets", "", kKey,
                                                   kSecret, kPassphrase, kTs);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "https://h/api/v2/spot/account/assets");
    // Of "1700000000000GET/api/v2/spot/account/assets".
    EXPECT_EQ(request->headers.get("ACCESS-SIGN"), "NWgiyXfUwDZ1wyMDarowE42SSc2pILk98Lup40soRJY=");
}

TEST(BitgetSignedRequest, QueryPiecesSplitAtTheFirstEqualsAndBarePiecesAreSignedButNotSent) {
    EXPECT_EQ(tolvek::bitget_query_pairs("a=b=c&flag&k=v&e="),
              (std::vector<std::pair<std::string, std::string>>{{"a", "b=c"}, {"k", "v"}, {"e", ""}}));
    auto request = tolvek::build_bitget_signed_get("https://h", "https://h/api/v2/x", "a=b=c&flag&k=v", kKey, kSecret,
                                                   kPassphrase, kTs);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "https://h/api/v2/x?a=b%3Dc&k=v");
    // Of "1700000000000GET/api/v2/x?a=b=c&flag&k=v": the query as the caller wrote it.
    EXPECT_EQ(request->headers.get("ACCESS-SIGN"), "+nmhn6yiuqLIynqDKE5qxTYUtj0OxWjc1yW3Udn9az8=");
    // Nothing but bare pieces: no query at all.
    auto bare =
        tolvek::build_bitget_signed_get("https://h", "https://h/api/v2/x", "flag", kKey, kSecret, kPassphrase, kTs);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url, "https://h/api/v2/x");
}

TEST(BitgetSignedRequest, PostSignsTheBodyItCarries) {
    const std::string body = R"({"category":"USDT-FUTURES","leverage":"10","symbol":"BTCUSDT"})";
    auto request = tolvek::build_bitget_signed_post("https://h", "https://h/api/v3/account/set-leverage", body, kKey,
                                                    kSecret, kPassphrase, kTs);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, tolvek::net::HttpMethod::Post);
    EXPECT_EQ(request->url, "https://h/api/v3/account/set-leverage");
    EXPECT_EQ(request->body, body);
    ASSERT_EQ(request->headers.size(), 5u);
    EXPECT_EQ(request->headers.get("ACCESS-SIGN"), "izwdAb6AYxLHMeyFLs07VHlt79u0RPQX/lcQ5ypP/mo=");
    EXPECT_EQ(tolvek::bitget_post_prehash(kTs, "/p", "{}"), "1700000000000POST/p{}");
}

struct CodeCase {
    const char* answer;
    const char* error;  // nullptr: the answer comes back
};

TEST(BitgetAnswerCode, OnlyTheTextFiveZerosPasses) {
    const std::vector<CodeCase> cases = {
        {R"({"code":"00000","msg":"success","data":[1]})", nullptr},
        {R"({"code":"40009","msg":"sign signature error"})", "Bitget API error: code=40009 msg=sign signature error"},
        {R"({"code":0,"msg":"number"})", "Bitget API error: code= msg=number"},
        {R"({"msg":"none"})", "Bitget API error: code= msg=none"},
        {R"({"code":"0","msg":5})", "Bitget API error: code=0 msg="},
        {R"(["00000"])", "Bitget API error: code= msg="},
    };
    for (const auto& c : cases) {
        auto out = tolvek::check_bitget_code(json::parse(c.answer));
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << c.answer;
            EXPECT_EQ(*out, json::parse(c.answer));
        } else {
            ASSERT_FALSE(out) << c.answer;
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

TEST(HttpStatusText, StandardPhraseOrTheUnknownMark) {
    EXPECT_EQ(tolvek::http_status_text(400), "400 Bad Request");
    EXPECT_EQ(tolvek::http_status_text(429), "429 Too Many Requests");
    EXPECT_EQ(tolvek::http_status_text(502), "502 Bad Gateway");
    EXPECT_EQ(tolvek::http_status_text(599), "599 <unknown status code>");
    EXPECT_EQ(tolvek::http_status_error(429, "/x (symbol=A)", std::string(1005, 'y')),
              "HTTP 429 from /x (symbol=A): body_snippet=" + std::string(1000, 'y'));
}

class BitgetSignedCalls : public BitgetVenueTest {};

TEST_F(BitgetSignedCalls, GetSendsExactlyTheSignedHeadersAndRecordsTheRemainingLimit) {
    Reply reply = Reply::json(bitget_test::envelope(json::array({json{{"marginCoin", "USDT"}}})));
    reply.headers.add("x-mbx-used-remain-limit", "7");
    venue.on("GET", "/api/v2/mix/account/accounts", reply);
    auto answer = run(tolvek::bitget_signed_get(client, url("/api/v2/mix/account/accounts"), "productType=USDT-FUTURES",
                                                kKey, kSecret, kPassphrase));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"][0]["marginCoin"], "USDT");  // the whole envelope comes back

    ASSERT_EQ(venue.requests().size(), 1u);
    const auto request = venue.requests()[0];
    EXPECT_EQ(request.query, "productType=USDT-FUTURES");
    const std::vector<HttpHeaders::Item> expected = {
        {"ACCESS-KEY", "test-key"},
        {"ACCESS-SIGN", "YiJ3Wso7FSx6X2nhdXmBPzAycHS4+IqTSxNQNXfTG8E="},
        {"ACCESS-TIMESTAMP", "1700000000000"},
        {"ACCESS-PASSPHRASE", "test-pass"},
        {"Content-Type", "application/json"},
    };
    EXPECT_EQ(own_headers(request.headers), expected);
    EXPECT_EQ(bitget_usage("/api/v2/mix/account/accounts"),
              (tolvek::RateLimitUsage{"/api/v2/mix/account/accounts", 20, 7, 0, static_cast<std::uint64_t>(kNow)}));
}

TEST_F(BitgetSignedCalls, ARefusalFailsTheGetByItsCodeAndThePostByItsStatus) {
    const std::string refusal = R"({"code":"40009","msg":"sign"})";
    venue.on("GET", "/api/v2/refused", Reply::json(refusal, 400));
    venue.on("POST", "/api/v2/refused", Reply::json(refusal, 400));
    auto get = run(tolvek::bitget_signed_get(client, url("/api/v2/refused"), "", kKey, kSecret, kPassphrase));
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error(), "Bitget API error: code=40009 msg=sign");
    auto post = run(tolvek::bitget_signed_post(client, url("/api/v2/refused"), kKey, kSecret, kPassphrase,
                                               json{{"symbol", "BTCUSDT"}}));
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error(), R"(Bitget API error (400 Bad Request): {"code":"40009","msg":"sign"})");

    // A 200 with a refusing code fails the POST with the code text; the code stays findable.
    venue.on("POST", "/api/v3/trade/place-order", Reply::json(R"({"code":"25223","msg":"leverage too high"})"));
    auto coded = run(tolvek::bitget_signed_post(client, url("/api/v3/trade/place-order"), kKey, kSecret, kPassphrase,
                                                json{{"symbol", "BTCUSDT"}}));
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error(), "Bitget API error: code=25223 msg=leverage too high");
}

TEST_F(BitgetSignedCalls, PostSendsTheCompactBodyItSignedAndPassesASuccess) {
    venue.on("POST", "/api/v3/account/set-leverage", Reply::json(R"({"code":"00000","msg":"success","data":{}})"));
    json body = json::object();
    body["symbol"] = "BTCUSDT";
    body["leverage"] = "10";
    body["category"] = "USDT-FUTURES";
    auto answer =
        run(tolvek::bitget_signed_post(client, url("/api/v3/account/set-leverage"), kKey, kSecret, kPassphrase, body));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(venue.requests().size(), 1u);
    const auto request = venue.requests()[0];
    EXPECT_EQ(request.body, R"({"category":"USDT-FUTURES","leverage":"10","symbol":"BTCUSDT"})");
    EXPECT_EQ(request.headers.get("ACCESS-SIGN"), "izwdAb6AYxLHMeyFLs07VHlt79u0RPQX/lcQ5ypP/mo=");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
}

TEST_F(BitgetSignedCalls, AnHtmlErrorPageGivesTheDecodingErrorAndIsStillRecorded) {
    Reply page = Reply::text("<html><body>502 Bad Gateway</body></html>", 500);
    page.headers.add("x-mbx-used-remain-limit", "3");
    venue.on("GET", "/api/v2/html-get", page);
    venue.on("POST", "/api/v2/html-post", page);
    auto get = run(tolvek::bitget_signed_get(client, url("/api/v2/html-get"), "a=1", kKey, kSecret, kPassphrase));
    ASSERT_FALSE(get);
    EXPECT_TRUE(get.error().starts_with("error decoding response body: ")) << get.error();
    auto post =
        run(tolvek::bitget_signed_post(client, url("/api/v2/html-post"), kKey, kSecret, kPassphrase, json::object()));
    ASSERT_FALSE(post);
    // The body is read before the status, so the status text does not appear.
    EXPECT_TRUE(post.error().starts_with("error decoding response body: ")) << post.error();
    EXPECT_EQ(bitget_usage("/api/v2/html-get").value_or(tolvek::RateLimitUsage{}).remaining, 3u);
    EXPECT_EQ(bitget_usage("/api/v2/html-post").value_or(tolvek::RateLimitUsage{}).remaining, 3u);
}

TEST_F(BitgetSignedCalls, NoAnswerRecordsNothingAndAnUnwritableBodyIsNeverSent) {
    tolvek::net::endpoints::ScopedOverride dead(tolvek::kBitgetRestEndpoint, "http://127.0.0.1:1");
    auto lost =
        run(tolvek::bitget_signed_get(client, "http://127.0.0.1:1/api/v2/lost", "", kKey, kSecret, kPassphrase));
    ASSERT_FALSE(lost);
    EXPECT_FALSE(lost.error().empty());
    EXPECT_FALSE(bitget_usage("/api/v2/lost"));

    auto unwritable = run(tolvek::bitget_signed_post(client, url("/api/v2/never"), kKey, kSecret, kPassphrase,
                                                     json{{"symbol", std::string("\xff")}}));
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().find("UTF-8"), std::string::npos) << unwritable.error();
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(BitgetSignedCalls, TheClassifiedGetTellsARefusalFromALostOrUnreadableAnswer) {
    venue.on("GET", "/api/v3/refused", Reply::json(R"({"code":"40404","msg":"no"})"));
    venue.on("GET", "/api/v3/html", Reply::text("<html/>", 502));
    using tolvek::BitgetFailure;
    auto refused =
        run(tolvek::bitget_signed_get_classified(client, url("/api/v3/refused"), "", kKey, kSecret, kPassphrase));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BitgetFailure::Code);
    auto html = run(tolvek::bitget_signed_get_classified(client, url("/api/v3/html"), "", kKey, kSecret, kPassphrase));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind, BitgetFailure::Decode);
    auto lost = run(
        tolvek::bitget_signed_get_classified(client, "http://127.0.0.1:1/api/v3/x", "", kKey, kSecret, kPassphrase));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, BitgetFailure::Transport);
}

}  // namespace
