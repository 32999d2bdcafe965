/*
 * Checks Hyperliquid signing from the hashes up to the finished signature. An encoded action and a
 * nonce give a connection id, that gives an agent digest, and the digest is signed and then
 * checked by recovering the public key from the signature. Known values pin the hashes and one
 * signature, while fault functions passed to detail::sign_digest disturb a signature before the
 * check, to reach its retries and diagnoses. Many comparisons expect signing to be deterministic:
 * the same key and digest must give the same r, s and v.
 */
#include "base/log.hpp"
#include "hyperliquid/msgpack.hpp"
#include "hyperliquid/signing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolvek::Hash32;
using tolvek::hex_lower;

// A widely published test key (never funded) and its Ethereum address.
constexpr const char* kKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
// Written in lower case because the tests compare addresses as plain text.
constexpr const char* kKeyAddress = "0x14791697260e4c9a71f18484c9f997b308e59325";

std::string hex(const Hash32& h) {
    return hex_lower(h);
}

// Pins each stage of the hashing by itself, so a failure shows which stage changed: the type hash,
// the domain separator, the connection id or the final digest.
TEST(HyperliquidSigning, HashesOfTheLeverageExample) {
    EXPECT_EQ(hex(tolvek::keccak256(std::string_view("Agent(string source,bytes32 connectionId)"))),
              "26f05c2f7239b6983075e58321292d77b3aa173d19b27257ac96ab362570f508");
    EXPECT_EQ(hex(tolvek::hyperliquid_domain_separator()),
              "d79297fcdf2ffcd4ae223d01edaa2ba214ff8f401d7c9300d995d17c82aa4040");
    // Keccak, not SHA3-256 (whose hash of "" is a7ffc6f8...).
    EXPECT_EQ(hex(tolvek::keccak256(std::string_view(""))),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");

    const auto action = tolvek::encode_hyperliquid_leverage_action(3, true, 5);
    const Hash32 connection = tolvek::hyperliquid_connection_id(action, 1'700'000'000'000);
    EXPECT_EQ(hex(connection), "90f4a0173d6e1c9c1dd6a1ad0bcd3ae5c8bbd3edc06af5892d29010157aa8d27");
    // The connection id is the hash of the action, the nonce big-endian and the vault byte 00.
    auto hashed = action;
    // 1'700'000'000'000 is 0x18bcfe56800, which fills the first eight bytes with leading zeros;
    // the ninth is the vault byte.
    hashed.insert(hashed.end(), {0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00, 0x00});
    EXPECT_EQ(tolvek::keccak256(hashed), connection);
    EXPECT_EQ(hex(tolvek::hyperliquid_agent_digest(connection)),
              "b011ad8d9a91249402141856d50c92f3d67e65d31af226b9117c98e2ac8164a1");
}

TEST(HyperliquidSigning, MatchesThePublishedL1SignatureAndKeepsLeadingZeros) {
    // {"type":"dummy","num":100000000000} with nonce 0 and no vault: the venue's reference signature,
    // whose r begins with a zero digit.
    tolvek::MsgpackBuffer action = {0x82};
    // In MessagePack 0x82 opens a map of two pairs, so exactly two keys with their values must
    // follow. The bytes are hashed as written, so another order of the pairs would give another
    // signature.
    tolvek::msgpack_write_str(action, "type");
    tolvek::msgpack_write_str(action, "dummy");
    tolvek::msgpack_write_str(action, "num");
    // The number does not fit in 32 bits, so this also exercises the writer's 64-bit integer form.
    tolvek::msgpack_write_int(action, 100'000'000'000);
    tolvek::log::Capture capture;
    auto sig = tolvek::sign_hyperliquid_action(action, 0, kKey);
    ASSERT_TRUE(sig.has_value()) << sig.error();
    // All 64 digits must be there: printed as a plain number, r would lose its leading zero and
    // have 63.
    EXPECT_EQ(sig->r, "0x053749d5b30552aeb2fca34b530185976545bb22d0b3ce6f62e31be961a59298");
    EXPECT_EQ(sig->s, "0x755c40ba9bf05223521753995abb2f73ab3229be8ec921f350cb447e384d8ed8");
    // v is 27 plus the recovery id, so 27 stands for id 0 and 28 for id 1.
    EXPECT_EQ(sig->v, 27);
    EXPECT_TRUE(capture.records().empty()) << "a first-attempt success logs nothing";
}

TEST(HyperliquidSigning, KeyTextFormsAndTheDerivedAddress) {
    const auto action = tolvek::encode_hyperliquid_order_action(4, true, "2.5075", "13.2", false);
    auto with_prefix = tolvek::sign_hyperliquid_action(action, 1'700'000'000'000, kKey);
    auto bare = tolvek::sign_hyperliquid_action(action, 1'700'000'000'000, std::string(kKey).substr(2));
    auto upper = tolvek::sign_hyperliquid_action(action, 1'700'000'000'000,
                                                 "0x0123456789012345678901234567890123456789012345678901234567890123");
    ASSERT_TRUE(with_prefix && bare && upper);
    // Equal r, s and v show that the 0x prefix has no influence on the key that is read.
    EXPECT_EQ(with_prefix->r, bare->r);
    EXPECT_EQ(with_prefix->s, bare->s);
    EXPECT_EQ(with_prefix->v, bare->v);
    // 66 characters are "0x" and two digits for each of the 32 bytes.
    EXPECT_EQ(with_prefix->r.size(), 66u);
    EXPECT_EQ(with_prefix->s.size(), 66u);
    EXPECT_TRUE(with_prefix->v == 27 || with_prefix->v == 28);

    EXPECT_EQ(tolvek::hyperliquid_address_from_key(kKey), std::optional<std::string>(kKeyAddress));
    auto signer = tolvek::HyperliquidSigner::from_key(kKey);
    ASSERT_TRUE(signer);
    EXPECT_EQ((*signer)->address(), kKeyAddress);
    // The public key is in compressed form, where a first byte of 02 marks an even y and 03 an odd
    // one.
    EXPECT_EQ(hex_lower((*signer)->public_key()).substr(0, 2), "02");

    // A key of 31 bytes signs as the same key with a leading zero byte.
    const std::string key31 = "11223344556677889900aabbccddeeff00112233445566778899aabbccddee";
    auto short_key = tolvek::sign_hyperliquid_action(action, 7, key31);
    // key31 has 62 digits, so the added 00 makes up the full 64.
    auto padded = tolvek::sign_hyperliquid_action(action, 7, "00" + key31);
    ASSERT_TRUE(short_key && padded);
    EXPECT_EQ(short_key->r, padded->r);
    EXPECT_EQ(short_key->s, padded->s);
}

// A key passes two stages, each with its own error prefix: first the text must decode as hex, then
// the bytes must form a valid key. Neither error may quote the key.
TEST(HyperliquidSigning, RejectsBadKeysWithoutShowingThem) {
    const auto action = tolvek::encode_hyperliquid_leverage_action(3, true, 5);
    struct Row {
        std::string key;
        const char* prefix;
    };
    const std::string digits64 = std::string(kKey).substr(2);
    // Only a lower-case 0x is taken as a prefix, so the X of 0X counts as a bad digit, and abc has
    // an odd number of digits. 46 and 66 ones do decode, but to 23 and 33 bytes, which are refused
    // as keys.
    const std::vector<Row> rows = {
        {"0X" + digits64, "Invalid private key hex: "},
        {"0x12z4", "Invalid private key hex: "},
        {"abc", "Invalid private key hex: "},
        {"", "Invalid signing key: "},
        {std::string(46, '1'), "Invalid signing key: "},
        {std::string(66, '1'), "Invalid signing key: "},
        {std::string(64, '0'), "Invalid signing key: "},
        // The group order itself is out of range.
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "Invalid signing key: "},
    };
    for (const auto& row : rows) {
        auto sig = tolvek::sign_hyperliquid_action(action, 1, row.key);
        ASSERT_FALSE(sig.has_value()) << row.key;
        EXPECT_TRUE(sig.error().starts_with(row.prefix)) << sig.error();
        // Eight characters from the middle of a long key cannot turn up in the message by chance,
        // while the rest of a short key might. The size check also keeps substr from throwing on a
        // key of fewer than two characters.
        if (row.key.size() > 8) {
            EXPECT_EQ(sig.error().find(row.key.substr(2, 8)), std::string::npos) << sig.error();
        }
    }
    EXPECT_FALSE(tolvek::hyperliquid_address_from_key("nothex").has_value());
}

// Attempt-by-attempt disturbance of the signature to reach the self-check's other paths.
void flip_recovery_on_first(int attempt, std::array<std::uint8_t, 64>&, int& recid) {
    // The lowest bit of the recovery id tells which of two mirrored points was used. Flipping it
    // leaves the signature well formed but makes recovery yield another key.
    if (attempt == 1) recid ^= 1;
}
// Disturbs every attempt, so that no retry can succeed.
void flip_recovery_always(int, std::array<std::uint8_t, 64>&, int& recid) {
    recid ^= 1;
}
// Gives two kinds of failure in one run: a zeroed signature, from which no key can be recovered,
// and then wrong recovery ids. This shows which attempt the final error reports.
void zero_r_then_flip(int attempt, std::array<std::uint8_t, 64>& rs, int& recid) {
    if (attempt == 1)
        rs.fill(0);
    else
        recid ^= 1;
}

TEST(HyperliquidSigning, SelfCheckRetriesAndGivesUpAfterThreeAttempts) {
    auto signer = tolvek::HyperliquidSigner::from_key(kKey);
    ASSERT_TRUE(signer);
    const Hash32 digest = tolvek::hyperliquid_agent_digest(
        tolvek::hyperliquid_connection_id(tolvek::encode_hyperliquid_leverage_action(3, true, 5), 1'700'000'000'000));
    // The undisturbed signature is the reference; a retry that succeeds has to return exactly this
    // one.
    const auto clean = (*signer)->sign_digest(digest);
    ASSERT_TRUE(clean);

    {
        tolvek::log::Capture capture;
        // Only attempt 1 is disturbed, so attempt 2 passes and its signature is returned, with one
        // mismatch and one recovery message in the log.
        auto sig = tolvek::detail::sign_digest(**signer, digest, flip_recovery_on_first);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->r, clean->r);
        EXPECT_EQ(sig->v, clean->v);
        EXPECT_EQ(capture.count("Hyperliquid ECDSA: self-verify mismatch attempt 1/3 sig_r="), 1u);
        EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                     "Hyperliquid: ECDSA self-verify recovered after 2 attempt(s); previous diag: "
                                     "self-verify mismatch attempt 1/3"));
        EXPECT_TRUE(capture.contains("expected_vk=" + hex_lower((*signer)->public_key())));
    }
    {
        tolvek::log::Capture capture;
        auto sig = tolvek::detail::sign_digest(**signer, digest, flip_recovery_always);
        ASSERT_FALSE(sig);
        EXPECT_TRUE(sig.error().starts_with("Hyperliquid: ECDSA self-verify failed after 3 attempts (")) << sig.error();
        EXPECT_NE(sig.error().find("restart"), std::string::npos);
        // The error carries the diagnosis of the third attempt, while the log has one line for
        // each of the three.
        EXPECT_NE(sig.error().find(". Last diagnosis: self-verify mismatch attempt 3/3 sig_r="), std::string::npos);
        EXPECT_EQ(capture.count("Hyperliquid ECDSA: self-verify mismatch attempt"), 3u);
        EXPECT_FALSE(capture.contains("recovered after"));
    }
    {
        tolvek::log::Capture capture;
        auto sig = tolvek::detail::sign_digest(**signer, digest, zero_r_then_flip);
        ASSERT_FALSE(sig);
        EXPECT_TRUE(capture.contains("Hyperliquid ECDSA: self-verify recover failed attempt 1/3: "));
        // Attempt 1 failed in recovery, yet the error names the mismatch of attempt 3: the last
        // diagnosis replaces the earlier ones.
        EXPECT_NE(sig.error().find("Last diagnosis: self-verify mismatch attempt 3/3"), std::string::npos);
    }
}

// The disturbance of the current table row, applied by one plain function to every attempt.
std::function<void(std::array<std::uint8_t, 64>&, int&)> row_fault;
// The attempt number is ignored, so all three attempts suffer the same fault. row_fault must be
// set before signing, because calling an empty std::function throws.
void apply_row_fault(int, std::array<std::uint8_t, 64>& rs, int& recid) {
    row_fault(rs, recid);
}

// The compressed key libsecp256k1 recovers from the signature on its own, or none.
std::optional<std::string> library_recovery(const Hash32& digest, const std::array<std::uint8_t, 64>& rs, int recid) {
    // Call this only with a recovery id from 0 to 3: libsecp256k1 treats any other as an illegal
    // argument, and its default handler for those aborts the process.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_recoverable_signature parsed;
    secp256k1_pubkey key;
    std::optional<std::string> out;
    // Recovery runs only if parsing succeeded, since parsed is not usable otherwise. If either
    // step fails, out stays empty.
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &parsed, rs.data(), recid) &&
        secp256k1_ecdsa_recover(ctx, &key, &parsed, digest.data())) {
        std::array<std::uint8_t, 33> compressed{};
        // len goes in as the room available and comes back as the bytes written, 33 for a
        // compressed key.
        std::size_t len = compressed.size();
        (void)secp256k1_ec_pubkey_serialize(ctx, compressed.data(), &len, &key, SECP256K1_EC_COMPRESSED);
        out = hex_lower(compressed);
    }
    secp256k1_context_destroy(ctx);
    return out;
}

// Each row applies one fault to a good signature and states how the check must end. The expected
// log text is built from a copy disturbed in the same way, with libsecp256k1 naming the recovered
// key independently of the signer.
TEST(HyperliquidSigning, SelfCheckDiagnosesEveryKindOfBadSignature) {
    auto signer = tolvek::HyperliquidSigner::from_key(kKey);
    auto other =
        tolvek::HyperliquidSigner::from_key("1111111111111111111111111111111111111111111111111111111111111117");
    ASSERT_TRUE(signer && other);
    const Hash32 digest = tolvek::hyperliquid_agent_digest(
        tolvek::hyperliquid_connection_id(tolvek::encode_hyperliquid_leverage_action(3, true, 5), 1'700'000'000'000));
    const auto clean = (*signer)->sign_digest(digest);
    ASSERT_TRUE(clean);
    const auto by_other = (*other)->sign_digest(digest);
    // The same key signing another digest gives a valid r that does not belong to this digest.
    const auto another_r = (*signer)->sign_digest(tolvek::keccak256(digest));
    ASSERT_TRUE(by_other && another_r);
    // Turns the 0x text of r or s into its 32 bytes. Bad text is reported as a test failure and
    // yields zeros.
    const auto bytes = [](const std::string& hex0x) {
        std::array<std::uint8_t, 32> out{};
        const auto decoded = tolvek::decode_hex_bytes(std::string_view(hex0x).substr(2));
        EXPECT_TRUE(decoded && decoded->size() == 32);
        if (decoded && decoded->size() == 32) std::copy(decoded->begin(), decoded->end(), out.begin());
        return out;
    };
    // n - s, the same signature in its high-S form.
    const auto negate = [](std::uint8_t* scalar) {
        // The scalar is replaced in place. The call fails for zero or for a value not below the
        // group order, neither of which is a valid s.
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        EXPECT_TRUE(secp256k1_ec_seckey_negate(ctx, scalar));
        secp256k1_context_destroy(ctx);
    };
    const std::string order_hex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    // bytes() drops the first two characters unseen, so the prefix has to be added here.
    const auto order = bytes("0x" + order_hex);

    // A mismatch means that recovery gave a key, but not the signer's; recover_failed means that
    // it gave none, and the row's reason says why.
    enum class Outcome { signs, mismatch, recover_failed };
    struct Row {
        const char* name;
        std::function<void(std::array<std::uint8_t, 64>&, int&)> fault;
        Outcome outcome;
        const char* reason = "";  // the recovery's error for Outcome::recover_failed
    };
    const std::vector<Row> rows = {
        {"as made", [](auto&, int&) {}, Outcome::signs},
        // Recovers the signer's own key: only the refusal of a high s stops it.
        {"high s with the other recovery id",
         [&](auto& rs, int& recid) {
             // r takes bytes 0 to 31 and s bytes 32 to 63.
             negate(rs.data() + 32);
             // Negating s mirrors the recovered point, and the flipped bit mirrors it back, so the
             // two changes cancel out.
             recid ^= 1;
         },
         Outcome::recover_failed, "signature verification failed"},
        {"high s with the same recovery id", [&](auto& rs, int&) { negate(rs.data() + 32); }, Outcome::recover_failed,
         "signature verification failed"},
        {"the other recovery id", [](auto&, int& recid) { recid ^= 1; }, Outcome::mismatch},
        // x = r + n lies past the field for every r but the smallest.
        {"recovery id with the overflow bit", [](auto&, int& recid) { recid |= 2; }, Outcome::recover_failed,
         "public key recovery failed"},
        {"recovery id out of range", [](auto&, int& recid) { recid = 7; }, Outcome::recover_failed,
         "signature does not parse"},
        {"r zero", [](auto& rs, int&) { std::fill(rs.begin(), rs.begin() + 32, 0); }, Outcome::recover_failed,
         "public key recovery failed"},
        {"r equal to the group order", [&](auto& rs, int&) { std::copy(order.begin(), order.end(), rs.begin()); },
         Outcome::recover_failed, "signature does not parse"},
        // An r that is the x of a curve point, so recovery succeeds and names another key.
        {"r of another signature",
         [&](auto& rs, int&) {
             const auto r = bytes(another_r->r);
             std::copy(r.begin(), r.end(), rs.begin());
         },
         Outcome::mismatch},
        {"s zero", [](auto& rs, int&) { std::fill(rs.begin() + 32, rs.end(), 0); }, Outcome::recover_failed,
         "public key recovery failed"},
        {"s changed in its last bit", [](auto& rs, int&) { rs[63] ^= 0x01; }, Outcome::mismatch},
        {"the signature of another key",
         [&](auto& rs, int& recid) {
             const auto r = bytes(by_other->r);
             const auto s = bytes(by_other->s);
             std::copy(r.begin(), r.end(), rs.begin());
             std::copy(s.begin(), s.end(), rs.begin() + 32);
             // by_other holds v, so 27 is taken off to get back to the recovery id.
             recid = by_other->v - 27;
         },
         Outcome::mismatch},
    };
    const std::string expected_vk = hex_lower((*signer)->public_key());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The disturbed signature as the check sees it.
        std::array<std::uint8_t, 64> rs{};
        const auto r = bytes(clean->r);
        const auto s = bytes(clean->s);
        std::copy(r.begin(), r.end(), rs.begin());
        std::copy(s.begin(), s.end(), rs.begin() + 32);
        int recid = clean->v - 27;
        // The fault is applied here to a local copy and again inside sign_digest. Both give the
        // same bytes because signing is deterministic and the faults do not depend on the attempt.
        row.fault(rs, recid);
        const std::string sig_r = hex_lower(std::span<const std::uint8_t>(rs.data(), 32));
        const std::string sig_s = hex_lower(std::span<const std::uint8_t>(rs.data() + 32, 32));

        row_fault = row.fault;
        // A new capture for each row lets the counts below start from zero.
        tolvek::log::Capture capture;
        auto sig = tolvek::detail::sign_digest(**signer, digest, apply_row_fault);
        if (row.outcome == Outcome::signs) {
            ASSERT_TRUE(sig) << sig.error();
            EXPECT_EQ(sig->r, clean->r);
            EXPECT_EQ(sig->s, clean->s);
            EXPECT_EQ(sig->v, clean->v);
            EXPECT_TRUE(capture.records().empty());
            // The undisturbed row ends here, as it has no diagnosis to compare.
            continue;
        }
        ASSERT_FALSE(sig);
        std::string last;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            std::string diag;
            if (row.outcome == Outcome::mismatch) {
                // The rows that get here have recovery id 0 or 1, which library_recovery can take.
                const auto recovered = library_recovery(digest, rs, recid);
                ASSERT_TRUE(recovered);
                // Guards the table itself: had the fault left the signer's key in place, the row
                // would not be a mismatch.
                ASSERT_NE(*recovered, expected_vk);
                // v is the disturbed one: with recovery id 1 the text must say v=28.
                diag = fmt::format(
                    "self-verify mismatch attempt {}/3 sig_r={} sig_s={} v={} expected_vk={} recovered_vk={}", attempt,
                    sig_r, sig_s, 27 + recid, expected_vk, *recovered);
            } else {
                diag = fmt::format("self-verify recover failed attempt {}/3: {}", attempt, row.reason);
            }
            EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, "Hyperliquid ECDSA: " + diag)) << diag;
            last = diag;
        }
        // Together with the texts found above, this rules out any further diagnosis line.
        EXPECT_EQ(capture.count("Hyperliquid ECDSA: "), 3u);
        EXPECT_EQ(sig.error(),
                  "Hyperliquid: ECDSA self-verify failed after 3 attempts (likely heap corruption or a threading "
                  "problem in the secp256k1 library; a restart may resolve it). Last diagnosis: " +
                      last);
    }
    // The faults of some rows refer to locals of this test, so the global must not keep one after
    // the test ends.
    row_fault = nullptr;

    // A high s on the first attempt only: the second attempt's signature is handed out.
    tolvek::log::Capture capture;
    auto sig =
        tolvek::detail::sign_digest(**signer, digest, [](int attempt, std::array<std::uint8_t, 64>& rs, int& recid) {
            // Later attempts pass through untouched, so attempt 2 signs cleanly.
            if (attempt != 1) return;
            secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
            // The result is kept only to satisfy the compiler; a failed negation would show in the
            // expected message below.
            [[maybe_unused]] const int negated = secp256k1_ec_seckey_negate(ctx, rs.data() + 32);
            secp256k1_context_destroy(ctx);
            recid ^= 1;
        });
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->s, clean->s);
    EXPECT_EQ(sig->v, clean->v);
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                 "Hyperliquid: ECDSA self-verify recovered after 2 attempt(s); previous diag: "
                                 "self-verify recover failed attempt 1/3: signature verification failed"));
}

// Signs from four threads at once, 20 rounds each with two keys, which makes 160 signatures.
// Results mixed up between keys or threads would differ from the one made beforehand.
TEST(HyperliquidSigning, ConcurrentSignersAgree) {
    const auto action = tolvek::encode_hyperliquid_order_action(0, false, "97250", "0.01", true);
    const auto expected = tolvek::sign_hyperliquid_action(action, 42, kKey);
    ASSERT_TRUE(expected);
    std::vector<std::thread> threads;
    // All threads add to this counter, and the test judges it once they are done.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Different keys interleave in the key cache.
            const std::string other = std::string(63, '1') + static_cast<char>('1' + t);
            for (int i = 0; i < 20; ++i) {
                auto a = tolvek::sign_hyperliquid_action(action, 42, kKey);
                auto b = tolvek::sign_hyperliquid_action(action, 42, other);
                // The two results are tested first, so a failed signing counts as a mismatch and
                // is not dereferenced. An r from the other key equal to the expected one would
                // mean that the wrong key had signed.
                if (!a || !b || a->r != expected->r || a->s != expected->s || b->r == expected->r) ++mismatches;
            }
        });
    }
    // The threads hold references to locals of this test, so they must end before the counter is
    // read and the locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
