/*
 * Checks signed Bybit requests from the text that gets signed up to a full round trip. The first
 * tests call the steps on their own: signing, building a GET or POST, judging the answer document
 * and reading the limit headers. The later ones send through a client to a fake venue, where these
 * steps run in sequence under a pinned clock. Limit records live in one store shared by the tests
 * and are looked up by endpoint, so the tests use endpoint names that do not collide.
 */
#include "bybit/rest.hpp"

#include "bybit_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bybit_test::bybit_usage;
using bybit_test::BybitVenueTest;
using bybit_test::kKey;
using bybit_test::kNow;
using bybit_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::net::HttpHeaders;

TEST(BybitSign, IsLowerHexHmacSha256OfThePrehash) {
    // RFC 4231, test case 2.
    auto sig = tolvek::bybit_sign("Jefe", "what do ya want for nothing?");
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(*sig, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The signed text is timestamp, key, receive window and payload without separators:
    // 1700000000000, k, 5000, a=1.
    EXPECT_EQ(tolvek::bybit_prehash("1700000000000", "k", "a=1"), "1700000000000k5000a=1");
}

TEST(BybitSignedRequest, GetCarriesTheFiveHeadersInOrderAndTheQueryVerbatim) {
    auto with_query = tolvek::build_bybit_signed_get("https://h", "/v5/position/list",
                                                     "category=linear&settleCoin=USDT", kKey, kSecret, "1700000000000");
    ASSERT_TRUE(with_query) << with_query.error();
    EXPECT_EQ(with_query->url, "https://h/v5/position/list?category=linear&settleCoin=USDT");
    EXPECT_FALSE(with_query->body.has_value());
    // Compared as a list, so the order is part of the check. The signature covers
    // 1700000000000test-key5000 followed by the query exactly as it stands in the URL; sorting or
    // re-encoding the query on one side alone would break it.
    const std::vector<HttpHeaders::Item> expected = {
        {"X-BAPI-API-KEY", "test-key"},
        {"X-BAPI-SIGN", "337e7e81a0620156b443510e1fef4b05a6d7f7a8a05a2495ed81047fe63cd07f"},
        {"X-BAPI-SIGN-TYPE", "2"},
        {"X-BAPI-TIMESTAMP", "1700000000000"},
        {"X-BAPI-RECV-WINDOW", "5000"},
    };
    EXPECT_EQ(with_query->headers.items(), expected);

    // An empty query adds no "?", and the pre-hash ends with the receive window.
    auto bare = tolvek::build_bybit_signed_get("https://h", "/v5/x", "", kKey, kSecret, "1700000000000");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url, "https://h/v5/x");
    EXPECT_EQ(bare->headers.get("X-BAPI-SIGN"), "d8d5e71d8f986368aa5c13405f059ab6adb4f41df59d2f11bb056226b63457d6");
}

TEST(BybitSignedRequest, PostSignsTheBodyItSendsAndAddsContentTypeLast) {
    const std::string body = R"({"buyLeverage":"3","category":"linear","sellLeverage":"3","symbol":"BTCUSDT"})";
    auto post =
        tolvek::build_bybit_signed_post("https://h", "/v5/position/set-leverage", body, kKey, kSecret, "1700000000000");
    ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->method, tolvek::net::HttpMethod::Post);
    EXPECT_EQ(post->url, "https://h/v5/position/set-leverage");
    // The caller's text goes out unchanged. It was signed as it is, so writing the JSON anew after
    // signing could alter the bytes and spoil the signature.
    EXPECT_EQ(post->body, body);
    ASSERT_EQ(post->headers.size(), 6u);
    // Position 1 holds the signature, as in the GET; here it covers the body in place of the
    // query.
    EXPECT_EQ(post->headers.items()[1].second, "c28fe16dea411fbaf45343b0b248a61f67e04b8e73731022b1b4eb19cb21e2b6");
    EXPECT_EQ(post->headers.items()[5], (HttpHeaders::Item{"Content-Type", "application/json"}));
}

struct AnswerCase {
    const char* body;
    const char* error;  // nullptr: the document comes back
};

TEST(BybitAnswerCheck, RetCodeZeroPassesAndAnythingElseNamesCodeAndMessage) {
    // The code must be a JSON integer that fits in 64 signed bits; otherwise it is reported as -1.
    // The text "0" and the number 0.0 therefore fail although they look like success, and
    // 9223372036854775808 is one more than the largest such integer. A message that is no text is
    // reported as empty.
    const std::vector<AnswerCase> cases = {
        {R"({"retCode":0,"retMsg":"OK","result":{"a":1}})", nullptr},
        {R"({"retCode":10002,"retMsg":"invalid request"})", "Bybit API error: retCode=10002 retMsg=invalid request"},
        {R"({"retMsg":"no code"})", "Bybit API error: retCode=-1 retMsg=no code"},
        {R"({"retCode":"0","retMsg":"text"})", "Bybit API error: retCode=-1 retMsg=text"},
        {R"({"retCode":0.0,"retMsg":"fraction"})", "Bybit API error: retCode=-1 retMsg=fraction"},
        {R"({"retCode":9223372036854775808,"retMsg":"big"})", "Bybit API error: retCode=-1 retMsg=big"},
        {R"({"retCode":-3,"retMsg":5})", "Bybit API error: retCode=-3 retMsg="},
        {R"([0])", "Bybit API error: retCode=-1 retMsg="},
    };
    for (const auto& c : cases) {
        auto out = tolvek::check_bybit_answer(json::parse(c.body));
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << c.body;
            // The caller gets the whole document back, retCode included, not just the result.
            EXPECT_EQ(*out, json::parse(c.body));
        } else {
            ASSERT_FALSE(out) << c.body;
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

struct LimitCase {
    const char* endpoint;
    HttpHeaders headers;
    // With nullopt the headers must leave no record for this endpoint.
    std::optional<tolvek::RateLimitUsage> expected;
};

TEST(BybitRateLimit, BothLimitHeadersAreNeededAndTheResetDefaultsToNow) {
    testkit::TestClock clock(kNow);
    const auto now = static_cast<std::uint64_t>(kNow);
    // The two counts are read strictly as unsigned decimals: a leading plus is accepted, so +10
    // gives 10, while a minus, a blank, a fraction or a limit of 4294967296, one past what 32 bits
    // hold, leaves no record. A bad reset time is milder: -1 is replaced by the clock reading and
    // the record is kept. The second row also shows that header names match in lower case.
    const std::vector<LimitCase> cases = {
        {"/rl/no-reset",
         {{"X-Bapi-Limit", "600"}, {"X-Bapi-Limit-Status", "599"}},
         tolvek::RateLimitUsage{"/rl/no-reset", 600, 599, now, now}},
        {"/rl/reset",
         {{"x-bapi-limit", "+10"}, {"x-bapi-limit-status", "7"}, {"X-Bapi-Limit-Reset-Timestamp", "1700000001000"}},
         tolvek::RateLimitUsage{"/rl/reset", 10, 7, 1700000001000, now}},
        {"/rl/bad-reset",
         {{"X-Bapi-Limit", "10"}, {"X-Bapi-Limit-Status", "7"}, {"X-Bapi-Limit-Reset-Timestamp", "-1"}},
         tolvek::RateLimitUsage{"/rl/bad-reset", 10, 7, now, now}},
        {"/rl/no-status", {{"X-Bapi-Limit", "600"}}, std::nullopt},
        {"/rl/minus", {{"X-Bapi-Limit", "600"}, {"X-Bapi-Limit-Status", "-1"}}, std::nullopt},
        {"/rl/blank", {{"X-Bapi-Limit", " 600"}, {"X-Bapi-Limit-Status", "1"}}, std::nullopt},
        {"/rl/fraction", {{"X-Bapi-Limit", "600"}, {"X-Bapi-Limit-Status", "1.5"}}, std::nullopt},
        {"/rl/overflow", {{"X-Bapi-Limit", "4294967296"}, {"X-Bapi-Limit-Status", "1"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        tolvek::record_bybit_rate_limit(c.endpoint, c.headers);
        EXPECT_EQ(bybit_usage(c.endpoint), c.expected) << c.endpoint;
    }
}

TEST(BybitRateLimit, ARecordKeepsItsPlaceAndOnlyCompleteAnswersReplaceIt) {
    testkit::TestClock clock(kNow);
    tolvek::record_bybit_rate_limit("/rl/first", {{"X-Bapi-Limit", "50"}, {"X-Bapi-Limit-Status", "49"}});
    tolvek::record_bybit_rate_limit("/rl/second", {{"X-Bapi-Limit", "50"}, {"X-Bapi-Limit-Status", "48"}});
    clock.advance(1000);
    // Replaces the record in place: the order stays first, second, and the remaining count goes
    // from 49 to 40 with a time 1000 ms later.
    tolvek::record_bybit_rate_limit("/rl/first", {{"X-Bapi-Limit", "50"}, {"X-Bapi-Limit-Status", "40"}});
    // An answer without the status leaves the record alone.
    tolvek::record_bybit_rate_limit("/rl/first", {{"X-Bapi-Limit", "50"}});

    std::vector<std::string> order;
    // The store may also hold what other tests of this program recorded, so the snapshot is
    // narrowed to the two endpoints of this test.
    for (const auto& usage : tolvek::rate_limit_snapshot(tolvek::bybit_rate_limits()))
        if (usage.endpoint.starts_with("/rl/first") || usage.endpoint.starts_with("/rl/second"))
            order.push_back(usage.endpoint);
    EXPECT_EQ(order, (std::vector<std::string>{"/rl/first", "/rl/second"}));
    const auto first = bybit_usage("/rl/first");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->remaining, 40u);
    EXPECT_EQ(first->updated_at_ms, static_cast<std::uint64_t>(kNow + 1000));
}

using BybitSignedGetTest = BybitVenueTest;

TEST_F(BybitSignedGetTest, SendsSignedHeadersAndRecordsTheLimitsOfTheAnswer) {
    Reply reply = Reply::json(R"({"retCode":0,"retMsg":"OK","result":{"list":[{"symbol":"BTCUSDT"}]}})");
    reply.headers = {{"X-Bapi-Limit", "600"}, {"X-Bapi-Limit-Status", "599"}};
    venue.on("GET", "/v5/position/list", reply);

    auto answer =
        run(tolvek::bybit_signed_get(client, "/v5/position/list", "category=linear&settleCoin=USDT", kKey, kSecret));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["result"]["list"][0]["symbol"], "BTCUSDT");

    const auto requests = venue.requests("/v5/position/list");
    ASSERT_EQ(requests.size(), 1u);
    const auto& got = requests[0];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.query, "category=linear&settleCoin=USDT");
    EXPECT_EQ(got.headers.get("X-BAPI-API-KEY"), "test-key");
    // The same digest as in the builder test, because key, query and clock reading are the same.
    EXPECT_EQ(got.headers.get("X-BAPI-SIGN"), "337e7e81a0620156b443510e1fef4b05a6d7f7a8a05a2495ed81047fe63cd07f");
    EXPECT_EQ(got.headers.get("X-BAPI-SIGN-TYPE"), "2");
    EXPECT_EQ(got.headers.get("X-BAPI-TIMESTAMP"), "1700000000000");
    EXPECT_EQ(got.headers.get("X-BAPI-RECV-WINDOW"), "5000");
    // The names as they reached the venue; the client must keep the order of the builder.
    EXPECT_EQ(bybit_test::signed_header_names(got.headers),
              (std::vector<std::string>{"x-bapi-api-key", "x-bapi-sign", "x-bapi-sign-type", "x-bapi-timestamp",
                                        "x-bapi-recv-window"}));

    const auto usage = bybit_usage("/v5/position/list");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->limit, 600u);
    EXPECT_EQ(usage->remaining, 599u);
    // The reply has no reset header, so the clock reading stands in.
    EXPECT_EQ(usage->reset_timestamp_ms, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(usage->updated_at_ms, static_cast<std::uint64_t>(kNow));
}

TEST_F(BybitSignedGetTest, RefusalsAndNonJsonBodiesFailWhateverTheStatus) {
    venue.on("GET", "/v5/refused", Reply::json(R"({"retCode":10002,"retMsg":"invalid request"})"));
    auto refused = run(tolvek::bybit_signed_get(client, "/v5/refused", "", kKey, kSecret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bybit API error: retCode=10002 retMsg=invalid request");
    // The empty query left no question mark on the wire either.
    EXPECT_EQ(venue.requests("/v5/refused").at(0).target, "/v5/refused");

    // A 403 page from a proxy is a decoding failure, and its limit headers still count.
    Reply html = Reply::text("<html>forbidden</html>", 403);
    html.headers = {{"X-Bapi-Limit", "20"}, {"X-Bapi-Limit-Status", "0"}};
    venue.on("GET", "/v5/forbidden", html);
    auto forbidden = run(tolvek::bybit_signed_get(client, "/v5/forbidden", "a=1", kKey, kSecret));
    ASSERT_FALSE(forbidden);
    EXPECT_TRUE(forbidden.error().starts_with("error decoding response body: ")) << forbidden.error();
    ASSERT_TRUE(bybit_usage("/v5/forbidden"));
    EXPECT_EQ(bybit_usage("/v5/forbidden")->remaining, 0u);

    // An error status with Bybit's own success document is a success.
    venue.on("GET", "/v5/teapot", Reply::json(R"({"retCode":0,"result":{}})", 418));
    EXPECT_TRUE(run(tolvek::bybit_signed_get(client, "/v5/teapot", "", kKey, kSecret)));
}

TEST_F(BybitSignedGetTest, AClockBeforeTheEpochSendsNothing) {
    // One millisecond before the epoch. The timestamp is needed for the signature, so the call
    // fails before it contacts the venue.
    clock.set(-1);
    auto out = run(tolvek::bybit_signed_get(client, "/v5/early", "", kKey, kSecret));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("system clock reads -1 ms")) << out.error();
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(BybitSignedGetTest, TransportFailuresComeBackAndRecordNothing) {
    // Port 1 on the local machine normally has no listener, so the connect is refused at once.
    tolvek::net::endpoints::ScopedOverride closed("BYBIT_REST", "http://127.0.0.1:1");
    auto out = run(tolvek::bybit_signed_get(client, "/v5/unreachable", "", kKey, kSecret));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
    // Error texts tend to end up in logs, so the secret must not appear in them.
    EXPECT_EQ(out.error().find("test-secret"), std::string::npos);
    // Without an answer there are no headers, and no entry with made-up numbers may appear for the
    // endpoint.
    EXPECT_FALSE(bybit_usage("/v5/unreachable"));
}

}  // namespace
