#include "hyperliquid/signing.hpp"

#include "base/log.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace tolvek {
namespace {

constexpr std::string_view kTarget = "tolvek_core::hyperliquid";
constexpr int kAttempts = 3;
constexpr std::size_t kCachedKeys = 16;

using Secret = secp256k1::SecretKey;

// Hyperliquid key texts may carry a lower-case "0x" in front of the hex digits.
std::expected<Secret, std::string> prepare_secret(std::string_view key_text) {
    return secp256k1::secret_key_from_hex(key_text, secp256k1::HexPrefix::Strip);
}

struct Constants {
    Hash32 domain_separator;
    Hash32 agent_type_hash;
    Hash32 source_hash;
};

const Constants& constants() {
    static const Constants c = [] {
        Constants k{};
        std::array<std::uint8_t, 160> domain{};
        const Hash32 type = keccak256(
            std::string_view("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)"));
        const Hash32 name = keccak256(std::string_view("Exchange"));
        const Hash32 version = keccak256(std::string_view("1"));
        std::memcpy(domain.data(), type.data(), 32);
        std::memcpy(domain.data() + 32, name.data(), 32);
        std::memcpy(domain.data() + 64, version.data(), 32);
        domain[96 + 30] = 0x05;  // chain id 1337, big-endian
        domain[96 + 31] = 0x39;
        k.domain_separator = keccak256(domain);
        k.agent_type_hash = keccak256(std::string_view("Agent(string source,bytes32 connectionId)"));
        k.source_hash = keccak256(std::string_view("a"));
        return k;
    }();
    return c;
}

std::string hex32(const std::uint8_t* p) {
    return hex_lower(std::span<const std::uint8_t>(p, 32));
}

// "0x" + 64 lower-case hex digits, made in one allocation.
std::string prefixed_hex32(const std::uint8_t* p) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(66, '0');
    out[1] = 'x';
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 + 2 * i] = kDigits[p[i] >> 4];
        out[3 + 2 * i] = kDigits[p[i] & 0x0F];
    }
    return out;
}

}  // namespace

Hash32 hyperliquid_connection_id(std::span<const std::uint8_t> action, std::uint64_t nonce) {
    std::array<std::uint8_t, 9> tail{};
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    tail[8] = 0x00;  // no vault address
    return keccak256_concat({action, tail});
}

const Hash32& hyperliquid_domain_separator() {
    return constants().domain_separator;
}

Hash32 hyperliquid_agent_digest(const Hash32& connection_id) {
    const Constants& k = constants();
    std::array<std::uint8_t, 96> message{};
    std::memcpy(message.data(), k.agent_type_hash.data(), 32);
    std::memcpy(message.data() + 32, k.source_hash.data(), 32);
    std::memcpy(message.data() + 64, connection_id.data(), 32);
    const Hash32 message_hash = keccak256(message);
    std::array<std::uint8_t, 66> typed{};
    typed[0] = 0x19;
    typed[1] = 0x01;
    std::memcpy(typed.data() + 2, k.domain_separator.data(), 32);
    std::memcpy(typed.data() + 34, message_hash.data(), 32);
    return keccak256(typed);
}

std::optional<std::string> hyperliquid_address_from_key(std::string_view private_key) {
    auto signer = signer_for_key(private_key);
    if (!signer) return std::nullopt;
    return (*signer)->address();
}

HyperliquidSigner::~HyperliquidSigner() {
    secp256k1::wipe(secret_);
}

std::expected<std::shared_ptr<const HyperliquidSigner>, std::string> HyperliquidSigner::from_key(
    std::string_view private_key) {
    auto secret = prepare_secret(private_key);
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto pub = secp256k1::public_key(*secret);
    if (!pub) {
        secp256k1::wipe(*secret);
        return std::unexpected(std::move(pub.error()));
    }
    std::shared_ptr<HyperliquidSigner> signer(new HyperliquidSigner());
    signer->secret_ = *secret;
    secp256k1::wipe(*secret);
    signer->public_key_ = *pub;
    signer->address_ = secp256k1::address_of(*pub);
    return signer;
}

std::expected<HyperliquidSignature, std::string> HyperliquidSigner::sign_action(std::span<const std::uint8_t> action,
                                                                                std::uint64_t nonce) const {
    return sign_digest(hyperliquid_agent_digest(hyperliquid_connection_id(action, nonce)));
}

namespace detail {

std::expected<HyperliquidSignature, std::string> sign_digest(const HyperliquidSigner& signer, const Hash32& digest,
                                                             SignatureFault fault) {
    std::string diagnosis;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The kept public key serves the first attempt; after a failed attempt it is derived anew
        // from the secret, so a damaged copy cannot fail every attempt.
        secp256k1::PublicKey expected_key = signer.public_key_;
        if (attempt > 1) {
            auto fresh = secp256k1::public_key(signer.secret_);
            if (!fresh) return std::unexpected(std::move(fresh.error()));
            expected_key = *fresh;
        }

        auto made = secp256k1::sign_recoverable(signer.secret_, digest);
        if (!made) return std::unexpected(std::move(made.error()));
        std::array<std::uint8_t, 64>& rs = made->rs;
        int& recid = made->recovery_id;
        if (fault != nullptr) fault(attempt, rs, recid);
        const int v = 27 + recid;

        // The self-check: the key recovered from (r, s, recovery id) must be the signer's. The
        // recovery refuses a signature that does not parse or recover and one with s above n/2 (the
        // one way a verification against the recovered key can fail, see recover_public_key), so a
        // signature that passes also verifies against the signer's key.
        auto recovered = secp256k1::recover_public_key(digest, *made);
        if (recovered) {
            if (*recovered == expected_key) {
                if (attempt >= 2) {
                    log::warn(kTarget,
                              "Hyperliquid: ECDSA self-verify recovered after {} attempt(s); previous diag: {}",
                              attempt, diagnosis);
                }
                return HyperliquidSignature{prefixed_hex32(rs.data()), prefixed_hex32(rs.data() + 32),
                                            static_cast<std::uint8_t>(v)};
            }
            diagnosis = fmt::format(
                "self-verify mismatch attempt {}/{} sig_r={} sig_s={} v={} expected_vk={} recovered_vk={}", attempt,
                kAttempts, hex32(rs.data()), hex32(rs.data() + 32), v, hex_lower(expected_key), hex_lower(*recovered));
        } else {
            diagnosis =
                fmt::format("self-verify recover failed attempt {}/{}: {}", attempt, kAttempts, recovered.error());
        }
        log::warn(kTarget, "Hyperliquid ECDSA: {}", diagnosis);
    }
    return std::unexpected(fmt::format(
        "Hyperliquid: ECDSA self-verify failed after {} attempts (likely heap corruption or a threading problem "
        "in the secp256k1 library; a restart may resolve it). Last diagnosis: {}",
        kAttempts, diagnosis));
}

}  // namespace detail

std::expected<std::shared_ptr<const HyperliquidSigner>, std::string> signer_for_key(std::string_view private_key) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const HyperliquidSigner>> cache;

    auto secret = prepare_secret(private_key);
    if (!secret) return std::unexpected(std::move(secret.error()));
    struct Wipe {
        Secret& s;
        ~Wipe() { secp256k1::wipe(s); }
    } wipe{*secret};

    {
        std::lock_guard lock(mutex);
        for (const auto& signer : cache) {
            if (CRYPTO_memcmp(signer->secret_.data(), secret->data(), secret->size()) == 0) return signer;
        }
    }
    auto made = HyperliquidSigner::from_key(private_key);
    if (!made) return made;
    std::lock_guard lock(mutex);
    if (cache.size() >= kCachedKeys) cache.erase(cache.begin());
    cache.push_back(*made);
    return made;
}

std::expected<HyperliquidSignature, std::string> sign_hyperliquid_action(std::span<const std::uint8_t> action,
                                                                         std::uint64_t nonce,
                                                                         std::string_view private_key) {
    auto signer = signer_for_key(private_key);
    if (!signer) return std::unexpected(std::move(signer.error()));
    return (*signer)->sign_action(action, nonce);
}

}  // namespace tolvek
