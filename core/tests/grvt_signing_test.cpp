/*
 * Checks the path from an order's fields to its signature: the instrument hash and the contract
 * size go into a 32-byte digest, and the digest is signed with a private key given as hex text.
 * Digests are compared with fixed values and with a separate encoder from the test support, and
 * signatures by recovering the signer's address from them. The Order struct supplies one valid
 * order, which the tests vary field by field. The functions under test keep no state between
 * calls, so the tests can run in any order.
 */
#include "grvt/signing.hpp"

#include "grvt_test_verifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using tolvek::Hash32;
using tolvek::hex_lower;

// One order, varied field by field below.
struct Order {
    // The defaults form the base order. Its size 0.015 at 9 decimals becomes 15,000,000 contract
    // units.
    std::string hash = "0x030501";
    std::int32_t decimals = 9;
    double size = 0.015;
    bool buy = true;
    bool reduce = false;
    std::uint64_t sub = 1'234'567'890'123;
    std::uint32_t nonce = 1'234'567;
    std::int64_t expiration = 1'700'000'060'000'000'000;

    std::expected<Hash32, std::string> digest() const {
        return tolvek::grvt_order_digest(hash, decimals, size, buy, reduce, sub, nonce, expiration);
    }
};

// Turns a failure into text as well, so a comparison of two digests shows the error message when
// one of them could not be made.
std::string digest_hex(const Order& o) {
    auto d = o.digest();
    return d ? hex_lower(*d) : "error: " + d.error();
}

TEST(GrvtOrderDigest, MatchesDigestsWorkedOutIndependently) {
    // The first two were worked out with a Keccak and EIP-712 encoder written apart from this code.
    EXPECT_EQ(hex_lower(tolvek::grvt_domain_separator()),
              "72fe716bb0105cb5a449731f4eb044bed644eb0d796360108a39c47064e17247");
    EXPECT_EQ(digest_hex(Order{}), "a32057d2d30fc61c5ba1b77c812f4abf69667fc8ecbeca1640783f0e340f994a");
    // Positional, in field order: 2.5 at 3 decimals is 2,500 units, sold, reduce-only, with the
    // largest 32-bit nonce and a negative expiration.
    Order sell{"0x030501", 3, 2.5, false, true, 5, 0xFFFFFFFF, -1};
    EXPECT_EQ(digest_hex(sell), "969bb7de328ee8dc30f41d9e635c5c7505284d5aafb6c2f73938127f138f478d");

    // And against the test's own encoder, over a negative expiration and a long asset id.
    Order other{"0xABcdef0123456789", 6, 0.75, false, false, 42, 7, -1'000'000};
    // The expected side gets the values already worked out: the hash without "0x" and in lower
    // case, and 0.75 at 6 decimals as 750,000.
    const auto expected = grvt_test::order_digest("abcdef0123456789", 750'000, false, false, 42, 7, -1'000'000);
    EXPECT_EQ(digest_hex(other), grvt_test::hex(expected));
}

TEST(GrvtOrderDigest, InstrumentHashForms) {
    const std::string base = digest_hex(Order{});
    // 62 digits, so 31 bytes: one short of a full asset id, which leaves room to test padding on
    // either side.
    const std::string hash31 = "11223344556677889900aabbccddeeff00112233445566778899aabbccddee";
    auto with = [](std::string hash) {
        Order o;
        o.hash = std::move(hash);
        return digest_hex(o);
    };
    EXPECT_EQ(with("030501"), base);
    EXPECT_EQ(with("0x0x030501"), base);  // every leading "0x" goes
    EXPECT_EQ(with("0x00030501"), base);  // the asset id is a number: leading zero bytes change nothing
    // A short hash is filled with zeros on the left. A zero byte added on the right shifts the
    // number by one byte and so names another asset.
    EXPECT_EQ(with(hash31), with("00" + hash31));
    EXPECT_NE(with(hash31), with(hash31 + "00"));
    // Of more than 32 bytes the first 32 are the asset id.
    EXPECT_EQ(with(hash31 + "ff" + "abcd"), with(hash31 + "ff"));

    struct Bad {
        std::string hash;
        std::string error;
    };
    for (const Bad& bad : std::vector<Bad>{
             {"zz", "invalid instrument_hash: Invalid character at position 0"},
             {"0x12345", "invalid instrument_hash: Odd number of digits"},
             {"0X030501", "invalid instrument_hash: Invalid character at position 1"},  // only a lower-case x
         }) {
        Order o;
        o.hash = bad.hash;
        auto d = o.digest();
        ASSERT_FALSE(d) << bad.hash;
        EXPECT_EQ(d.error(), bad.error);
    }
}

// Each row changes one field of a fresh base order. A field left out of the signed data would give
// the base digest again and fail under its own name.
TEST(GrvtOrderDigest, EverySignedFieldChangesTheDigest) {
    const std::string base = digest_hex(Order{});
    const std::vector<std::pair<std::string, std::function<void(Order&)>>> changes = {
        {"size", [](Order& o) { o.size = 0.016; }},          {"decimals", [](Order& o) { o.decimals = 8; }},
        {"side", [](Order& o) { o.buy = false; }},           {"reduce-only", [](Order& o) { o.reduce = true; }},
        {"sub-account", [](Order& o) { o.sub += 1; }},       {"nonce", [](Order& o) { o.nonce += 1; }},
        {"expiration", [](Order& o) { o.expiration += 1; }}, {"instrument", [](Order& o) { o.hash = "0x030502"; }},
    };
    for (const auto& [name, change] : changes) {
        Order o;
        change(o);
        EXPECT_NE(digest_hex(o), base) << name;
    }
    // A size that rounds to the same contract size signs the same order.
    Order close;
    // Times 10^9 this is 15,000,000.0001, which rounds to the same 15,000,000.
    close.size = 0.0150000000001;
    EXPECT_EQ(digest_hex(close), base);
}

// The conversion is size times 10^decimals, rounded and then held within the unsigned 64-bit
// range: negative values and NaN give 0, values too large give the maximum.
TEST(GrvtOrderDigest, ContractSizeRoundsAndSaturates) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        double size;
        std::int32_t decimals;
        std::uint64_t contract;
    };
    // 2e10 at 9 decimals is 2e19, above the limit of about 1.8e19, so it saturates.
    // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, and still converts
    // exactly. Negative decimals divide: 250 at -2 is 2.5 and rounds to 3.
    const std::vector<Row> rows = {
        {0.015, 9, 15'000'000},
        {1.5, 0, 2},
        {2.5, 0, 3},  // half away from zero, not to even
        {0.0000000005, 9, 1},
        {0.0123456789, 9, 12'345'679},
        {-1.0, 9, 0},
        {-0.4, 0, 0},
        {std::nan(""), 9, 0},
        {2e10, 9, kMax},
        {18446744073709549568.0, 0, 18446744073709549568u},
        {std::numeric_limits<double>::infinity(), 0, kMax},
        {250, -2, 3},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tolvek::grvt_contract_size(row.size, row.decimals), row.contract)
            << row.size << " at " << row.decimals;
    }
    // The nonce is the low 32 bits of the input, so 2^32 + 5 wraps to 5.
    EXPECT_EQ(tolvek::grvt_nonce(4'294'967'296ull + 5), 5u);
    EXPECT_EQ(tolvek::grvt_nonce(1'700'000'000'123ull),
              static_cast<std::uint32_t>(1'700'000'000'123ull % 4'294'967'296ull));
}

// The scale 10^decimals comes from a table of exact powers where std::pow was called: the same
// contract size for every scale the table holds and beyond it, over sizes at and between grid
// steps.
TEST(GrvtOrderDigest, ContractSizeScaleAsStdPowGaveIt) {
    const auto with_pow = [](double size, std::int32_t decimals) {
        const double scaled = std::round(std::pow(10.0, static_cast<double>(decimals)) * size);
        // NaN needs its own test because every comparison with it is false. Both range checks must
        // come before the cast, since converting a double that does not fit is undefined in C++.
        if (std::isnan(scaled) || scaled < 0.0) return std::uint64_t{0};
        if (scaled > 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(scaled);
    };
    for (std::int32_t decimals = -30; decimals <= 30; ++decimals) {
        for (double size : {0.0, 1e-9, 0.000123, 0.015, 0.0123456789, 0.1 + 0.2, 0.5, 1.0, 2.5, 3.0, 12345.678, 1e7,
                            1e12, 1.8446744073709552e19}) {
            EXPECT_EQ(tolvek::grvt_contract_size(size, decimals), with_pow(size, decimals))
                << size << " at " << decimals;
        }
    }
}

// Half the secp256k1 group order. For each valid s, the order minus s is valid too, and the signer
// must return the smaller one.
const std::string kHalfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";

TEST(GrvtSignOrder, DeterministicLowSAndRecoversToTheKey) {
    for (const Order& order : {Order{}, Order{"0x030501", 3, 2.5, false, true, 5, 0xFFFFFFFF, -1}}) {
        const auto digest = order.digest();
        ASSERT_TRUE(digest);
        // Signing twice must give identical results, so the signature cannot depend on fresh
        // random numbers.
        const auto first = tolvek::grvt_sign_order(grvt_test::kKey, *digest);
        const auto second = tolvek::grvt_sign_order(grvt_test::kKey, *digest);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(second);
        EXPECT_EQ(*first, *second);
        // "0x" and 64 digits: leading zeros are kept, and the text comparison with kHalfOrder
        // below relies on that fixed length.
        ASSERT_EQ(first->r.size(), 66u);
        ASSERT_EQ(first->s.size(), 66u);
        EXPECT_TRUE(first->r.starts_with("0x") && first->s.starts_with("0x"));
        EXPECT_EQ(first->r, "0x" + hex_lower(grvt_test::unhex(first->r)));  // lower-case digits
        EXPECT_LE(first->s.substr(2), kHalfOrder);                          // same length: text order is value order
        EXPECT_TRUE(first->v == 27 || first->v == 28) << first->v;
        const grvt_test::Bytes bytes(digest->begin(), digest->end());
        EXPECT_EQ(grvt_test::recover_address(bytes, first->r, first->s, first->v),
                  std::optional<std::string>(grvt_test::kKeyAddress));
    }
}

TEST(GrvtSignOrder, KeyTextIsDecodedAsGiven) {
    const auto digest = Order{}.digest();
    ASSERT_TRUE(digest);
    const std::string key31 = "11223344556677889900aabbccddeeff00112233445566778899aabbccddee";
    const auto short_key = tolvek::grvt_sign_order(key31, *digest);
    const auto padded = tolvek::grvt_sign_order("00" + key31, *digest);
    ASSERT_TRUE(short_key && padded);
    EXPECT_EQ(*short_key, *padded);

    struct Row {
        std::string key;
        std::string prefix;
    };
    // Unlike the instrument hash, a key may not start with "0x". Of the lengths tried, 31 bytes
    // are padded, while 20 and 33 are refused. The last row is the group order itself, one above
    // the largest valid key.
    const std::vector<Row> rows = {
        {std::string("0x") + grvt_test::kKey, "Invalid private key hex: "},
        {"12z4", "Invalid private key hex: "},
        {std::string(64, '0'), "Invalid signing key: "},
        {std::string(40, '1'), "Invalid signing key: "},  // 20 bytes
        {std::string(66, '1'), "Invalid signing key: "},  // 33 bytes
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "Invalid signing key: "},
    };
    for (const Row& row : rows) {
        const auto sig = tolvek::grvt_sign_order(row.key, *digest);
        ASSERT_FALSE(sig) << row.key;
        EXPECT_TRUE(sig.error().starts_with(row.prefix)) << sig.error();
        // Looks for up to ten characters from inside the key, so a message quoting even part of it
        // fails.
        EXPECT_EQ(sig.error().find(row.key.substr(2, 10)), std::string::npos) << "the key shows: " << sig.error();
    }
}

}  // namespace
