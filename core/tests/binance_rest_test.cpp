#include "binance_common/rest.hpp"
#include "binance_common/signing.hpp"
#include "binance_test_support.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using testkit::FakeVenue;
using testkit::Reply;

// The example request of Binance's API documentation ("SIGNED endpoint examples", HMAC keys).
constexpr std::string_view kDocSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";
constexpr std::string_view kDocApiKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
constexpr std::string_view kDocQuery =
    "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559";
constexpr std::string_view kDocSignature = "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71";

bool all_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(BinanceSigning, HmacMatchesTheDocumentedExample) {
    auto sig = binance_sign(kDocSecret, kDocQuery);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(*sig, kDocSignature);
    EXPECT_EQ(binance_escape_signature(*sig), *sig);
}

TEST(BinanceSigning, Ed25519FromPkcs8PemMatchesTheRfcVector) {
    // RFC 8032 test 1 signs the empty message.
    auto sig = binance_sign(binance_test::ed25519_pem(), "");
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(
        hex_encode(*base64_decode(*sig)),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
        "bbe24655141438e7a100b");
    auto other = binance_sign("leading text\n" + binance_test::ed25519_pem(), "timestamp=1");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->size(), 88u);
    EXPECT_TRUE(other->ends_with("=="));
    EXPECT_TRUE(binance_test::ed25519_verifies("timestamp=1", *other));
}

TEST(BinanceSigning, BrokenPemAfterTheBoundaryIsAParseError) {
    const std::vector<std::string> secrets = {
        "  -----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n",
        "-----BEGIN PRIVATE KEY-----",
        // A valid PKCS#8 document of another algorithm (an X25519 key) is refused too.
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIBhAR2etO3FhPGLSAohO48jlq9cRAyoY4xcG8HzRibxi\n-----END "
        "PRIVATE KEY-----\n",
    };
    for (const auto& secret : secrets) {
        EXPECT_TRUE(binance_secret_is_ed25519(secret));
        auto sig = binance_sign(secret, "timestamp=1");
        ASSERT_FALSE(sig) << secret;
        EXPECT_TRUE(sig.error().starts_with("Ed25519 PEM parse error: ")) << sig.error();
    }
    // An encrypted PKCS#8 block does not hold the unencrypted boundary line: it is an HMAC secret.
    EXPECT_FALSE(binance_secret_is_ed25519("-----BEGIN ENCRYPTED PRIVATE KEY-----\nabc\n"));
}

TEST(BinanceSigning, EscapingReplacesOnlyPlusSlashAndEquals) {
    EXPECT_EQ(binance_escape_signature("a+b/c=d=="), "a%2Bb%2Fc%3Dd%3D%3D");
    EXPECT_EQ(binance_escape_signature("%2B-_~."), "%2B-_~.");
    EXPECT_EQ(binance_escape_signature(""), "");
}

TEST(BinanceRequests, SignedGetAndPostAreBuiltByteForByte) {
    auto get = build_binance_signed_get("https://h", "/api/v3/order",
                                        "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                                        "recvWindow=5000",
                                        "1499827319559", kDocApiKey, kDocSecret);
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->method, net::HttpMethod::Get);
    EXPECT_EQ(get->url, fmt::format("https://h/api/v3/order?{}&signature={}", kDocQuery, kDocSignature));
    ASSERT_EQ(get->headers.size(), 1u);
    EXPECT_EQ(get->headers.get("X-MBX-APIKEY"), kDocApiKey);
    EXPECT_FALSE(get->body);

    auto empty = build_binance_signed_get("https://h", "/fapi/v2/account", "", "1700000000000", "k", "s");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->url, "https://h/fapi/v2/account?timestamp=1700000000000&signature=" +
                              *hmac_sha256_hex("s", "timestamp=1700000000000"));

    auto post = build_binance_signed_post("https://h", "/fapi/v1/leverage", "symbol=BTCUSDT&leverage=5",
                                          "1700000000000", "k", "s");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->method, net::HttpMethod::Post);
    EXPECT_EQ(post->url, "https://h/fapi/v1/leverage");
    EXPECT_EQ(post->body, "symbol=BTCUSDT&leverage=5&timestamp=1700000000000&signature=" +
                              *hmac_sha256_hex("s", "symbol=BTCUSDT&leverage=5&timestamp=1700000000000"));
    EXPECT_EQ(post->headers.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post->headers.get("X-MBX-APIKEY"), "k");
}

TEST(BinanceAnswers, CodeRefusesOnlyIntegersOtherThanZeroAnd200) {
    struct Case {
        const char* body;
        std::optional<std::string> error;  // none: the value passes whole
    };
    const std::vector<Case> cases = {
        {R"({"code":-1000,"msg":"T"})", "Binance API error: code=-1000 msg=T"},
        {R"({"code":-1})", "Binance API error: code=-1 msg="},
        {R"({"code":-2019,"msg":7})", "Binance API error: code=-2019 msg="},
        {R"({"code":5,"msg":"x"})", "Binance API error: code=5 msg=x"},
        {R"({"code":0,"msg":"ok","a":1})", std::nullopt},
        {R"({"code":200})", std::nullopt},
        {R"({"code":"-1000","msg":"T"})", std::nullopt},
        {R"({"code":-1000.5})", std::nullopt},
        {R"({"code":18446744073709551615})", std::nullopt},
        {R"([{"code":-1}])", std::nullopt},
        {R"({"assets":[]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = nlohmann::json::parse(c.body);
        auto checked = check_binance_answer(value);
        if (c.error) {
            ASSERT_FALSE(checked) << c.body;
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            ASSERT_TRUE(checked) << c.body << ": " << checked.error();
            EXPECT_EQ(*checked, value);
        }
    }
    EXPECT_FALSE(decode_binance_body("<html>bad gateway</html>"));
    EXPECT_FALSE(decode_binance_body(""));
}

TEST(BinanceAnswers, StatusErrorKeepsTheFirstThousandCharacters) {
    std::string body(1200, 'x');
    body.replace(999, 3, "é");  // a two-byte character straddling the cut stays whole
    const std::string text = binance_http_status_error(503, "/fapi/v1/premiumIndex", body);
    EXPECT_EQ(text, "HTTP 503 from /fapi/v1/premiumIndex: body_snippet=" + body.substr(0, 1001));
}

class BinanceRestLoopback : public ::testing::Test {
protected:
    void TearDown() override { net::shutdown_http_transfers(); }
    FakeVenue venue;
    testkit::TestClock clock{1'700'000'000'000};
};

TEST_F(BinanceRestLoopback, SignedGetWithEmptyParametersHasTimestampSignatureAndKeyHeader) {
    venue.on("GET", "/fapi/v2/account", Reply::json(R"({"assets":[]})"));
    auto answer = net::run_local(
        binance_signed_get(net::HttpClient(), venue.http_url(), "/fapi/v2/account", "", "my-key", "my-secret"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nlohmann::json::parse(R"({"assets":[]})"));

    auto reqs = venue.requests("/fapi/v2/account");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0].query;
    ASSERT_TRUE(q.starts_with("timestamp=")) << q;
    const auto sig_at = q.find("&signature=");
    ASSERT_NE(sig_at, std::string::npos);
    const std::string ts = q.substr(10, sig_at - 10);
    const std::string sig = q.substr(sig_at + 11);
    EXPECT_EQ(ts, "1700000000000");
    EXPECT_EQ(ts.size(), 13u);
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(all_lower_hex(sig));
    EXPECT_EQ(sig, *hmac_sha256_hex("my-secret", "timestamp=" + ts));
    EXPECT_EQ(reqs[0].headers.get("X-MBX-APIKEY"), "my-key");
}

TEST_F(BinanceRestLoopback, Ed25519SignatureIsEscapedAndVerifies) {
    // This clock value gives a signature holding "+", "/" and the "==" padding.
    clock.set(1'700'000'000'003);
    venue.on("GET", "/fapi/v1/userTrades", Reply::json("[]"));
    auto answer = net::run_local(binance_signed_get(net::HttpClient(), venue.http_url(), "/fapi/v1/userTrades",
                                                    "symbol=BTCUSDT", "k", binance_test::ed25519_pem()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_array());

    const std::string raw = venue.requests("/fapi/v1/userTrades").at(0).query;
    const std::string signed_part = "symbol=BTCUSDT&timestamp=1700000000003";
    ASSERT_TRUE(raw.starts_with(signed_part + "&signature=")) << raw;
    const std::string escaped = raw.substr(signed_part.size() + 11);
    EXPECT_TRUE(escaped.ends_with("%3D%3D")) << escaped;
    EXPECT_EQ(escaped.find_first_of("+/="), std::string::npos) << escaped;
    const std::string decoded = net::percent_decode(escaped);
    ASSERT_EQ(decoded.size(), 88u);
    ASSERT_NE(decoded.find('+'), std::string::npos) << "pick another clock value: " << decoded;
    ASSERT_NE(decoded.find('/'), std::string::npos) << "pick another clock value: " << decoded;
    EXPECT_NE(escaped.find("%2B"), std::string::npos);
    EXPECT_NE(escaped.find("%2F"), std::string::npos);
    EXPECT_TRUE(binance_test::ed25519_verifies(signed_part, decoded));
}

TEST_F(BinanceRestLoopback, SignedPostSendsTheFormBodyWithoutQuery) {
    venue.on("POST", "/fapi/v1/leverage", Reply::json(R"({"leverage":5})"));
    auto answer = net::run_local(binance_signed_post(net::HttpClient(), venue.http_url(), "/fapi/v1/leverage",
                                                     "symbol=BTCUSDT&leverage=5", "k", "s"));
    ASSERT_TRUE(answer) << answer.error();
    const auto req = venue.requests("/fapi/v1/leverage").at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.query, "");
    const std::string signed_part = "symbol=BTCUSDT&leverage=5&timestamp=1700000000000";
    EXPECT_EQ(req.body, signed_part + "&signature=" + *hmac_sha256_hex("s", signed_part));
    EXPECT_EQ(req.headers.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.headers.get("X-MBX-APIKEY"), "k");
}

TEST_F(BinanceRestLoopback, RefusalsStillRecordTheWeightHeader) {
    Reply refused = Reply::json(R"({"code":-1000,"msg":"T"})", 400);
    refused.headers.add("X-MBX-USED-WEIGHT-1M", "321");
    venue.on("GET", "/fapi/v2/account", refused);
    auto answer =
        net::run_local(binance_signed_get(net::HttpClient(), venue.http_url(), "/fapi/v2/account", "", "k", "s"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Binance API error: code=-1000 msg=T");
    auto usage = binance_test::binance_usage("weight (futures)");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->remaining, 2400u - 321u);
    EXPECT_EQ(usage->updated_at_ms, 1'700'000'000'000u);

    Reply html = Reply::text("<html>502 Bad Gateway</html>", 502);
    html.headers.add("x-mbx-used-weight", "77");
    venue.on("GET", "/api/v3/account", html);
    auto gateway =
        net::run_local(binance_signed_get(net::HttpClient(), venue.http_url(), "/api/v3/account", "", "k", "s"));
    ASSERT_FALSE(gateway);
    EXPECT_TRUE(gateway.error().starts_with("error decoding response body: ")) << gateway.error();
    auto spot = binance_test::binance_usage("weight (spot)");
    ASSERT_TRUE(spot);
    EXPECT_EQ(spot->remaining, 1200u - 77u);
}

TEST_F(BinanceRestLoopback, ANonSuccessAnswerWithoutACodeIsARefusal) {
    venue.on("POST", "/fapi/v1/order", Reply::json(R"({"orderId":1})", 400));
    auto answer = net::run_local(
        binance_signed_post(net::HttpClient(), venue.http_url(), "/fapi/v1/order", "symbol=BTCUSDT", "k", "s"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), R"(HTTP 400 from /fapi/v1/order: body_snippet={"orderId":1})");

    venue.on("GET", "/fapi/v2/account", Reply::json(R"({"code":0,"assets":[]})", 503));
    auto coded_zero =
        net::run_local(binance_signed_get(net::HttpClient(), venue.http_url(), "/fapi/v2/account", "", "k", "s"));
    ASSERT_FALSE(coded_zero);
    EXPECT_TRUE(coded_zero.error().starts_with("HTTP 503 from /fapi/v2/account: ")) << coded_zero.error();
}

TEST_F(BinanceRestLoopback, NothingIsSentWhenSigningOrTheClockFails) {
    auto bad_key = net::run_local(binance_signed_get(net::HttpClient(), venue.http_url(), "/fapi/v2/account", "", "k",
                                                     "-----BEGIN PRIVATE KEY-----\nAAAA\n"));
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().starts_with("Ed25519 PEM parse error: "));

    clock.set(-1);
    auto before_epoch =
        net::run_local(binance_signed_post(net::HttpClient(), venue.http_url(), "/fapi/v1/order", "", "k", "s"));
    ASSERT_FALSE(before_epoch);
    EXPECT_NE(before_epoch.error().find("before the Unix epoch"), std::string::npos);
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(BinanceRestLoopback, PublicGetChecksTheStatusOnlyWhenAsked) {
    venue.on("GET", "/fapi/v1/premiumIndex", Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400));
    auto checked = net::run_local(binance_public_get(net::HttpClient(), venue.http_url(), "/fapi/v1/premiumIndex",
                                                     "symbol=BTCUSDT", BinanceStatusCheck::Require2xx));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              R"(HTTP 400 from /fapi/v1/premiumIndex: body_snippet={"code":-1121,"msg":"Invalid symbol."})");
    auto unchecked = net::run_local(binance_public_get(net::HttpClient(), venue.http_url(), "/fapi/v1/premiumIndex", "",
                                                       BinanceStatusCheck::Ignore));
    ASSERT_TRUE(unchecked) << unchecked.error();
    EXPECT_EQ((*unchecked)["code"], -1121);
    auto reqs = venue.requests("/fapi/v1/premiumIndex");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].query, "symbol=BTCUSDT");
    EXPECT_EQ(reqs[1].target, "/fapi/v1/premiumIndex");
    EXPECT_FALSE(reqs[0].headers.contains("X-MBX-APIKEY"));
}

TEST(BinanceEndpoints, TheThreeRestBasesAreInTheTable) {
    EXPECT_EQ(binance_usdm_rest_base(), "https://fapi.binance.com");
    EXPECT_EQ(binance_pm_rest_base(), "https://papi.binance.com");
    EXPECT_EQ(binance_spot_rest_base(), "https://api.binance.com");
    net::endpoints::ScopedOverride o(kBinancePmRestEndpoint, "http://127.0.0.1:1/");
    EXPECT_EQ(binance_pm_rest_base(), "http://127.0.0.1:1");
}

}  // namespace
