// Signing of exchange actions: Keccak-256 of the action's MessagePack bytes, the EIP-712 "Agent"
// digest under the "Exchange" domain (chain id 1337), and a recoverable secp256k1 signature that is
// checked by recovering the signer before it is handed out.
#pragma once

#include "base/secp256k1.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek {

struct HyperliquidSignature {
    std::string r;       // "0x" + 64 lower-case hex digits
    std::string s;       // "0x" + 64 lower-case hex digits
    std::uint8_t v = 0;  // 27 + recovery id
};

// Signs the action bytes with the nonce (the request's `nonce`, milliseconds) and the key text
// (hex digits, optionally after a lower-case "0x"). Thread-safe; the parsed key, its public key and
// address are kept per key so that repeated signing with one account does no key set-up.
std::expected<HyperliquidSignature, std::string> sign_hyperliquid_action(std::span<const std::uint8_t> action,
                                                                         std::uint64_t nonce,
                                                                         std::string_view private_key);

// Keccak-256 of the action bytes, the nonce as 8 bytes big-endian and the vault byte 00.
Hash32 hyperliquid_connection_id(std::span<const std::uint8_t> action, std::uint64_t nonce);
// The EIP-712 separator of the domain {name "Exchange", version "1", chainId 1337, zero contract}.
const Hash32& hyperliquid_domain_separator();
// The EIP-712 digest of Agent{source: "a", connectionId} under that domain.
Hash32 hyperliquid_agent_digest(const Hash32& connection_id);

// "0x" + the last 20 bytes of Keccak-256 of the uncompressed public key; none when the key text
// does not decode to a valid secret key. Used only to log the signer next to the registered wallet.
std::optional<std::string> hyperliquid_address_from_key(std::string_view private_key);

class HyperliquidSigner;
namespace detail {
// Lets a test disturb the signature of an attempt (its 64 bytes r||s and the recovery id) after it is
// made and before it is checked, to drive the self-check's retry and failure paths.
using SignatureFault = void (*)(int attempt, std::array<std::uint8_t, 64>& rs, int& recovery_id);
std::expected<HyperliquidSignature, std::string> sign_digest(const HyperliquidSigner& signer, const Hash32& digest,
                                                             SignatureFault fault);
}  // namespace detail

// One parsed key with its public key and address, made once and reused for every signature.
class HyperliquidSigner {
public:
    // Errors: "Invalid private key hex: {}" and "Invalid signing key: {}".
    static std::expected<std::shared_ptr<const HyperliquidSigner>, std::string> from_key(std::string_view private_key);

    ~HyperliquidSigner();
    HyperliquidSigner(const HyperliquidSigner&) = delete;
    HyperliquidSigner& operator=(const HyperliquidSigner&) = delete;

    std::expected<HyperliquidSignature, std::string> sign_digest(const Hash32& digest) const {
        return detail::sign_digest(*this, digest, nullptr);
    }
    std::expected<HyperliquidSignature, std::string> sign_action(std::span<const std::uint8_t> action,
                                                                 std::uint64_t nonce) const;

    const std::string& address() const { return address_; }
    // The 33-byte compressed SEC 1 encoding.
    const std::array<std::uint8_t, 33>& public_key() const { return public_key_; }

private:
    HyperliquidSigner() = default;
    friend std::expected<HyperliquidSignature, std::string> detail::sign_digest(const HyperliquidSigner&, const Hash32&,
                                                                                detail::SignatureFault);
    friend std::expected<std::shared_ptr<const HyperliquidSigner>, std::string> signer_for_key(std::string_view);

    secp256k1::SecretKey secret_{};
    secp256k1::PublicKey public_key_{};
    std::string address_;
};

// The cached signer of a key text (made on first use; a small number of keys is kept).
std::expected<std::shared_ptr<const HyperliquidSigner>, std::string> signer_for_key(std::string_view private_key);

}  // namespace tolvek
