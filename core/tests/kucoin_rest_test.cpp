#include "kucoin/rest.hpp"

#include "kucoin_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cctype>

namespace {

using kucoin_test::kKey;
using kucoin_test::kNow;
using kucoin_test::kPassphrase;
using kucoin_test::kSecret;
using kucoin_test::kSignedPassphrase;
using kucoin_test::kucoin_usage;
using kucoin_test::KucoinVenueTest;
using nlohmann::json;
using testkit::Reply;
using tolvek::net::HttpHeaders;

// Signatures of the fixtures below, computed with an independent HMAC-SHA256 and Base64 tool.
constexpr const char* kOverviewSign = "8ijguyY0rL91qVc85xTimU/RXruHpmlzm1HAQl216r8=";
constexpr const char* kPositionsSign = "3Aex/ljOQKK5+MLFZiFIPslDP7P9v1QAC04b30cnmzM=";
constexpr const char* kSortedPostSign = "CcpLzdRpkJMHxChEKZ1ueGpYsdhDLFLMYrOBdiAf7Sk=";
constexpr const char* kEmptyPostSign = "SvzAEiyYveZyZ3mA9TQqnAZgcCB2g39xTqViM75JIGQ=";
constexpr const char* kEmptyPassphrase = "pBvG2B1kE1dq4JlJleCtiaQW7Jc4lRXDYE9HciEi7us=";

// The signed header lines in the order they arrived (KC-API-* and Content-Type), names lower-cased.
std::vector<HttpHeaders::Item> signed_headers(const HttpHeaders& headers) {
    std::vector<HttpHeaders::Item> items;
    for (const auto& [name, value] : headers) {
        std::string lower;
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower.starts_with("kc-api-") || lower == "content-type") items.emplace_back(lower, value);
    }
    return items;
}

TEST(KucoinSign, PrehashJoinsTheFourPartsAndSignsAsBase64) {
    EXPECT_EQ(tolvek::kucoin_prehash("1700000000000", "GET", "/api/v1/account-overview?currency=USDT", ""),
              "1700000000000GET/api/v1/account-overview?currency=USDT");
    auto sig = tolvek::kucoin_sign(kSecret, "1700000000000", "GET", "/api/v1/account-overview?currency=USDT", "");
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(*sig, kOverviewSign);
    auto pass = tolvek::kucoin_signed_passphrase(kSecret, kPassphrase);
    ASSERT_TRUE(pass);
    EXPECT_EQ(*pass, kSignedPassphrase);
    // An empty passphrase is still signed: the HMAC of the empty text.
    EXPECT_EQ(tolvek::kucoin_signed_passphrase(kSecret, "").value(), kEmptyPassphrase);
}

TEST(KucoinSignedRequest, GetCarriesTheSixHeadersInOrderAndTheQueryVerbatim) {
    auto get = tolvek::build_kucoin_signed_get("https://h", "/api/v1/account-overview", "currency=USDT", kKey, kSecret,
                                               kPassphrase, "1700000000000");
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->method, tolvek::net::HttpMethod::Get);
    EXPECT_EQ(get->url, "https://h/api/v1/account-overview?currency=USDT");
    EXPECT_FALSE(get->body.has_value());
    const std::vector<HttpHeaders::Item> expected = {
        {"KC-API-KEY", "test-key"},
        {"KC-API-SIGN", kOverviewSign},
        {"KC-API-TIMESTAMP", "1700000000000"},
        {"KC-API-PASSPHRASE", kSignedPassphrase},
        {"KC-API-KEY-VERSION", "3"},
        {"Content-Type", "application/json"},
    };
    EXPECT_EQ(get->headers.items(), expected);

    // Without a query neither the URL nor the pre-hash gets a "?".
    auto bare = tolvek::build_kucoin_signed_get("https://h", "/api/v1/positions", "", kKey, kSecret, kPassphrase,
                                                "1700000000000");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url, "https://h/api/v1/positions");
    EXPECT_EQ(bare->headers.get("KC-API-SIGN"), kPositionsSign);
}

TEST(KucoinSignedRequest, PostSignsExactlyTheBodyItSends) {
    const std::string body = tolvek::kucoin_body_text(json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(body, R"({"a":2,"b":1})");
    EXPECT_EQ(tolvek::kucoin_body_text(json::object()), "{}");
    auto post =
        tolvek::build_kucoin_signed_post("https://h", "/api/v1/x", body, kKey, kSecret, kPassphrase, "1700000000000");
    ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->method, tolvek::net::HttpMethod::Post);
    EXPECT_EQ(post->url, "https://h/api/v1/x");
    EXPECT_EQ(post->body, body);
    EXPECT_EQ(post->headers.get("KC-API-SIGN"), kSortedPostSign);
    EXPECT_EQ(post->headers.size(), 6u);
}

struct EnvelopeCase {
    const char* reply;
    const char* error;  // nullptr: success
};

TEST(KucoinEnvelope, OnlyTheTextCode200000Succeeds) {
    const std::vector<EnvelopeCase> cases = {
        {R"({"code":"200000","data":{"a":1}})", nullptr},
        {R"({"code":"200000"})", nullptr},
        {R"({"code":200000})", "KuCoin API error: code= msg=unknown error"},
        {R"({"code":"400001","msg":"x"})", "KuCoin API error: code=400001 msg=x"},
        {R"({"code":"400001","msg":7})", "KuCoin API error: code=400001 msg=unknown error"},
        {R"({"code":null,"msg":"null code"})", "KuCoin API error: code= msg=null code"},
        {R"({"code":"200000 "})", "KuCoin API error: code=200000  msg=unknown error"},
        {R"({"msg":"no code"})", "KuCoin API error: code= msg=no code"},
        {R"(["200000"])", "KuCoin API error: code= msg=unknown error"},
    };
    for (const auto& c : cases) {
        const auto out = tolvek::check_kucoin_response(json::parse(c.reply));
        if (c.error == nullptr) {
            EXPECT_TRUE(out) << c.reply << ": " << out.error();
        } else {
            ASSERT_FALSE(out) << c.reply;
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

TEST(KucoinUrls, OutsideTextIsOnePercentEncodedComponent) {
    EXPECT_EQ(tolvek::kucoin_contract_url("https://h", "XBTUSDTM"), "https://h/api/v1/contracts/XBTUSDTM");
    EXPECT_EQ(tolvek::kucoin_contract_url("https://h", "A B/../C?x"), "https://h/api/v1/contracts/A%20B%2F..%2FC%3Fx");
    EXPECT_EQ(tolvek::kucoin_ticker_url("https://h", "XBTUSDTM"), "https://h/api/v1/ticker?symbol=XBTUSDTM");
    EXPECT_EQ(tolvek::kucoin_ticker_url("https://h", "X&y=1"), "https://h/api/v1/ticker?symbol=X%26y%3D1");
}

using KucoinSignedCallTest = KucoinVenueTest;

TEST_F(KucoinSignedCallTest, GetSignsSendsAndRecordsTheLimitsUnderThePath) {
    Reply reply = Reply::json(R"({"code":"200000","data":{"accountEquity":10}})");
    reply.headers = {
        {"gw-ratelimit-limit", "2000"}, {"gw-ratelimit-remaining", "1999"}, {"gw-ratelimit-reset", "29990"}};
    venue.on("GET", "/api/v1/account-overview", reply);

    auto answer =
        run(tolvek::kucoin_signed_get(client, kKey, kSecret, kPassphrase, "/api/v1/account-overview", "currency=USDT"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"({"code":"200000","data":{"accountEquity":10}})"));

    const auto requests = venue.requests("/api/v1/account-overview");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/account-overview?currency=USDT");
    EXPECT_TRUE(requests[0].body.empty());
    const std::vector<HttpHeaders::Item> expected = {
        {"kc-api-key", "test-key"},
        {"kc-api-sign", kOverviewSign},
        {"kc-api-timestamp", "1700000000000"},
        {"kc-api-passphrase", kSignedPassphrase},
        {"kc-api-key-version", "3"},
        {"content-type", "application/json"},
    };
    EXPECT_EQ(signed_headers(requests[0].headers), expected);
    // The passphrase itself never leaves the process.
    for (const auto& [name, value] : requests[0].headers) EXPECT_EQ(value.find(kPassphrase), std::string::npos);

    const auto usage = kucoin_usage("/api/v1/account-overview");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->limit, 2000u);
    EXPECT_EQ(usage->remaining, 1999u);
    EXPECT_EQ(usage->reset_timestamp_ms, 29990u);
    EXPECT_EQ(usage->updated_at_ms, static_cast<std::uint64_t>(kNow));
}

TEST_F(KucoinSignedCallTest, PostSendsTheSortedTextItSigned) {
    venue.on("POST", "/api/v1/x", Reply::json(R"({"code":"200000"})"));
    auto answer =
        run(tolvek::kucoin_signed_post(client, kKey, kSecret, kPassphrase, "/api/v1/x", json{{"b", 1}, {"a", 2}}));
    ASSERT_TRUE(answer) << answer.error();

    venue.on("POST", "/api/v1/bullet-private", Reply::json(R"({"code":"200000"})"));
    ASSERT_TRUE(run(tolvek::kucoin_signed_post(client, kKey, kSecret, "", "/api/v1/bullet-private", json::object())));

    const auto sorted = venue.requests("/api/v1/x");
    ASSERT_EQ(sorted.size(), 1u);
    EXPECT_EQ(sorted[0].body, R"({"a":2,"b":1})");
    EXPECT_EQ(sorted[0].headers.get("KC-API-SIGN"), kSortedPostSign);
    const auto empty = venue.requests("/api/v1/bullet-private");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].body, "{}");
    EXPECT_EQ(empty[0].headers.get("KC-API-SIGN"), kEmptyPostSign);
    EXPECT_EQ(empty[0].headers.get("KC-API-PASSPHRASE"), kEmptyPassphrase);
}

struct ReplyCase {
    const char* path;
    Reply reply;
    const char* error_prefix;                // nullptr: success
    std::optional<std::uint32_t> remaining;  // the limit recorded for the path, if any
};

TEST_F(KucoinSignedCallTest, EveryArrivingAnswerIsRecordedThenJudgedByItsEnvelopeAlone) {
    auto with_limits = [](Reply reply, const char* remaining) {
        reply.headers = {{"gw-ratelimit-limit", "30"}, {"gw-ratelimit-remaining", remaining}};
        return reply;
    };
    const std::vector<ReplyCase> cases = {
        {"/api/v1/r/429", with_limits(Reply::text("Too Many Requests", 429), "0"), "error decoding response body: ", 0},
        {"/api/v1/r/refused", with_limits(Reply::json(R"({"code":"400100","msg":"bad"})", 400), "7"),
         "KuCoin API error: code=400100 msg=bad", 7},
        {"/api/v1/r/ok-500", Reply::json(R"({"code":"200000"})", 500), nullptr, std::nullopt},
        {"/api/v1/r/number", Reply::json(R"({"code":200000})"), "KuCoin API error: code= msg=unknown error",
         std::nullopt},
    };
    for (const auto& c : cases) {
        venue.on("GET", c.path, c.reply);
        auto out = run(tolvek::kucoin_signed_get(client, kKey, kSecret, kPassphrase, c.path, ""));
        if (c.error_prefix == nullptr) {
            EXPECT_TRUE(out) << c.path << ": " << out.error();
        } else {
            ASSERT_FALSE(out) << c.path;
            EXPECT_TRUE(out.error().starts_with(c.error_prefix)) << c.path << ": " << out.error();
        }
        const auto usage = kucoin_usage(c.path);
        EXPECT_EQ(usage.has_value(), c.remaining.has_value()) << c.path;
        if (usage && c.remaining) {
            EXPECT_EQ(usage->remaining, *c.remaining) << c.path;
        }
    }
}

TEST_F(KucoinSignedCallTest, AClockBeforeTheEpochOrATransportFailureRecordsNothing) {
    clock.set(-1);
    auto early = run(tolvek::kucoin_signed_post(client, kKey, kSecret, kPassphrase, "/api/v1/early", json::object()));
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().starts_with("system clock reads -1 ms")) << early.error();
    EXPECT_TRUE(venue.requests().empty());

    clock.set(kNow);
    tolvek::net::endpoints::ScopedOverride closed("KUCOIN_FUTURES_REST", "http://127.0.0.1:1");
    auto out = run(tolvek::kucoin_signed_get(client, kKey, kSecret, kPassphrase, "/api/v1/unreachable", ""));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
    EXPECT_EQ(out.error().find(kSecret), std::string::npos);
    EXPECT_FALSE(kucoin_usage("/api/v1/unreachable"));
}

struct MultiplierCase {
    const char* name;
    Reply reply;
    std::optional<double> multiplier;
    const char* reason_prefix;  // after "KuCoin: multiplier unknown for XBTUSDTM: "
};

TEST_F(KucoinSignedCallTest, AContractMultiplierIsAPositiveNumberOrAnError) {
    const std::vector<MultiplierCase> cases = {
        {"number", kucoin_test::contract_reply({{"multiplier", 0.01}}), 0.01, nullptr},
        {"integer", kucoin_test::contract_reply({{"multiplier", 1}}), 1.0, nullptr},
        {"text", kucoin_test::contract_reply({{"multiplier", "0.01"}}), std::nullopt,
         "the contract answer carries no usable multiplier"},
        {"absent", kucoin_test::contract_reply({{"tickSize", 1}}), std::nullopt,
         "the contract answer carries no usable multiplier"},
        {"zero", kucoin_test::contract_reply({{"multiplier", 0}}), std::nullopt,
         "the contract answer carries no usable multiplier"},
        {"negative", kucoin_test::contract_reply({{"multiplier", -1}}), std::nullopt,
         "the contract answer carries no usable multiplier"},
        {"envelope", Reply::json(R"({"code":"300000","msg":"no contract","data":{"multiplier":0.01}})"), std::nullopt,
         "KuCoin API error: code=300000 msg=no contract"},
        {"not json", Reply::text("<html>", 502), std::nullopt, "error decoding response body: "},
    };
    for (const auto& c : cases) {
        venue.on("GET", "/api/v1/contracts/XBTUSDTM", c.reply);
        auto out = run(tolvek::fetch_kucoin_contract_multiplier(client, "XBTUSDTM"));
        if (c.multiplier) {
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(*out, *c.multiplier) << c.name;
        } else {
            ASSERT_FALSE(out) << c.name;
            const std::string prefix = std::string("KuCoin: multiplier unknown for XBTUSDTM: ") + c.reason_prefix;
            EXPECT_TRUE(out.error().starts_with(prefix)) << c.name << ": " << out.error();
        }
    }
    // The read is public: no key, no signature, no rate-limit record.
    for (const auto& request : venue.requests("/api/v1/contracts/XBTUSDTM"))
        EXPECT_FALSE(request.headers.contains("KC-API-KEY"));
    EXPECT_FALSE(kucoin_usage("/api/v1/contracts/XBTUSDTM"));

    // The order path also takes a text holding a number.
    EXPECT_EQ(tolvek::kucoin_contract_multiplier(json::parse(kucoin_test::ok_reply({{"multiplier", "0.1"}})), true),
              0.1);
    EXPECT_EQ(tolvek::kucoin_contract_multiplier(json::parse(kucoin_test::ok_reply({{"multiplier", "x"}})), true),
              std::nullopt);

    tolvek::net::endpoints::ScopedOverride closed("KUCOIN_FUTURES_REST", "http://127.0.0.1:1");
    auto unreachable = run(tolvek::fetch_kucoin_contract_multiplier(client, "XBTUSDTM"));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("KuCoin: multiplier unknown for XBTUSDTM: ")) << unreachable.error();
}

}  // namespace
