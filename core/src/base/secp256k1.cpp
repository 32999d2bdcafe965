#include "base/secp256k1.hpp"
#include "base/leak_capture.hpp"

#include "base/text.hpp"

#include <cryptopp/keccak.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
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
    // One hasher a thread, made once instead of on every call: Final leaves it ready for the next.
    thread_local CryptoPP::Keccak_256 h;
    for (const auto& part : parts) h.Update(part.data(), part.size());
    h.Final(out.data());
    return out;
}

namespace {

// The lower-case hex digits of four bytes, in order: each byte spread to a 16-bit lane, its high
// nibble in the lane's first byte and its low nibble in the second, then each nibble made a digit
// ('0' + n, and 'a' - '0' - 10 more from 10 up, where n + 6 reaches 16).
std::uint64_t hex_digits4(std::uint32_t four) noexcept {
    std::uint64_t x = four;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    const std::uint64_t nibbles = ((x >> 4) & 0x000F000F000F000FULL) | ((x & 0x000F000F000F000FULL) << 8);
    const std::uint64_t letters = ((nibbles + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    return nibbles + 0x3030303030303030ULL + letters * ('a' - '0' - 10);
}

char* put_hex(char* p, std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t four;
        std::memcpy(&four, bytes.data() + i, sizeof four);
        const std::uint64_t digits = hex_digits4(four);
        std::memcpy(p, &digits, sizeof digits);
        p += 8;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    for (; i < bytes.size(); ++i) {
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0x0F];
    }
    return p;
}

// Decodes 2 * out.size() hex digits of the text; false when one of them is no hex digit (the bytes
// are then partly written).
bool decode_hex_checked(std::string_view text, std::span<std::uint8_t> out) noexcept {
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        bad |= high | low;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bad >= 0;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    // The operation's own size argument is not used: libstdc++ 12 passes the grown capacity there.
    std::string out;
    const std::size_t size = bytes.size() * 2;
    out.resize_and_overwrite(size, [bytes, size](char* p, std::size_t) noexcept {
        put_hex(p, bytes);
        return size;
    });
    return out;
}

std::string prefixed_hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    const std::size_t size = 2 + bytes.size() * 2;
    out.resize_and_overwrite(size, [bytes, size](char* p, std::size_t) noexcept {
        p[0] = '0';
        p[1] = 'x';
        put_hex(p + 2, bytes);
        return size;
    });
    return out;
}

std::optional<std::string> hex_bytes_error(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_digit_value(text[i]) < 0) return fmt::format("Invalid character at position {}", i);
    }
    if (text.size() % 2 != 0) return std::string("Odd number of digits");
    return std::nullopt;
}

void decode_hex_to(std::string_view text, std::span<std::uint8_t> out) noexcept {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) * 16 + hex_digit_value(text[2 * i + 1]));
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex_bytes(std::string_view text) {
    if (auto error = hex_bytes_error(text)) return std::unexpected(std::move(*error));
    std::vector<std::uint8_t> out(text.size() / 2);
    decode_hex_to(text, out);
    return out;
}

namespace secp256k1 {

std::expected<SecretKey, std::string> secret_key_from_hex(std::string_view text, HexPrefix prefix) {
    leak_capture::secret(leak_capture::kPrivateKey, text);
    if (prefix == HexPrefix::Strip && text.starts_with("0x")) text.remove_prefix(2);
    const std::size_t n = text.size() / 2;
    // Decoded straight into the key in one pass, so that no other copy of the secret bytes is left
    // to wipe; a text that does not decode is looked at again for the error to give.
    SecretKey secret{};
    if (text.size() % 2 == 0 && n >= 24 && n <= 32 &&
        decode_hex_checked(text, std::span<std::uint8_t>(secret.data() + (32 - n), n))) {
        if (!secp256k1_ec_seckey_verify(context(), secret.data())) {
            wipe(secret);
            return std::unexpected(std::string("Invalid signing key: secret key is zero or not below the group order"));
        }
        return secret;
    }
    wipe(secret);
    if (auto error = hex_bytes_error(text)) return std::unexpected(fmt::format("Invalid private key hex: {}", *error));
    return std::unexpected(
        fmt::format("Invalid signing key: secret key must be 32 bytes (24 to 31 are padded), got {}", n));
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
