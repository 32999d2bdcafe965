#include "base/secp256k1.hpp"
#include "base/leak_capture.hpp"

#include "base/text.hpp"

#include <cryptopp/keccak.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

namespace tolvek {
namespace {

// One context for the process: made once, randomised once, then only used through const calls,
// which libsecp256k1 allows from any number of threads.
const secp256k1_context* context() {
    static secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<unsigned char, 32> seed{};
        // Blinding only; without a random seed the context stays unblinded, which is still correct.
        if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1) {
            [[maybe_unused]] const int blinded = secp256k1_context_randomize(c, seed.data());
        }
        OPENSSL_cleanse(seed.data(), seed.size());
        return c;
    }();
    return ctx;
}

secp256k1::PublicKey compressed(const secp256k1_pubkey& key) {
    secp256k1::PublicKey out{};
    std::size_t len = out.size();
    (void)secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &key, SECP256K1_EC_COMPRESSED);
    return out;
}

}  // namespace

Hash32 keccak256(std::span<const std::uint8_t> bytes) {
    return keccak256_concat({bytes});
}

Hash32 keccak256(std::string_view text) {
    return keccak256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Hash32 keccak256_concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Hash32 out{};
    CryptoPP::Keccak_256 h;
    for (const auto& part : parts) h.Update(part.data(), part.size());
    h.Final(out.data());
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex_bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_digit_value(text[i]) < 0) return std::unexpected(fmt::format("Invalid character at position {}", i));
    }
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(hex_digit_value(text[i]) * 16 + hex_digit_value(text[i + 1])));
    }
    return out;
}

namespace secp256k1 {

std::expected<SecretKey, std::string> secret_key_from_hex(std::string_view text, HexPrefix prefix) {
    leak_capture::secret(leak_capture::kPrivateKey, text);
    if (prefix == HexPrefix::Strip && text.starts_with("0x")) text.remove_prefix(2);
    auto bytes = decode_hex_bytes(text);
    if (!bytes) return std::unexpected(fmt::format("Invalid private key hex: {}", bytes.error()));
    SecretKey secret{};
    const std::size_t n = bytes->size();
    if (n < 24 || n > 32) {
        wipe(*bytes);
        return std::unexpected(
            fmt::format("Invalid signing key: secret key must be 32 bytes (24 to 31 are padded), got {}", n));
    }
    std::memcpy(secret.data() + (32 - n), bytes->data(), n);
    wipe(*bytes);
    if (!secp256k1_ec_seckey_verify(context(), secret.data())) {
        wipe(secret);
        return std::unexpected(std::string("Invalid signing key: secret key is zero or not below the group order"));
    }
    return secret;
}

std::expected<PublicKey, std::string> public_key(const SecretKey& secret) {
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(context(), &pub, secret.data())) {
        return std::unexpected(std::string("Invalid signing key: public key could not be derived"));
    }
    return compressed(pub);
}

std::string address_of(const PublicKey& key) {
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_parse(context(), &pub, key.data(), key.size())) return {};
    std::array<std::uint8_t, 65> full{};
    std::size_t len = full.size();
    (void)secp256k1_ec_pubkey_serialize(context(), full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    const Hash32 h = keccak256(std::span<const std::uint8_t>(full.data() + 1, 64));
    return "0x" + hex_lower(std::span<const std::uint8_t>(h.data() + 12, 20));
}

std::expected<RecoverableSignature, std::string> sign_recoverable(const SecretKey& secret, const Hash32& digest) {
    // The library's default nonce function is RFC 6979 with HMAC-SHA256, and it always gives the
    // low-S form together with the recovery id that belongs to it.
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.data(), secret.data(), nullptr, nullptr)) {
        return std::unexpected(std::string("Sign error: signing failed (nonce generation)"));
    }
    RecoverableSignature out;
    (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), out.rs.data(), &out.recovery_id, &sig);
    return out;
}

std::expected<PublicKey, std::string> recover_public_key(const Hash32& digest, const RecoverableSignature& signature) {
    const secp256k1_context* ctx = context();
    secp256k1_ecdsa_recoverable_signature parsed;
    if (signature.recovery_id < 0 || signature.recovery_id > 3 ||
        !secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &parsed, signature.rs.data(),
                                                             signature.recovery_id)) {
        return std::unexpected(std::string("signature does not parse"));
    }
    secp256k1_pubkey recovered;
    if (!secp256k1_ecdsa_recover(ctx, &recovered, &parsed, digest.data())) {
        return std::unexpected(std::string("public key recovery failed"));
    }
    // Verifying the signature against the key just recovered from it fails for one reason only, an s
    // above n/2, so that test alone stands for the verification (and spares its curve multiplication).
    // Recovery took the point R with x = r, or r + n when recovery id bit 1 is set (refused unless
    // r + n < p), and the y parity of bit 0, and gave Q = r^-1 (s R - e G), refusing r = 0, s = 0 and
    // Q = infinity; e is the digest reduced mod n, as the verification reduces it. The verification
    // of (r, s) against Q refuses a high s, then forms P = (e/s) G + (r/s) Q = (e/s) G + R - (e/s) G
    // = R, refuses P = infinity (R never is) and accepts when P.x is r, or r + n while r + n < p:
    // R.x is one of those. The group arithmetic is exact, so for every signature that parses and
    // recovers, the verification's answer is exactly "s is not above n/2", which normalize reports
    // without touching the curve.
    secp256k1_ecdsa_signature plain;
    if (!secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &parsed) ||
        secp256k1_ecdsa_signature_normalize(ctx, nullptr, &plain)) {
        return std::unexpected(std::string("signature verification failed"));
    }
    return compressed(recovered);
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace secp256k1
}  // namespace tolvek
