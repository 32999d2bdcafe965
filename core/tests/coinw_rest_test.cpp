/*
 * Checks the CoinW REST layer from its pure parts up to whole requests. The first tests cover
 * query text, signed text, signature, reply envelope, and symbol and value reading without any
 * network. The fixture tests then send requests to a fake venue and look at what arrived there.
 * The signature constants tie both halves together: the request builders and the requests recorded
 * by the venue must give the same ones. They hold for one key, secret and timestamp, so the
 * fixture's clock has to stand at kNow, whose text form is kTs.
 */
#include "coinw/rest.hpp"

#include "coinw_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

using coinw_test::CoinwVenueTest;
using coinw_test::header;
using coinw_test::header_order;
using coinw_test::kKey;
using coinw_test::kNow;
using coinw_test::kSecret;
using coinw_test::ok_reply;
using nlohmann::json;
using testkit::Reply;
using tolvek::QueryParams;

// Base64 HMAC-SHA256 under "test-secret", computed with an independent HMAC tool.
constexpr const char* kAssetsSign = "V/xwVLzeGlGaRbHocif2gfDyv9fS9AuKuYh9br+LapQ=";  // ...getUserAssets?quote=usdt
// Belongs to a request without parameters, so the signed text ends at the path with no question
// mark.
constexpr const char* kAllPositionsSign = "F7um0SVyLZJXk8GwlogJWz0vt2SBCR6u6qOSZXR8SsA=";  // ...positions/all
// Covers the method, the path and the exact body text in BodyRequestsSignAndSendTheSameBytes.
// Changing a byte of that body, even the order of its members, calls for a new value here.
constexpr const char* kCloseSign = "cqd54oOeJOfMGUYsx+xbJDXhqzIbqNkDWlCToqBJIt4=";         // DELETE close body
// The signed texts begin with this value, so another timestamp would change all three signatures
// above.
constexpr const char* kTs = "1700000000000";

// Encoding applies to the values: an ampersand inside one becomes %26, an equals sign %3D and a
// space %20, not a plus. Letters, digits, underscore, hyphen, dot and tilde pass unchanged. An
// empty list gives an empty text.
TEST(CoinwQuery, PairsInOrderWithValuesEncoded) {
    const std::vector<std::pair<QueryParams, std::string>> cases = {
        {{{"instrument", "BTC"}, {"page", "1"}, {"pageSize", "100"}}, "instrument=BTC&page=1&pageSize=100"},
        {{}, ""},
        {{{"quote", "usdt"}}, "quote=usdt"},
        // Order is the caller's, not sorted.
        {{{"z", "1"}, {"a", "2"}}, "z=1&a=2"},
        // A value cannot add parameters to a signed query.
        {{{"instrument", "BTC&page=9"}}, "instrument=BTC%26page%3D9"},
        {{{"name", "1000PEPE_usdt-x.y~"}}, "name=1000PEPE_usdt-x.y~"},
        {{{"name", "a b"}}, "name=a%20b"},
    };
    for (const auto& [pairs, text] : cases) EXPECT_EQ(tolvek::coinw_query_string(pairs), text) << text;
}

// The signed text runs timestamp, method, path and, if there are parameters, a question mark and
// the query. The base address goes into the URL alone. URL and signature must be built from one
// query text, or the venue would check a different one.
TEST(CoinwSigning, GetSignsTheQueryAsSentAndNeverTheBase) {
    auto assets = tolvek::build_coinw_signed_get("https://api.example", "/v1/perpum/account/getUserAssets",
                                                 {{"quote", "usdt"}}, kKey, kSecret, kTs);
    ASSERT_TRUE(assets) << assets.error();
    EXPECT_EQ(assets->method, tolvek::net::HttpMethod::Get);
    EXPECT_EQ(assets->url, "https://api.example/v1/perpum/account/getUserAssets?quote=usdt");
    EXPECT_FALSE(assets->body);
    // Comparing the whole item list fixes names, values and order at once, so an additional header
    // fails too.
    const std::vector<tolvek::net::HttpHeaders::Item> expected = {
        {"sign", kAssetsSign}, {"api_key", kKey}, {"timestamp", kTs}};
    EXPECT_EQ(assets->headers.items(), expected);

    // Without parameters neither the URL nor the signed text gets a trailing question mark, which
    // would change the signature.
    auto all =
        tolvek::build_coinw_signed_get("https://api.example", "/v1/perpum/positions/all", {}, kKey, kSecret, kTs);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->url, "https://api.example/v1/perpum/positions/all");
    EXPECT_FALSE(all->body);
    EXPECT_EQ(all->headers.get("sign"), std::optional<std::string_view>(kAllPositionsSign));

    EXPECT_EQ(tolvek::coinw_get_prehash(kTs, "/v1/perpum/positions/all", ""),
              "1700000000000GET/v1/perpum/positions/all");
    EXPECT_EQ(tolvek::coinw_get_prehash(kTs, "/p", "a=1"), "1700000000000GET/p?a=1");
}

// The body goes out as the caller wrote it and is not parsed and written again. Rewriting 3.0 as
// 3, for instance, would change the bytes and with them the signature.
TEST(CoinwSigning, BodyRequestsSignAndSendTheSameBytes) {
    const std::string body = R"({"closeNum":3.0,"id":101,"positionType":"execute"})";
    auto request = tolvek::build_coinw_signed_body(tolvek::net::HttpMethod::Delete, "https://api.example",
                                                   "/v1/perpum/positions", body, kKey, kSecret, kTs);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, tolvek::net::HttpMethod::Delete);
    EXPECT_EQ(request->url, "https://api.example/v1/perpum/positions");
    EXPECT_EQ(request->body, std::optional<std::string>(body));
    // With a body, a content type follows the three signing headers; the GET request above has
    // none.
    const std::vector<tolvek::net::HttpHeaders::Item> expected = {
        {"sign", kCloseSign}, {"api_key", kKey}, {"timestamp", kTs}, {"Content-type", "application/json"}};
    EXPECT_EQ(request->headers.items(), expected);
    EXPECT_EQ(tolvek::coinw_body_prehash(kTs, tolvek::net::HttpMethod::Post, "/v1/perpum/order", "{}"),
              "1700000000000POST/v1/perpum/order{}");
}

// SHA-256 gives 32 bytes. Base64 writes 4 characters for each started group of 3 bytes, so 11
// groups make 44 characters, and the last group holds 2 bytes and ends in one equals sign. An
// empty text is signed like the others.
TEST(CoinwSigning, SignatureIsPaddedBase64OfTheDigest) {
    for (std::string_view prehash : {"", "x", "1700000000000GET/v1/perpum/positions/all"}) {
        auto sign = tolvek::coinw_sign("any secret", prehash);
        ASSERT_TRUE(sign);
        EXPECT_EQ(sign->size(), 44u) << prehash;
        EXPECT_EQ(sign->back(), '=') << prehash;
    }
}

// TestClock replaces the time that coinw_timestamp reads, which is why the function needs no
// argument here. A reading of -5 is raised to 0, so the text has no minus sign.
TEST(CoinwSigning, TimestampIsTheClockInMillisecondsAndZeroBeforeTheEpoch) {
    testkit::TestClock clock(kNow);
    EXPECT_EQ(tolvek::coinw_timestamp(), kTs);
    clock.set(-5);
    EXPECT_EQ(tolvek::coinw_timestamp(), "0");
}

// A reply body with the complete error text it must give, including the endpoint passed to the
// check.
struct EnvelopeCase {
    const char* answer;
    const char* error;  // nullptr: success
};

// The code must be an integer or the text of one; otherwise it counts as -1. So 0.0 fails although
// it equals zero, and so does a number one above the int64 maximum. The message is the text in
// msg, else the text in message, else "unknown error": with msg 5 and message "text only", the
// number is passed over. An array has no members and gets both defaults.
TEST(CoinwEnvelope, CodeZeroPassesEverythingElseFailsWithTheEndpoint) {
    const std::vector<EnvelopeCase> cases = {
        {R"({"code":0,"data":[]})", nullptr},
        {R"({"code":"0","data":{}})", nullptr},
        {R"({"code":0.0,"msg":"m"})", "CoinW /v1/perpum/order error: code=-1 msg=m"},
        {R"({"code":null})", "CoinW /v1/perpum/order error: code=-1 msg=unknown error"},
        {R"({"msg":"no code"})", "CoinW /v1/perpum/order error: code=-1 msg=no code"},
        {R"({"code":"x"})", "CoinW /v1/perpum/order error: code=-1 msg=unknown error"},
        {R"({"code":"3.5"})", "CoinW /v1/perpum/order error: code=-1 msg=unknown error"},
        {R"({"code":9223372036854775808})", "CoinW /v1/perpum/order error: code=-1 msg=unknown error"},
        {R"({"code":29001,"message":"API access frequently"})",
         "CoinW /v1/perpum/order error: code=29001 msg=API access frequently"},
        {R"({"code":"-2","msg":"first","message":"second"})", "CoinW /v1/perpum/order error: code=-2 msg=first"},
        {R"({"code":1,"msg":5,"message":"text only"})", "CoinW /v1/perpum/order error: code=1 msg=text only"},
        {R"([0])", "CoinW /v1/perpum/order error: code=-1 msg=unknown error"},
    };
    for (const auto& c : cases) {
        auto checked = tolvek::check_coinw_response(json::parse(c.answer), "/v1/perpum/order");
        if (c.error == nullptr) {
            // gtest evaluates the streamed operands after a failure only, so error() is not read
            // from a result that passed.
            EXPECT_TRUE(checked) << c.answer << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.answer;
            EXPECT_EQ(checked.error(), c.error) << c.answer;
        }
    }
}

// Blanks around the symbol are trimmed and letters go to upper case. A hyphen or underscore cuts
// the name, so eth-usdt_x gives ETH. Without one, a USDT or USDC ending is removed, and XUSDCUSDT
// loses both and leaves X. A symbol that is just the quote coin stays whole, as cutting it would
// leave an empty name.
TEST(CoinwInstrumentName, EverySymbolFormGivesTheBaseCoin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" btc_usdt ", "BTC"},
        {"BTC-USDT-SWAP", "BTC"},
        {"ETHUSDC", "ETH"},
        {"USDT", "USDT"},
        {"1000PEPEUSDT", "1000PEPE"},
        {"xrp", "XRP"},
        {"\tsol_usdc\n", "SOL"},
        {"BTCUSDT", "BTC"},
        {"XUSDCUSDT", "X"},
        {"USDC", "USDC"},
        {"", ""},
        {"eth-usdt_x", "ETH"},
    };
    for (const auto& [symbol, name] : cases) EXPECT_EQ(tolvek::coinw_instrument_name(symbol), name) << symbol;
}

TEST(CoinwValues, NumbersAndNumericTextReadAlikeEverythingElseIsZero) {
    // json("1e3") builds a JSON string and does not parse it; json(5) is a number and json() is
    // null. Text must be a finite number from its first character on: " 5", "inf" and "1e999" give
    // 0. A caller therefore cannot tell an unreadable value from a real zero.
    const std::vector<std::pair<json, double>> f64 = {
        {json("0.0001"), 0.0001},
        {json(5), 5.0},
        {json(""), 0.0},
        {json(true), 0.0},
        {json(), 0.0},
        {json("1e3"), 1000},
        {json(" 5"), 0.0},
        {json::array({1}), 0.0},
        {json(-2.5), -2.5},
        {json("-0.5"), -0.5},
        {json(json::object()), 0.0},
        {json("inf"), 0.0},
        {json("-Infinity"), 0.0},
        {json("nan"), 0.0},
        {json("1e999"), 0.0},
    };
    for (const auto& [value, expected] : f64) EXPECT_EQ(tolvek::coinw_value_f64(value), expected) << value.dump();

    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Integers are not cut from fractions: 42.0 and "3.5" give 0, not 42 and 3. Values beyond the
    // range give 0 instead of wrapping, such as the text one above kMax.
    const std::vector<std::pair<json, std::int64_t>> i64 = {
        {json("42"), 42},
        {json(42.0), 0},
        {json("-7"), -7},
        {json("3.5"), 0},
        {json(kMax), kMax},
        {json(std::numeric_limits<std::uint64_t>::max()), 0},
        {json("+5"), 5},
        {json(-7), -7},
        {json(""), 0},
        {json(false), 0},
        {json("9223372036854775808"), 0},
    };
    for (const auto& [value, expected] : i64) EXPECT_EQ(tolvek::coinw_value_i64(value), expected) << value.dump();

    constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
    // A negative value gives 0; a plain cast would turn -3 into a huge count.
    const std::vector<std::pair<json, std::uint64_t>> u64 = {
        {json(-3), 0},        {json("17"), 17}, {json("-1"), 0}, {json(3.0), 0},
        {json(kUMax), kUMax}, {json(17), 17},   {json(), 0},     {json("1.5"), 0},
    };
    for (const auto& [value, expected] : u64) EXPECT_EQ(tolvek::coinw_value_u64(value), expected) << value.dump();

    // An absent member reads as null, also on something that is not an object.
    const json row = {{"p", "2.5"}, {"n", 3}};
    EXPECT_EQ(tolvek::coinw_f64(row, "p"), 2.5);
    EXPECT_EQ(tolvek::coinw_f64(row, "missing"), 0.0);
    EXPECT_EQ(tolvek::coinw_i64(row, "n"), 3);
    // nlohmann's operator[] throws for a text key on an array, so the reader cannot use it
    // unguarded.
    EXPECT_EQ(tolvek::coinw_u64(json::array({1}), "n"), 0u);
}

using CoinwRestTest = CoinwVenueTest;

TEST_F(CoinwRestTest, SignedGetCarriesTheThreeHeadersInOrderAndTheSignedQuery) {
    venue.on("GET", "/v1/perpum/account/getUserAssets", ok_reply({{"availableMargin", 1}}));
    venue.on("GET", "/v1/perpum/positions/all", ok_reply(json::array()));
    auto assets =
        run(tolvek::coinw_signed_get(client, "/v1/perpum/account/getUserAssets", {{"quote", "usdt"}}, kKey, kSecret));
    ASSERT_TRUE(assets) << assets.error();
    EXPECT_EQ((*assets)["data"]["availableMargin"], 1);
    auto all = run(tolvek::coinw_signed_get(client, "/v1/perpum/positions/all", {}, kKey, kSecret));
    ASSERT_TRUE(all) << all.error();

    // The second request starts after the first has returned its result, so index 0 is the assets
    // request.
    const auto requests = venue.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "quote=usdt");
    EXPECT_EQ(header_order(requests[0], {"sign", "api_key", "timestamp"}),
              (std::vector<std::string>{"sign", "api_key", "timestamp"}));
    EXPECT_EQ(header(requests[0], "sign"), kAssetsSign);
    EXPECT_EQ(header(requests[0], "api_key"), kKey);
    EXPECT_EQ(header(requests[0], "timestamp"), kTs);
    EXPECT_EQ(requests[1].target, "/v1/perpum/positions/all");
    EXPECT_EQ(header(requests[1], "sign"), kAllPositionsSign);
}

// The body decides the outcome and not the HTTP status: code 0 with status 500 succeeds, while
// code 9 is an error. A body that is not JSON and a venue that does not answer are errors as well.
TEST_F(CoinwRestTest, PublicGetReadsTheEnvelopeWhateverTheStatus) {
    venue.on("GET", "/ok-on-500", Reply::json(R"({"code":0,"data":[1]})", 500));
    venue.on("GET", "/refused", Reply::json(R"({"code":9,"msg":"nope"})"));
    venue.on("GET", "/html", Reply::text("<html>busy</html>", 502));
    venue.on("GET", "/slow", Reply::no_answer());

    auto ok = run(tolvek::coinw_public_get(client, "/ok-on-500", {{"name", "BTC"}}));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["data"], json::array({1}));
    const auto sent = venue.requests("/ok-on-500");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "name=BTC");
    // A public request must carry neither the key nor a signature.
    EXPECT_FALSE(sent[0].headers.contains("sign"));
    EXPECT_FALSE(sent[0].headers.contains("api_key"));

    auto refused = run(tolvek::coinw_public_get(client, "/refused", {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CoinW /refused error: code=9 msg=nope");
    EXPECT_EQ(venue.requests("/refused").at(0).target, "/refused");

    auto html = run(tolvek::coinw_public_get(client, "/html", {}));
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("error decoding response body: ")) << html.error();

    // The short limit replaces the default one, so the test does not have to wait that out.
    auto slow = run(tolvek::coinw_public_get(client, "/slow", {}, std::chrono::milliseconds(100)));
    ASSERT_FALSE(slow);
    EXPECT_FALSE(slow.error().empty());
}

}  // namespace
