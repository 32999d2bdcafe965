#include "base/secp256k1.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace k1 = tolvek::secp256k1;

constexpr const char* kKey = "0123456789012345678901234567890123456789012345678901234567890123";
constexpr const char* kKeyAddress = "0x14791697260e4c9a71f18484c9f997b308e59325";

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Keccak, PartsHashAsTheirJoin) {
    EXPECT_EQ(tolvek::keccak256_concat({bytes("EIP712"), bytes(""), bytes("Domain")}),
              tolvek::keccak256(std::string_view("EIP712Domain")));
    EXPECT_EQ(tolvek::hex_lower(tolvek::keccak256_concat({})),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(HexBytes, DecodesEitherCaseAndNamesTheFault) {
    EXPECT_EQ(tolvek::decode_hex_bytes("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
    EXPECT_EQ(tolvek::decode_hex_bytes(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(tolvek::decode_hex_bytes("0g").error(), "Invalid character at position 1");
    EXPECT_EQ(tolvek::decode_hex_bytes("abc").error(), "Odd number of digits");
    EXPECT_EQ(tolvek::hex_lower(std::vector<std::uint8_t>{0x00, 0xAB}), "00ab");
}

TEST(Secp256k1, ThePrefixRuleIsTheCallers) {
    std::string prefixed = "0x";
    prefixed += kKey;
    const auto stripped = k1::secret_key_from_hex(prefixed, k1::HexPrefix::Strip);
    const auto bare = k1::secret_key_from_hex(kKey, k1::HexPrefix::Keep);
    ASSERT_TRUE(stripped && bare);
    EXPECT_EQ(*stripped, *bare);
    const auto kept = k1::secret_key_from_hex(prefixed, k1::HexPrefix::Keep);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "Invalid private key hex: Invalid character at position 1");
    // Only one lower-case "0x" goes.
    EXPECT_FALSE(k1::secret_key_from_hex("0X" + std::string(kKey), k1::HexPrefix::Strip));
    EXPECT_FALSE(k1::secret_key_from_hex("0x0x" + std::string(kKey), k1::HexPrefix::Strip));
}

TEST(Secp256k1, SignaturesRecoverToTheSignersKey) {
    const auto secret = k1::secret_key_from_hex(kKey, k1::HexPrefix::Keep);
    ASSERT_TRUE(secret);
    const auto pub = k1::public_key(*secret);
    ASSERT_TRUE(pub);
    EXPECT_EQ(k1::address_of(*pub), kKeyAddress);

    const tolvek::Hash32 digest = tolvek::keccak256(std::string_view("message"));
    const auto sig = k1::sign_recoverable(*secret, digest);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(k1::recover_public_key(digest, *sig), *pub);

    auto flipped = *sig;
    flipped.recovery_id ^= 1;
    const auto other = k1::recover_public_key(digest, flipped);
    EXPECT_TRUE(!other || *other != *pub);
    auto out_of_range = *sig;
    out_of_range.recovery_id = 7;
    EXPECT_EQ(k1::recover_public_key(digest, out_of_range).error(), "signature does not parse");
    const tolvek::Hash32 another = tolvek::keccak256(std::string_view("other message"));
    const auto wrong = k1::recover_public_key(another, *sig);
    EXPECT_TRUE(!wrong || *wrong != *pub);

    EXPECT_EQ(k1::address_of(k1::PublicKey{}), "");
}

}  // namespace
