/*
 * Checks the helpers that signing, number formatting and JSON reading rest on, using fixed
 * literals and comparisons between two forms of one helper. The literals pin a result to a known
 * value; the comparisons then tie an appending or view-based form to the string form, so neither
 * kind is enough alone. Signing tests build on the HMAC tests: they recompute the expected
 * signature with hmac_sha256_hex over a hand-written query text. Tests that depend on time declare
 * a TestClock first, because the timestamp and the signed parameters are read from it.
 * Parameterised suites run their body once per table row, fetched with GetParam().
 */
#include "base/helpers.hpp"
#include "base/clock.hpp"
#include "base/sign_text.hpp"
#include "exchange/frame_json.hpp"
#include "json/accessors.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using tolvek::QueryParams;

TEST(Timestamp, IsTheClockAsDecimalAndFailsBefore1970) {
    testkit::TestClock clock(1'700'000'000'123);
    auto text = tolvek::timestamp_ms_string();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "1700000000123");

    // One millisecond before the epoch. now_ms() gives 0 instead of wrapping to a huge unsigned
    // value, while the text form reports failure, so "0" is not handed out as a timestamp.
    clock.set(-1);
    EXPECT_EQ(tolvek::now_ms(), 0u);
    EXPECT_FALSE(tolvek::timestamp_ms_string().has_value());
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates the output), digests as Base64.
struct HmacCase {
    // Key and data are byte strings, not text: rows fill them with bytes such as 0xaa, and their
    // length comes from the string's size.
    std::string key;
    std::string data;
    // The expected digest in lower-case hex, 64 digits for SHA-256 and 96 for SHA-384, as both
    // suites share this struct. The comparison is by text, so upper-case digits here would fail.
    const char* hex;
};

class HmacRfc4231 : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacRfc4231, MatchesTheDigest) {
    const auto& c = GetParam();
    auto hex = tolvek::hmac_sha256_hex(c.key, c.data);
    // Stops the test before the result is dereferenced; a failed HMAC holds an error text and no
    // digest.
    ASSERT_TRUE(hex.has_value()) << hex.error();
    EXPECT_EQ(*hex, c.hex);

    auto b64 = tolvek::hmac_sha256_base64(c.key, c.data);
    ASSERT_TRUE(b64.has_value());
    // A digest of 32 bytes is ten groups of three and a rest of two, so eleven groups of four
    // characters, 44 in all, the last ending in one '='.
    EXPECT_EQ(b64->size(), 44u);
    // The expected Base64 is derived from the row's hex digest, so one table serves both output
    // forms. It leans on hex_decode and base64_encode, which the Codecs test checks against
    // literals.
    EXPECT_EQ(*b64, tolvek::base64_encode(*tolvek::hex_decode(c.hex)));
}

// SHA-256 works on 64-byte blocks. The keys of 20, 4, 20 and 25 bytes fit and are padded with
// zeros, while the 131-byte keys go over the block and take the other path. The 25-byte key is
// written as hex and decoded, as its bytes 0x01 to 0x19 are not printable.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacRfc4231,
    ::testing::Values(
        HmacCase{std::string(20, '\x0b'), "Hi There",
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Jefe", "what do ya want for nothing?",
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{std::string(20, '\xaa'), std::string(50, '\xdd'),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{*tolvek::hex_decode("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Keys longer than the block size are hashed first.
        HmacCase{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{std::string(131, '\xaa'),
                 "This is a test using a larger than block-size key and a larger than block-size data. The key "
                 "needs to be hashed before being used by the HMAC algorithm.",
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}));

// The same RFC 4231 cases for HMAC-SHA384 (96 hex digits each); case 5 again left out.
class HmacSha384Rfc4231 : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacSha384Rfc4231, MatchesTheDigest) {
    const auto& c = GetParam();
    auto hex = tolvek::hmac_sha384_hex(c.key, c.data);
    ASSERT_TRUE(hex.has_value()) << hex.error();
    EXPECT_EQ(*hex, c.hex);
    // The raw form must carry the same 48 bytes that the hex form prints, so encoding it has to
    // give the row's text again.
    auto raw = tolvek::hmac_sha384(c.key, c.data);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(tolvek::hex_encode(*raw), c.hex);
}

// At 131 bytes the long keys exceed this hash's 128-byte block by only three, so they reach the
// hashed-key path here as well; a key of 65 to 128 bytes would do so for SHA-256 alone.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacSha384Rfc4231,
    ::testing::Values(
        HmacCase{std::string(20, '\x0b'), "Hi There",
                 "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        HmacCase{"Jefe", "what do ya want for nothing?",
                 "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        HmacCase{std::string(20, '\xaa'), std::string(50, '\xdd'),
                 "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
        HmacCase{*tolvek::hex_decode("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
                 "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
        // A key longer than SHA-384's 128-byte block is hashed first.
        HmacCase{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        HmacCase{std::string(131, '\xaa'),
                 "This is a test using a larger than block-size key and a larger than block-size data. The key "
                 "needs to be hashed before being used by the HMAC algorithm.",
                 "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
        // An empty key is a valid key.
        HmacCase{"", "",
                 "6c1f2ee938fad2e24bd91298474382ca218c75db3d83e114b3d4367776d14d3551289e75e8209cd4b792302840234adc"}));

// Compares with Base64 literals rather than with the project's own encoder, so a mistake shared by
// the encoder and the HMAC form would show up here. Empty key and empty message still have a
// digest and must not be treated as an error.
TEST(Hmac, KnownBase64AndEmptyInputs) {
    EXPECT_EQ(*tolvek::hmac_sha256_base64("Jefe", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
    auto empty = tolvek::hmac_sha256_base64("", "");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0=");
}

TEST(SignQueryParams, SortsByKeyAndAppendsTheSignatureLast) {
    testkit::TestClock clock(1'700'000'000'000);
    auto signed_params = tolvek::sign_query_params({{"symbol", "BTC-USDT"}, {"leverage", "5"}}, "secret");
    ASSERT_TRUE(signed_params.has_value());
    // Two caller parameters, the added recvWindow and timestamp, and the signature make five.
    ASSERT_EQ(signed_params->size(), 5u);
    // The added pairs are sorted in with the caller's: recvWindow lands between leverage and
    // symbol. Appending them after the sort would change the signed text and with it the
    // signature.
    const QueryParams expected_head{
        {"leverage", "5"}, {"recvWindow", "5000"}, {"symbol", "BTC-USDT"}, {"timestamp", "1700000000000"}};
    EXPECT_EQ(QueryParams(signed_params->begin(), signed_params->begin() + 4), expected_head);
    EXPECT_EQ((*signed_params)[4].first, "signature");
    // The signed text is the sorted pairs as key=value joined by '&', without the signature
    // itself.
    EXPECT_EQ((*signed_params)[4].second,
              *tolvek::hmac_sha256_hex("secret", "leverage=5&recvWindow=5000&symbol=BTC-USDT&timestamp=1700000000000"));
}

TEST(SignQueryParams, EqualKeysKeepTheirOrderAndNothingIsEncoded) {
    testkit::TestClock clock(5);
    // Sorting is by byte value, so "Z" (0x5a) comes before "a" (0x61). The two "b" pairs must stay
    // as given, 2 before 1, which calls for a stable sort. The value "x y&z" goes into the signed
    // text as it is, with its space and '&'.
    auto signed_params = tolvek::sign_query_params({{"b", "2"}, {"a", "x y&z"}, {"b", "1"}, {"Z", "u"}}, "k");
    ASSERT_TRUE(signed_params.has_value());
    const QueryParams expected{{"Z", "u"}, {"a", "x y&z"},         {"b", "2"},
                               {"b", "1"}, {"recvWindow", "5000"}, {"timestamp", "5"}};
    // Leaving out the last element drops the signature, which is checked on its own below.
    EXPECT_EQ(QueryParams(signed_params->begin(), signed_params->end() - 1), expected);
    EXPECT_EQ(signed_params->back().second,
              *tolvek::hmac_sha256_hex("k", "Z=u&a=x y&z&b=2&b=1&recvWindow=5000&timestamp=5"));

    // Without caller parameters the result is not empty: the two added pairs and the signature
    // remain.
    auto empty = tolvek::sign_query_params({}, "k");
    ASSERT_TRUE(empty.has_value());
    ASSERT_EQ(empty->size(), 3u);
    EXPECT_EQ((*empty)[0].first, "recvWindow");
    EXPECT_EQ((*empty)[1].first, "timestamp");
    EXPECT_EQ((*empty)[2].first, "signature");
}

// sign_query_views takes the time as text, while sign_query_params reads the clock. The clock is
// therefore set to the same 1700000000000 that is passed in; a difference would change the last
// digits and every signature.
TEST(SignQueryViews, TheViewsAndSignatureAreThoseOfTheCopyingForm) {
    testkit::TestClock clock(1'700'000'000'000);
    // The cases cover no parameters, a plain pair, and a list with equal keys that also brings its
    // own timestamp and recvWindow. For that last one the test asks that both forms treat the
    // caller's pairs alike.
    const std::vector<QueryParams> cases = {
        {},
        {{"symbol", "BTC-USDT"}, {"leverage", "5"}},
        {{"b", "2"}, {"a", "x y&z"}, {"b", "1"}, {"Z", "u"}, {"timestamp", "caller's"}, {"recvWindow", "1"}},
    };
    for (const QueryParams& params : cases) {
        // The two outputs follow different rules, and the old contents show it: the stale pair in
        // order must be replaced, while the signature is appended after the text already there. A
        // caller that reuses a signature string has to clear it itself.
        std::vector<tolvek::QueryView> order = {{"left", "over"}};
        std::string signature = "kept:";
        ASSERT_TRUE(tolvek::sign_query_views(params, "1700000000000", "k", order, signature));
        auto copied = tolvek::sign_query_params(params, "k");
        ASSERT_TRUE(copied.has_value());
        // The copying form holds the signature as one more pair at its end; the view form returns
        // it separately. With empty params that is 2 + 1 == 3.
        ASSERT_EQ(order.size() + 1, copied->size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i].first, (*copied)[i].first) << i;
            EXPECT_EQ(order[i].second, (*copied)[i].second) << i;
        }
        EXPECT_EQ(signature, "kept:" + copied->back().second);
    }
}

// Each append form must leave the "head" text in place and add exactly what the matching string
// form returns. The inputs are an empty pair, a short one, and a key and message longer than the
// blocks of both hashes.
TEST(AppendHmac, AppendsWhatTheStringFormsGiveAlsoOverItsOwnText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"Jefe", "what do ya want for nothing?"}, {std::string(131, '\xaa'), std::string(300, 'm')}};
    for (const auto& [secret, message] : cases) {
        std::string hex = "head";
        ASSERT_TRUE(tolvek::append_hmac_sha256_hex(hex, secret, message));
        EXPECT_EQ(hex, "head" + *tolvek::hmac_sha256_hex(secret, message));
        std::string b64 = "head";
        ASSERT_TRUE(tolvek::append_hmac_sha256_base64(b64, secret, message));
        EXPECT_EQ(b64, "head" + *tolvek::hmac_sha256_base64(secret, message));
        std::string hex384 = "head";
        ASSERT_TRUE(tolvek::append_hmac_sha384_hex(hex384, secret, message));
        EXPECT_EQ(hex384, "head" + *tolvek::hmac_sha384_hex(secret, message));

        // The message may be the very text the digest is appended to, even when that grows it.
        std::string own = message;
        // Gives up spare capacity so that adding 96 digits is likely to move the text to new
        // storage. The message refers to that same text, so the digest has to be finished before
        // the string grows; reading the message afterwards could touch freed memory.
        own.shrink_to_fit();
        ASSERT_TRUE(tolvek::append_hmac_sha384_hex(own, secret, own));
        EXPECT_EQ(own, message + *tolvek::hmac_sha384_hex(secret, message));
    }
    // Lengths 0 to 6 take in each Base64 ending: no padding, two '=' and one '='.
    for (const std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::string out = "x";
        tolvek::append_base64(out, bytes);
        EXPECT_EQ(out, "x" + tolvek::base64_encode(bytes)) << bytes;
        out = "x";
        tolvek::append_hex(out, bytes);
        EXPECT_EQ(out, "x" + tolvek::hex_encode(bytes)) << bytes;
    }
    // The loop only shows that two forms agree with each other; these literals fix what they agree
    // on.
    EXPECT_EQ(tolvek::base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(tolvek::base64_encode("fooba"), "Zm9vYmE=");
    EXPECT_EQ(tolvek::base64_encode("foob"), "Zm9vYg==");
    // A byte below 0x10 keeps its leading zero, and 0xfe must not be sign-extended where char is
    // signed.
    EXPECT_EQ(tolvek::hex_encode("\x01\xfe"), "01fe");
}

struct RoundCase {
    // One row is the input value with its step, then the expected results of rounding down and up.
    // A value already on the grid has the same result in both directions.
    double value;
    double step;
    double down;
    double up;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name a failing row; without it
// the struct would be shown as raw bytes.
void PrintTo(const RoundCase& c, std::ostream* os) {
    *os << fmt::format("{} step {}", c.value, c.step);
}

class RoundToStep : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundToStep, MovesToTheGridInBothDirections) {
    const auto& c = GetParam();
    const double down = tolvek::round_to_step(c.value, c.step, false);
    const double up = tolvek::round_to_step(c.value, c.step, true);
    // Compared exactly, not within a tolerance: the result must be the very double that the
    // literal names. For 0.3 with step 0.1, a plain 3 * 0.1 gives 0.30000000000000004 and would
    // fail.
    EXPECT_EQ(down, c.down) << fmt::format("down gave {}", down);
    EXPECT_EQ(up, c.up) << fmt::format("up gave {}", up);
}

// Down means towards minus infinity, not towards zero: -7 with step 5 goes to -10, and up to -5.
// The value 0.35 with step 0.1 lies between grid points and gives 0.3 and 0.4.
INSTANTIATE_TEST_SUITE_P(Cases, RoundToStep,
                         ::testing::Values(RoundCase{0.12345, 0.001, 0.123, 0.124}, RoundCase{7, 5, 5, 10},
                                           RoundCase{-7, 5, -10, -5}, RoundCase{0.2, 0.1, 0.2, 0.2},
                                           // On the grid despite 0.3 / 0.1 being just below 3.
                                           RoundCase{0.3, 0.1, 0.3, 0.3},
                                           // Relative noise of a large quotient.
                                           RoundCase{1234567.89, 0.01, 1234567.89, 1234567.89},
                                           RoundCase{0.35, 0.1, 0.3, 0.4}, RoundCase{1.5e-7, 1e-7, 1e-7, 2e-7},
                                           RoundCase{0.0, 0.001, 0.0, 0.0}, RoundCase{12.0, 0.5, 12.0, 12.0}));

TEST(RoundToStep, NonPositiveStepKeepsTheValue) {
    EXPECT_EQ(tolvek::round_to_step(0.12345, 0.0, false), 0.12345);
    EXPECT_EQ(tolvek::round_to_step(0.12345, -1.0, true), 0.12345);
    // NaN compares false with everything, so a test written as step <= 0 would let it through and
    // spoil the result.
    EXPECT_EQ(tolvek::round_to_step(3.3, std::numeric_limits<double>::quiet_NaN(), true), 3.3);
}

// Counts the digits after the point up to the last one that is not zero: "25.050" has 05 left and
// gives 2, "0.00001000" gives 5. Text without a point, with nothing after it, or empty gives 0.
TEST(StepDecimals, CountsTheFractionWithoutTrailingZeros) {
    const std::vector<std::pair<const char*, std::size_t>> cases = {
        {"0.01000000", 2}, {"0.10000000", 1}, {"1.00000000", 0}, {"10", 0}, {"0.5", 1},        {"0.00001000", 5},
        {"100.0", 0},      {"0.0001000", 4},  {"1.", 0},         {"", 0},   {"0.00000001", 8}, {"25.050", 2},
    };
    for (const auto& [text, decimals] : cases) EXPECT_EQ(tolvek::step_decimals(text), decimals) << text;
}

// The digits are the fewest that name the double, written out in full at both ends of the range. A
// whole number has no point, so 5.0 is "5".
TEST(PlainDecimal, ShortestTextWithoutExponent) {
    EXPECT_EQ(tolvek::plain_decimal(0.1), "0.1");
    EXPECT_EQ(tolvek::plain_decimal(0.0000001), "0.0000001");
    EXPECT_EQ(tolvek::plain_decimal(5.0), "5");
    EXPECT_EQ(tolvek::plain_decimal(1e21), "1000000000000000000000");
}

TEST(JsonStr, ReadsNumbersOnlyFromText) {
    const auto j = nlohmann::json::parse(R"({"n": 1.5, "t": "1.5", "e": "1e-3", "neg": "-2.25", "plus": "+4",
        "inf": "inf", "nan": "NaN", "blank": " 1.5", "bad": "1.5x", "null": null, "b": true, "empty": "",
        "u": "+5", "m": "-1", "f": "1.0", "big": "18446744073709551615", "over": "18446744073709551616",
        "huge": "1e400"})");
    // A JSON number is not converted, only a JSON string. The result 0 therefore also stands for
    // unreadable, and a caller cannot tell it from a real zero.
    EXPECT_EQ(tolvek::json_str_f64(j, "n"), 0.0);
    EXPECT_EQ(tolvek::json_str_f64(j, "t"), 1.5);
    EXPECT_EQ(tolvek::json_str_f64(j, "e"), 0.001);
    EXPECT_EQ(tolvek::json_str_f64(j, "neg"), -2.25);
    EXPECT_EQ(tolvek::json_str_f64(j, "plus"), 4.0);
    // Venue text that is not a finite number is unreadable, like any other bad text.
    for (const char* field : {"inf", "huge", "nan", "blank", "bad", "null", "b", "empty", "missing"}) {
        EXPECT_EQ(tolvek::json_str_f64(j, field), 0.0) << field;
    }
    // Looking up a key in something that is not an object must give the fallback; nlohmann's own
    // operator[] with a string key throws on an array.
    EXPECT_EQ(tolvek::json_str_f64(nlohmann::json::array({"1.5"}), "0"), 0.0);

    EXPECT_EQ(tolvek::json_str_u64(j, "u"), 5u);
    // The largest 64-bit value still reads; one more, under "over", is refused instead of wrapping
    // to 0.
    EXPECT_EQ(tolvek::json_str_u64(j, "big"), 18446744073709551615ull);
    // Unlike the double reader, this one reports unreadable text as nullopt. "1.0" is refused
    // although its value is whole.
    for (const char* field : {"m", "f", "over", "n", "blank", "empty", "missing"}) {
        EXPECT_EQ(tolvek::json_str_u64(j, field), std::nullopt) << field;
    }
    EXPECT_EQ(tolvek::json_str_u64(nlohmann::json("5"), "x"), std::nullopt);
}

// Configuration values keep the words for infinity and not-a-number; venue data reads only finite
// numbers. nullopt stands for "unreadable"; NaN is compared by its class.
struct DecimalCase {
    const char* text;
    // What parse_f64_decimal should return; the field below it is the same for parse_f64_finite.
    std::optional<double> decimal;
    std::optional<double> finite;
};

TEST(DecimalReaders, ConfigurationRuleAndVenueRule) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    // The two rules part where a value is not finite: "1e400" overflows to infinity under the
    // first and is unreadable under the second. The largest double, 1.7976931348623157e308, passes
    // both, and 1.8e308 is just past it. The whole text must be used up, so "infinit" is refused
    // although it starts with "inf".
    const DecimalCase cases[] = {
        {"1.5", 1.5, 1.5},
        {"-2.25", -2.25, -2.25},
        {"+4", 4.0, 4.0},
        {"1e-3", 0.001, 0.001},
        {"1e-400", 0.0, 0.0},  // underflow is a (zero) number
        {"1.7976931348623157e308", 1.7976931348623157e308, 1.7976931348623157e308},
        {"inf", kInf, std::nullopt},
        {"INF", kInf, std::nullopt},
        {"-Infinity", -kInf, std::nullopt},
        {"+inf", kInf, std::nullopt},
        {"1e400", kInf, std::nullopt},
        {"-1e400", -kInf, std::nullopt},
        {"1.8e308", kInf, std::nullopt},
        {"nan", kNan, std::nullopt},
        {"-NaN", kNan, std::nullopt},
        {"nan(1)", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1x", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"infinit", std::nullopt, std::nullopt},
    };
    // Absence is settled first, so the dereferences below have a value. NaN needs its own branch
    // because it is unequal even to itself.
    auto same = [](std::optional<double> got, std::optional<double> want) {
        if (!got || !want) return got.has_value() == want.has_value();
        if (std::isnan(*want)) return std::isnan(*got);
        return *got == *want;
    };
    simdjson::ondemand::parser parser;
    for (const auto& c : cases) {
        const auto decimal = tolvek::parse_f64_decimal(c.text);
        const auto finite = tolvek::parse_f64_finite(c.text);
        // In the failure message -1 stands for no value; none of the rows expects -1.
        EXPECT_TRUE(same(decimal, c.decimal)) << '"' << c.text << "\" decimal gave " << decimal.value_or(-1.0);
        EXPECT_TRUE(same(finite, c.finite)) << '"' << c.text << "\" finite gave " << finite.value_or(-1.0);

        // The venue readers of both JSON libraries follow the finite rule, 0 for unreadable text.
        const nlohmann::json object = {{"v", c.text}};
        EXPECT_EQ(tolvek::json_str_f64(object, "v"), c.finite.value_or(0.0)) << c.text;
        // simdjson reads a little past the end of its input, hence the padded copy. The document
        // refers to both this buffer and the parser, so they have to outlive it.
        const simdjson::padded_string frame(object.dump());
        auto doc = parser.iterate(frame);
        const auto framed = tolvek::frame_json::text_f64(doc["v"]);
        EXPECT_TRUE(same(framed, c.finite)) << '"' << c.text << "\" frame reader gave " << framed.value_or(-1.0);
    }
}

TEST(Codecs, HexAndBase64RoundTripAndRefuseBadInput) {
    // The length is given because the first byte is NUL; built from the literal alone, the string
    // would be empty.
    const std::string bytes("\x00\x01\xfe\xff", 4);
    EXPECT_EQ(tolvek::hex_encode(bytes), "0001feff");
    // Decoding takes either case, although encoding writes lower case.
    EXPECT_EQ(tolvek::hex_decode("0001FEff"), bytes);
    // Half a byte is left over with three digits; the next input has an even length but no hex
    // digits.
    EXPECT_EQ(tolvek::hex_decode("abc"), std::nullopt);
    EXPECT_EQ(tolvek::hex_decode("zz"), std::nullopt);

    // RFC 4648 vectors.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(tolvek::base64_encode(plain), encoded);
        EXPECT_EQ(tolvek::base64_decode(encoded), plain);
    }
    // The bits of ff fe split into 63, 63 and 56, which the standard alphabet writes as "//4"; the
    // URL alphabet would have underscores.
    EXPECT_EQ(tolvek::base64_encode("\xff\xfe"), "//4=");
    // Refused in turn: a length that is not a multiple of four, '=' before a data character, three
    // '=' in one group, and a character outside the alphabet in text of valid length.
    EXPECT_EQ(tolvek::base64_decode("Zm9"), std::nullopt);
    EXPECT_EQ(tolvek::base64_decode("Zm=v"), std::nullopt);
    EXPECT_EQ(tolvek::base64_decode("Z==="), std::nullopt);
    EXPECT_EQ(tolvek::base64_decode("Zm9v!A=="), std::nullopt);
}

}  // namespace
