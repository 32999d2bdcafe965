// Keccak-256 and secp256k1 ECDSA as the Ethereum-style venues sign with them: one process-wide
// library context, secret keys from hex text, low-S recoverable signatures with RFC 6979 nonces,
// public-key recovery and addresses. Venue rules (a "0x" prefix, self-checks, retries) stay with
// the callers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

using Hash32 = std::array<std::uint8_t, 32>;

// Keccak-256 (the Ethereum padding, not SHA3-256).
Hash32 keccak256(std::span<const std::uint8_t> bytes);
Hash32 keccak256(std::string_view text);
// Keccak-256 of the parts one after the other, as if they were joined.
Hash32 keccak256_concat(std::initializer_list<std::span<const std::uint8_t>> parts);

std::string hex_lower(std::span<const std::uint8_t> bytes);
// "0x" and the same digits.
std::string prefixed_hex_lower(std::span<const std::uint8_t> bytes);

// Hex digits of either case to bytes. The error names the first bad character's position or the
// odd digit count, never the text (which may be a secret).
std::expected<std::vector<std::uint8_t>, std::string> decode_hex_bytes(std::string_view text);
// The same check alone: decode_hex_bytes's error for the text, or nothing when it decodes.
std::optional<std::string> hex_bytes_error(std::string_view text);
// The first out.size() bytes of a text that hex_bytes_error passes and that holds at least as many,
// decoded in place, with nothing allocated (for secrets and fixed-size words).
void decode_hex_to(std::string_view text, std::span<std::uint8_t> out) noexcept;

namespace secp256k1 {

using SecretKey = std::array<std::uint8_t, 32>;
// SEC 1 compressed encoding.
using PublicKey = std::array<std::uint8_t, 33>;

// 64 bytes r || s (big-endian) and the recovery id (0 to 3).
struct RecoverableSignature {
    std::array<std::uint8_t, 64> rs{};
    int recovery_id = 0;
};

// Whether one leading lower-case "0x" is removed before the hex is decoded.
enum class HexPrefix { Strip, Keep };

// A secret key from hex text: 32 bytes as they are, 24 to 31 bytes padded with zero bytes on the
// left. Errors: "Invalid private key hex: {}" (the decoder's message) and "Invalid signing key: {}"
// (wrong length, zero, or not below the group order).
std::expected<SecretKey, std::string> secret_key_from_hex(std::string_view text, HexPrefix prefix);

// Error: "Invalid signing key: public key could not be derived".
std::expected<PublicKey, std::string> public_key(const SecretKey& secret);

// "0x" + the last 20 bytes of Keccak-256 of the uncompressed key, in lower-case hex; empty when
// the bytes are no valid public key.
std::string address_of(const PublicKey& key);

// ECDSA of the digest as given (not hashed again), nonce by RFC 6979 with HMAC-SHA256, in low-S
// form with the recovery id of that form. Error: "Sign error: signing failed (nonce generation)".
std::expected<RecoverableSignature, std::string> sign_recoverable(const SecretKey& secret, const Hash32& digest);

// The public key recovered from the signature and checked as verifying the signature with it would
// check it (for a recovered key that verification fails exactly when s is above n/2, which is what
// is tested). Errors: "signature does not parse", "public key recovery failed", "signature
// verification failed".
std::expected<PublicKey, std::string> recover_public_key(const Hash32& digest, const RecoverableSignature& signature);

// Overwrites secret bytes in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace secp256k1
}  // namespace tolvek
