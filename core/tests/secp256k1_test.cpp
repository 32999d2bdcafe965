/*
 * Checks the Keccak, hex and secp256k1 helpers against fixed values, against plain digit-by-digit
 * code and against libsecp256k1 itself. The key tests turn hex text into a secret key or into an
 * exact error text. The signature tests take one fixed key, derive its public key and address,
 * sign digests and recover the signer from the signatures. The last test compares recovery with a
 * slower reference kept here, over about two thousand sound and damaged signatures.
 */
#include "base/secp256k1.hpp"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

namespace k1 = tolvek::secp256k1;

// 64 digits without a prefix. The tests cut, extend and prefix this text by position, so its
// length matters; the address below belongs to its public key and must change with it.
constexpr const char* kKey = "0123456789012345678901234567890123456789012345678901234567890123";
constexpr const char* kKeyAddress = "0x14791697260e4c9a71f18484c9f997b308e59325";

// Only a view of the characters: the text has to outlive the span, which string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The parts are hashed with nothing between them, neither separator nor length, so the empty part
// in the middle leaves no trace.
TEST(Keccak, PartsHashAsTheirJoin) {
    EXPECT_EQ(tolvek::keccak256_concat({bytes("EIP712"), bytes(""), bytes("Domain")}),
              tolvek::keccak256(std::string_view("EIP712Domain")));
    // No parts at all must give the Keccak-256 of empty input. SHA3-256 pads differently and would
    // give another value.
    EXPECT_EQ(tolvek::hex_lower(tolvek::keccak256_concat({})),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(HexBytes, DecodesEitherCaseAndNamesTheFault) {
    EXPECT_EQ(tolvek::decode_hex_bytes("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
    EXPECT_EQ(tolvek::decode_hex_bytes(""), std::vector<std::uint8_t>{});
    // Positions count from zero. "0g" also has an even length, so only the bad digit can be at
    // fault.
    EXPECT_EQ(tolvek::decode_hex_bytes("0g").error(), "Invalid character at position 1");
    EXPECT_EQ(tolvek::decode_hex_bytes("abc").error(), "Odd number of digits");
    EXPECT_EQ(tolvek::hex_lower(std::vector<std::uint8_t>{0x00, 0xAB}), "00ab");
}

// Hex digits are made four bytes at a time and decoded through a table: every byte value, every
// length up to a few words, both cases, against the digits written one by one.
TEST(HexBytes, EveryByteAtEveryLengthBothWays) {
    // The expected text is made from each byte's high half and then its low half: 0xAB gives 'a'
    // and then 'b'.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<std::uint8_t> all(256);
    // The 256 values run downwards from 255, so each byte value occurs once in the buffer.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    for (std::size_t length = 0; length <= 40; ++length) {
        // 7 has no factor in common with 4, so groups of four begin at every offset within a word:
        // starts 0, 7, 14 and 21 leave 0, 3, 2 and 1. The loop condition keeps the window inside
        // the buffer.
        for (std::size_t from = 0; from + length <= all.size(); from += 7) {
            const std::span<const std::uint8_t> bytes(all.data() + from, length);
            std::string expected;
            for (std::uint8_t b : bytes) {
                expected.push_back(kDigits[b >> 4]);
                expected.push_back(kDigits[b & 0x0F]);
            }
            ASSERT_EQ(tolvek::hex_lower(bytes), expected);
            ASSERT_EQ(tolvek::prefixed_hex_lower(bytes), "0x" + expected);
            std::string upper = expected;
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (const std::string& text : {expected, upper}) {
                EXPECT_FALSE(tolvek::hex_bytes_error(text));
                ASSERT_EQ(tolvek::decode_hex_bytes(text), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
                // The target is only half as long as the text describes, and it must be filled
                // from the front without writing past its end. For length 5 the text has 10 digits
                // and the target takes 2 bytes.
                std::vector<std::uint8_t> front(length / 2);
                tolvek::decode_hex_to(text, front);
                EXPECT_TRUE(std::equal(front.begin(), front.end(), bytes.begin()));
            }
        }
    }
}

// The key is decoded into place in one pass and looked at again only when that fails, and the
// error is the one the checks give in their order: a character that is no hex digit (the first),
// then an odd count, then the byte count, then the value.
TEST(Secp256k1, KeyTextErrorsInTheirOrder) {
    struct Row {
        std::string text;
        std::string error;
    };
    const std::string key = kKey;
    // Several rows break more than one rule, to pin which error wins. The 41-character row is odd
    // as well as malformed, and reports the character. The 63-digit row has a wrong size too, and
    // reports the odd count. 46 digits are 23 bytes, one below the shortest accepted. The last row
    // is the group order itself, the first value too large.
    const std::vector<Row> rows = {
        {"12z4", "Invalid private key hex: Invalid character at position 2"},
        {key.substr(0, 40) + "g", "Invalid private key hex: Invalid character at position 40"},
        {key.substr(0, 63) + "G", "Invalid private key hex: Invalid character at position 63"},
        {"x" + key.substr(1), "Invalid private key hex: Invalid character at position 0"},
        {key + "0z", "Invalid private key hex: Invalid character at position 65"},
        {key.substr(0, 63), "Invalid private key hex: Odd number of digits"},
        {"", "Invalid signing key: secret key must be 32 bytes (24 to 31 are padded), got 0"},
        {key.substr(0, 46), "Invalid signing key: secret key must be 32 bytes (24 to 31 are padded), got 23"},
        {key + "00", "Invalid signing key: secret key must be 32 bytes (24 to 31 are padded), got 33"},
        {std::string(64, '0'), "Invalid signing key: secret key is zero or not below the group order"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
         "Invalid signing key: secret key is zero or not below the group order"},
    };
    for (const Row& row : rows) {
        const auto secret = k1::secret_key_from_hex(row.text, k1::HexPrefix::Keep);
        ASSERT_FALSE(secret) << row.text;
        EXPECT_EQ(secret.error(), row.error) << row.text;
    }
    // 24 to 32 bytes are the key with zero bytes in front, in either case.
    for (std::size_t digits = 48; digits <= 64; digits += 2) {
        std::string upper = key.substr(0, digits);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto short_key = k1::secret_key_from_hex(upper, k1::HexPrefix::Keep);
        const auto padded =
            k1::secret_key_from_hex(std::string(64 - digits, '0') + key.substr(0, digits), k1::HexPrefix::Keep);
        ASSERT_TRUE(short_key && padded) << digits;
        EXPECT_EQ(*short_key, *padded);
    }
}

TEST(Secp256k1, ThePrefixRuleIsTheCallers) {
    std::string prefixed = "0x";
    prefixed += kKey;
    const auto stripped = k1::secret_key_from_hex(prefixed, k1::HexPrefix::Strip);
    const auto bare = k1::secret_key_from_hex(kKey, k1::HexPrefix::Keep);
    ASSERT_TRUE(stripped && bare);
    EXPECT_EQ(*stripped, *bare);
    // With Keep the prefix is read as part of the digits. '0' is a valid one, so the fault is the
    // 'x' at position 1.
    const auto kept = k1::secret_key_from_hex(prefixed, k1::HexPrefix::Keep);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "Invalid private key hex: Invalid character at position 1");
    // Only one lower-case "0x" goes.
    EXPECT_FALSE(k1::secret_key_from_hex("0X" + std::string(kKey), k1::HexPrefix::Strip));
    // After one "0x" is removed the text still begins with another, whose 'x' is no digit.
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
    // The lowest bit of the recovery id chooses between the two curve points that share one x
    // coordinate. The other point gives a different key or none, so both outcomes are accepted.
    flipped.recovery_id ^= 1;
    const auto other = k1::recover_public_key(digest, flipped);
    EXPECT_TRUE(!other || *other != *pub);
    auto out_of_range = *sig;
    // Recovery ids run from 0 to 3; anything else must come back as an error value.
    out_of_range.recovery_id = 7;
    EXPECT_EQ(k1::recover_public_key(digest, out_of_range).error(), "signature does not parse");
    // A signature checked against the wrong digest usually still recovers some key. Recovery
    // succeeding therefore proves nothing until the key is compared with the expected one.
    const tolvek::Hash32 another = tolvek::keccak256(std::string_view("other message"));
    const auto wrong = k1::recover_public_key(another, *sig);
    EXPECT_TRUE(!wrong || *wrong != *pub);

    EXPECT_EQ(k1::address_of(k1::PublicKey{}), "");
}

// What recovery answers when it verifies the signature against the recovered key with the library's
// full verification: the answer recover_public_key must give for every input.
std::expected<k1::PublicKey, std::string> recover_and_verify(const tolvek::Hash32& digest,
                                                             const k1::RecoverableSignature& signature) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Starts as the parse error, which then stands whenever the outer condition below is false.
    std::expected<k1::PublicKey, std::string> out = std::unexpected(std::string("signature does not parse"));
    secp256k1_ecdsa_recoverable_signature parsed;
    secp256k1_pubkey key;
    secp256k1_ecdsa_signature plain;
    // The range is tested before the library call because libsecp256k1 treats an id outside 0 to 3
    // as an illegal argument, and its default handler aborts the process. The cases -1 and 4 rely
    // on this order.
    if (signature.recovery_id >= 0 && signature.recovery_id <= 3 &&
        secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &parsed, signature.rs.data(), signature.recovery_id)) {
        if (!secp256k1_ecdsa_recover(ctx, &key, &parsed, digest.data())) {
            out = std::unexpected(std::string("public key recovery failed"));
        } else if (!secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &parsed) ||
                   !secp256k1_ecdsa_verify(ctx, &plain, digest.data(), &key)) {
            out = std::unexpected(std::string("signature verification failed"));
        } else {
            k1::PublicKey compressed{};
            // Goes in as the room available and comes back as the bytes written.
            std::size_t len = compressed.size();
            (void)secp256k1_ec_pubkey_serialize(ctx, compressed.data(), &len, &key, SECP256K1_EC_COMPRESSED);
            out = compressed;
        }
    }
    // The only exit is below this line, so the context is released on each path.
    secp256k1_context_destroy(ctx);
    return out;
}

// s replaced by n - s: the same signature in its high-S form.
k1::RecoverableSignature high_s(k1::RecoverableSignature sig) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // rs holds r in bytes 0 to 31 and s in bytes 32 to 63. Negating a secret key is done modulo
    // the group order, which is exactly n - s. The parameter is a copy, so the caller's signature
    // stays as it was.
    EXPECT_TRUE(secp256k1_ec_seckey_negate(ctx, sig.rs.data() + 32));
    secp256k1_context_destroy(ctx);
    return sig;
}

TEST(Secp256k1, RecoveryAnswersAsRecoveryWithFullVerification) {
    const auto secret = k1::secret_key_from_hex(kKey, k1::HexPrefix::Keep);
    ASSERT_TRUE(secret);
    const auto pub = k1::public_key(*secret);
    ASSERT_TRUE(pub);
    // Signatures as made, in their high-S form with either recovery id, with the other recovery ids,
    // with r or s disturbed, and whole random 64-byte values with every recovery id; over many digests.
    std::map<std::string, int> outcomes;
    tolvek::Hash32 digest = tolvek::keccak256(std::string_view("seed"));
    for (int round = 0; round < 150; ++round) {
        // Each round hashes the digest of the round before, so the inputs vary widely but are the
        // same in every run.
        digest = tolvek::keccak256(digest);
        const auto made = k1::sign_recoverable(*secret, digest);
        ASSERT_TRUE(made);
        std::vector<k1::RecoverableSignature> cases = {*made, high_s(*made)};
        auto high_flipped = high_s(*made);
        // Negating s stands for the mirrored curve point, so the id's parity bit has to flip with
        // it to lead back to the same key.
        high_flipped.recovery_id ^= 1;
        cases.push_back(high_flipped);
        // The three XORs give the other three ids in 0 to 3, and -1 and 4 lie just outside either
        // end.
        for (int recid : {made->recovery_id ^ 1, made->recovery_id ^ 2, made->recovery_id ^ 3, -1, 4}) {
            auto c = *made;
            c.recovery_id = recid;
            cases.push_back(c);
        }
        // Bytes 31 and 63 are the lowest bytes of r and of s, so the flip changes one of them by
        // one.
        for (int byte : {31, 63}) {
            auto c = *made;
            c.rs[byte] ^= 0x01;
            cases.push_back(c);
        }
        k1::RecoverableSignature random;
        // Only the first 16 bytes are hashed. Hashing all 32 would give the very digest of the
        // next round.
        const tolvek::Hash32 a = tolvek::keccak256(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
        const tolvek::Hash32 b = tolvek::keccak256(a);
        std::memcpy(random.rs.data(), a.data(), 32);
        std::memcpy(random.rs.data() + 32, b.data(), 32);
        for (int recid = 0; recid < 4; ++recid) {
            random.recovery_id = recid;
            cases.push_back(random);
        }
        for (const auto& c : cases) {
            const auto expected = recover_and_verify(digest, c);
            const auto got = k1::recover_public_key(digest, c);
            // Compares key with key or error text with error text, so failing for a different
            // reason also counts as a mismatch.
            ASSERT_EQ(got, expected) << "round " << round << " recid " << c.recovery_id;
            ++outcomes[expected ? "recovered" : expected.error()];
        }
        EXPECT_EQ(k1::recover_public_key(digest, *made), *pub);
        // The high-S form with the other recovery id names the signer's own key, so only the
        // verification's refusal of a high s keeps it from passing.
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        secp256k1_ecdsa_recoverable_signature parsed;
        secp256k1_pubkey key;
        ASSERT_TRUE(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &parsed, high_flipped.rs.data(),
                                                                        high_flipped.recovery_id));
        ASSERT_TRUE(secp256k1_ecdsa_recover(ctx, &key, &parsed, digest.data()));
        k1::PublicKey same{};
        std::size_t len = same.size();
        (void)secp256k1_ec_pubkey_serialize(ctx, same.data(), &len, &key, SECP256K1_EC_COMPRESSED);
        secp256k1_context_destroy(ctx);
        ASSERT_EQ(same, *pub);
        ASSERT_EQ(k1::recover_public_key(digest, high_flipped).error(), "signature verification failed");
    }
    // Every outcome was reached many times.
    for (const char* outcome :
         {"recovered", "signature does not parse", "public key recovery failed", "signature verification failed"}) {
        // Three counts follow from the cases: 150 or more recovered from the untouched signatures,
        // 300 unparsable from ids -1 and 4, and 150 or more refused by verification from the
        // flipped high-S form. Failed recovery comes mostly from ids 2 and 3, which need an r so
        // small that it practically never occurs.
        EXPECT_GE(outcomes[outcome], 100) << outcome;
    }
}

}  // namespace
