/*
 * Checks how BitoPro REST calls are signed, sent and judged, first on the request builders alone
 * and then over a fake venue. A JSON object becomes compact text with sorted members, that text
 * becomes Base64, and the Base64 is signed with HMAC-SHA384; the key, the payload and the
 * signature travel as three headers. A GET signs an identity and a nonce, while a POST signs the
 * very text it sends as its body. The answer is judged by its body and not by the HTTP status. The
 * fixed signatures depend on every byte of the signed text, so calls that read the clock match
 * them only while it stands at kNow.
 */
#include "bitopro/rest.hpp"

#include "base/helpers.hpp"
#include "bitopro/order.hpp"
#include "bitopro_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bitopro_test::bitopro_headers;
using bitopro_test::BitoproVenueTest;
using bitopro_test::kGetPayload;
using bitopro_test::kGetSignature;
using bitopro_test::kKey;
using bitopro_test::kNow;
using bitopro_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::net::HttpHeaders;

// The order body of a sell of 0.5 and its signature (openssl, as for the GET payload).
constexpr const char* kSellBody = R"({"action":"SELL","amount":"0.5","timestamp":1700000000000,"type":"MARKET"})";
constexpr const char* kSellSignature =
    "a7c8903f3cec2f47ab1f6394d098f0796c9d165e4ae87148c4c1b65da02a4fdc0d8ca3e5e44a28edad0c0faf949312da";
// The GET payload signed with an empty secret, which is a valid HMAC key.
constexpr const char* kEmptyKeySignature =
    "79231b84f55896e4b6e9c7428b62ad04a22d7c01a6725595e7acd06b61a4ea6160863ba2eacee07384798d80388aab70";

TEST(BitoproSign, NoncePayloadIsCompactSortedAndSignedOverItsBase64) {
    const json payload = tolvek::bitopro_nonce_payload("", 1'700'000'000'000);
    EXPECT_EQ(tolvek::bitopro_payload_text(payload), R"({"identity":"","nonce":1700000000000})");
    auto signed_payload = tolvek::bitopro_sign_payload(payload, kSecret);
    ASSERT_TRUE(signed_payload) << signed_payload.error();
    EXPECT_EQ(signed_payload->payload, kGetPayload);
    EXPECT_EQ(signed_payload->signature, kGetSignature);
    EXPECT_EQ(tolvek::base64_decode(signed_payload->payload), R"({"identity":"","nonce":1700000000000})");

    // The signature covers the Base64 text, not the JSON.
    EXPECT_EQ(signed_payload->signature, *tolvek::hmac_sha384_hex(kSecret, kGetPayload));
    EXPECT_NE(signed_payload->signature, *tolvek::hmac_sha384_hex(kSecret, R"({"identity":"","nonce":1700000000000})"));

    EXPECT_EQ(tolvek::bitopro_sign_payload(payload, "")->signature, kEmptyKeySignature);
}

TEST(BitoproSign, MembersAddedInAnyOrderAreWrittenInByteOrder) {
    // The default nlohmann object keeps its members sorted by key, so adding them in reverse
    // changes nothing. An object type that keeps insertion order would give another text and with
    // it another signature.
    json body = json::object();
    body["type"] = "MARKET";
    body["timestamp"] = 1'700'000'000'000;
    body["amount"] = "0.5";
    body["action"] = "SELL";
    EXPECT_EQ(tolvek::bitopro_payload_text(body), kSellBody);
    EXPECT_EQ(tolvek::bitopro_sign_payload(body, kSecret)->signature, kSellSignature);
    EXPECT_EQ(tolvek::bitopro_payload_text(tolvek::bitopro_nonce_payload("trader@example.com", 7)),
              R"({"identity":"trader@example.com","nonce":7})");
}

TEST(BitoproSignedRequest, GetCarriesExactlyTheThreeHeadersAndNoBody) {
    auto get = tolvek::build_bitopro_signed_get("https://h/v3", "/accounts/balance", kKey, kSecret, 1'700'000'000'000);
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->method, tolvek::net::HttpMethod::Get);
    EXPECT_EQ(get->url, "https://h/v3/accounts/balance");
    // The payload travels only in its header, so the request has no body and, as the full list
    // below shows, no Content-Type either.
    EXPECT_FALSE(get->body.has_value());
    const std::vector<HttpHeaders::Item> expected = {
        {"X-BITOPRO-APIKEY", kKey},
        {"X-BITOPRO-PAYLOAD", kGetPayload},
        {"X-BITOPRO-SIGNATURE", kGetSignature},
    };
    EXPECT_EQ(get->headers.items(), expected);
}

TEST(BitoproSignedRequest, PostSendsTheTextItEncodedIntoThePayload) {
    // The constant is already compact and in byte order, so parsing it and writing it out again
    // gives the same bytes.
    const json body = json::parse(kSellBody);
    auto post = tolvek::build_bitopro_signed_post("https://h/v3", "/orders/btc_twd", body, kKey, kSecret);
    ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->method, tolvek::net::HttpMethod::Post);
    EXPECT_EQ(post->url, "https://h/v3/orders/btc_twd");
    ASSERT_TRUE(post->body.has_value());
    // Body and payload header must come from one and the same text. If the object were written
    // twice in different forms, the signature would cover something other than what is sent.
    EXPECT_EQ(*post->body, kSellBody);
    const std::vector<HttpHeaders::Item> expected = {
        {"X-BITOPRO-APIKEY", kKey},
        {"X-BITOPRO-PAYLOAD", tolvek::base64_encode(kSellBody)},
        {"X-BITOPRO-SIGNATURE", kSellSignature},
        {"Content-Type", "application/json"},
    };
    EXPECT_EQ(post->headers.items(), expected);
}

TEST(BitoproSignedRequest, TheOrderTextIsTheObjectsTextAndSignsToTheSameRequest) {
    // The first argument chooses the side: false gives SELL and true gives BUY. The amount is
    // written as a string and the timestamp as a number.
    EXPECT_EQ(tolvek::bitopro_order_body_text(false, 0.5, 1'700'000'000'000), kSellBody);
    // The timestamp is the largest unsigned 64-bit value. It comes out in full, which a detour
    // through a signed integer or a double would not allow.
    EXPECT_EQ(tolvek::bitopro_order_body_text(true, 0.012, 18'446'744'073'709'551'615u),
              R"({"action":"BUY","amount":"0.012","timestamp":18446744073709551615,"type":"MARKET"})");
    // Small amounts are written out in plain decimals: 1e-7 becomes 0.0000001 and not a text with
    // an exponent.
    EXPECT_EQ(tolvek::bitopro_order_body_text(true, 1e-7, 0), R"({"action":"BUY","amount":"0.0000001","timestamp":0,"type":"MARKET"})");

    auto from_text =
        tolvek::build_bitopro_signed_post_text("https://h/v3", "/orders/btc_twd", kSellBody, kKey, kSecret);
    auto from_object =
        tolvek::build_bitopro_signed_post("https://h/v3", "/orders/btc_twd", json::parse(kSellBody), kKey, kSecret);
    ASSERT_TRUE(from_text && from_object);
    EXPECT_EQ(from_text->url, "https://h/v3/orders/btc_twd");
    EXPECT_EQ(from_text->body, std::optional<std::string>(kSellBody));
    // The text form and the object form must stay interchangeable, so all four headers are
    // compared, the signature included.
    EXPECT_EQ(from_text->headers.items(), from_object->headers.items());
    EXPECT_EQ(from_text->headers.get("X-BITOPRO-SIGNATURE"), std::optional<std::string_view>(kSellSignature));
    auto refused = tolvek::build_bitopro_signed_post_text("https://h/v3", "/orders/x", "{}", "a\nb", kSecret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "BitoPro API key cannot be sent as a header value");
}

TEST(BitoproSignedRequest, AKeyThatWouldBreakTheHeaderLineIsRefusedWithoutQuotingIt) {
    // The second key needs its length of 7 spelled out, since a plain C string would end at the
    // zero byte and leave just "abc", an acceptable key. The third ends in DEL, a control
    // character that lies above the printable range and not below it.
    for (const std::string& key : std::vector<std::string>{"abc\r\nX-Evil: 1", std::string("abc\0def", 7), "abc\x7f"}) {
        auto get = tolvek::build_bitopro_signed_get("https://h/v3", "/accounts/balance", key, kSecret, 1);
        ASSERT_FALSE(get);
        EXPECT_EQ(get.error(), "BitoPro API key cannot be sent as a header value");
        auto post = tolvek::build_bitopro_signed_post("https://h/v3", "/orders/x", json::object(), key, kSecret);
        ASSERT_FALSE(post);
        EXPECT_EQ(post.error(), "BitoPro API key cannot be sent as a header value");
    }
    // Tabs and ordinary printable text are fine, and so is an empty key (the venue refuses it).
    EXPECT_TRUE(tolvek::build_bitopro_signed_get("https://h/v3", "/a", "a\tb c", kSecret, 1));
    EXPECT_TRUE(tolvek::build_bitopro_signed_get("https://h/v3", "/a", "", "", 1));
}

struct ReplyCase {
    const char* body;
    const char* error;  // nullptr: success with the whole body
};

TEST(BitoproReply, OnlyATextErrorMemberIsAnError) {
    // Only a string under "error" counts, and an empty one counts too, which leaves a message that
    // ends after the colon. Null, a number or an object there is not an error, and an array has no
    // members at all, even if it contains the word.
    const std::vector<ReplyCase> cases = {
        {R"({"error":"x"})", "BitoPro API error: x"},
        {R"({"error":"Invalid API key","code":401})", "BitoPro API error: Invalid API key"},
        {R"({"error":""})", "BitoPro API error: "},
        {R"({"error":null,"data":[]})", nullptr},
        {R"({"error":5})", nullptr},
        {R"({"error":{"text":"x"}})", nullptr},
        {R"({"data":[]})", nullptr},
        {R"(["error","x"])", nullptr},
    };
    for (const auto& c : cases) {
        auto out = tolvek::bitopro_checked_reply(c.body);
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << c.body << ": " << out.error();
            // Success returns the body as it came, including an "error" member that did not count.
            EXPECT_EQ(*out, json::parse(c.body));
        } else {
            ASSERT_FALSE(out) << c.body;
            EXPECT_EQ(out.error(), c.error);
        }
    }
    auto html = tolvek::bitopro_checked_reply("<html>502 Bad Gateway</html>");
    ASSERT_FALSE(html);
    // Only the beginning is compared, because the rest is detail about the failed parse.
    EXPECT_TRUE(html.error().starts_with("error decoding response body: ")) << html.error();
}

using BitoproSignedCallTest = BitoproVenueTest;

TEST_F(BitoproSignedCallTest, GetSendsTheThreeHeadersWithTheClockAsNonce) {
    venue.on("GET", "/v3/accounts/balance", Reply::json(R"({"data":[]})"));
    auto answer = run(tolvek::bitopro_signed_get(client, "/accounts/balance", kKey, kSecret));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"({"data":[]})"));

    const auto requests = venue.requests("/v3/accounts/balance");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v3/accounts/balance");
    EXPECT_TRUE(requests[0].body.empty());
    const std::vector<HttpHeaders::Item> expected = {
        {"X-BITOPRO-APIKEY", kKey},
        {"X-BITOPRO-PAYLOAD", kGetPayload},
        {"X-BITOPRO-SIGNATURE", kGetSignature},
    };
    EXPECT_EQ(bitopro_headers(requests[0].headers), expected);
    // The secret goes into the HMAC and nowhere else, so it must not turn up in any header value.
    for (const auto& [name, value] : requests[0].headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;

    // Two requests in the same millisecond carry the same nonce: nothing is counted up.
    ASSERT_TRUE(run(tolvek::bitopro_signed_get(client, "/accounts/balance", kKey, kSecret)));
    const auto again = venue.requests("/v3/accounts/balance");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].headers.get("X-BITOPRO-PAYLOAD"), kGetPayload);
}

TEST_F(BitoproSignedCallTest, TheBodyDecidesWhateverTheStatus) {
    struct Case {
        const char* path;
        Reply reply;
        const char* error_prefix;  // nullptr: success
    };
    // The status and the body disagree on purpose: a 500 with a good body succeeds, and a
    // 200-style reply with an error text fails. The 502 fails because its HTML does not parse, not
    // because of its number.
    const std::vector<Case> cases = {
        {"/v3/r/text-error", Reply::json(R"({"error":"x"})"), "BitoPro API error: x"},
        {"/v3/r/null-error", Reply::json(R"({"error":null,"data":1})"), nullptr},
        {"/v3/r/status-500", Reply::json(R"({"data":[]})", 500), nullptr},
        {"/v3/r/refused-401", Reply::json(R"({"error":"Unauthorized"})", 401), "BitoPro API error: Unauthorized"},
        {"/v3/r/html", Reply::text("<html>oops</html>", 502), "error decoding response body: "},
    };
    for (const auto& c : cases) {
        venue.on("GET", c.path, c.reply);
        // The base address already ends in /v3, so those three characters are cut off:
        // "/v3/r/html" is requested as "/r/html".
        auto out = run(tolvek::bitopro_signed_get(client, std::string(c.path).substr(3), kKey, kSecret));
        if (c.error_prefix == nullptr) {
            EXPECT_TRUE(out) << c.path << ": " << out.error();
        } else {
            ASSERT_FALSE(out) << c.path;
            EXPECT_TRUE(out.error().starts_with(c.error_prefix)) << c.path << ": " << out.error();
        }
    }
}

TEST_F(BitoproSignedCallTest, PostSendsTheSignedBodyAndChecksTheReplyAlike) {
    // The reply carries "error" as null, which must pass as a success so that the order id reaches
    // the caller.
    venue.on("POST", "/v3/orders/btc_twd", Reply::json(R"({"orderId":"123","error":null})"));
    auto answer = run(tolvek::bitopro_signed_post(client, "/orders/btc_twd", json::parse(kSellBody), kKey, kSecret));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["orderId"], "123");
    const auto requests = venue.requests("/v3/orders/btc_twd");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The body on the wire is compared byte for byte, since the payload header checked next
    // encodes this same text.
    EXPECT_EQ(requests[0].body, kSellBody);
    EXPECT_EQ(requests[0].headers.get("X-BITOPRO-PAYLOAD"), tolvek::base64_encode(kSellBody));
    EXPECT_EQ(requests[0].headers.get("X-BITOPRO-SIGNATURE"), kSellSignature);
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");

    venue.on("POST", "/v3/orders/eth_twd", Reply::json(R"({"error":"Balance for eth not enough"})", 400));
    auto refused = run(tolvek::bitopro_signed_post(client, "/orders/eth_twd", json::parse(kSellBody), kKey, kSecret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "BitoPro API error: Balance for eth not enough");
}

TEST_F(BitoproSignedCallTest, AClockBeforeTheEpochSendsNothingAndEmptyKeysAreStillSent) {
    clock.set(-1);
    auto early = run(tolvek::bitopro_signed_get(client, "/accounts/balance", kKey, kSecret));
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().starts_with("system clock reads -1 ms")) << early.error();
    // A time before the epoch gives no usable nonce, so the call fails before anything reaches the
    // venue.
    EXPECT_TRUE(venue.requests().empty());

    // The clock goes back to kNow because the signature expected for the empty secret was computed
    // for that nonce.
    clock.set(kNow);
    venue.on("GET", "/v3/accounts/balance", Reply::json(R"({"error":"Invalid API key"})", 401));
    // Empty keys are not refused locally: the request goes out, and the error the caller gets is
    // the venue's own answer.
    auto empty = run(tolvek::bitopro_signed_get(client, "/accounts/balance", "", ""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "BitoPro API error: Invalid API key");
    const auto requests = venue.requests("/v3/accounts/balance");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("X-BITOPRO-SIGNATURE"), kEmptyKeySignature);

    // Nothing is expected to listen on this port, so the call fails in the transport without any
    // reply. The exact text is left open; it only has to exist and must not contain the secret.
    tolvek::net::endpoints::ScopedOverride closed("BITOPRO_REST", "http://127.0.0.1:1/v3");
    auto out = run(tolvek::bitopro_signed_get(client, "/accounts/balance", kKey, kSecret));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
    EXPECT_EQ(out.error().find(kSecret), std::string::npos);
}

}  // namespace
