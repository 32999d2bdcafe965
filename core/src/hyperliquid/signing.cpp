#include "hyperliquid/signing.hpp"
#include "base/text.hpp"

#include "base/log.hpp"

#include <cryptopp/keccak.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace tolvek {
namespace {

constexpr std::string_view kTarget = "tolvek_core::hyperliquid";
constexpr int kAttempts = 3;
constexpr std::size_t kCachedKeys = 16;

using Secret = std::array<std::uint8_t, 32>;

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

// Hex text to bytes; the error names the first bad character (never the text itself).
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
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

// Key text -> 32-byte secret: "0x" stripped, hex decoded, 24 to 31 bytes padded on the left.
std::expected<Secret, std::string> prepare_secret(std::string_view key_text) {
    if (key_text.starts_with("0x")) key_text.remove_prefix(2);
    auto bytes = decode_hex(key_text);
    if (!bytes) return std::unexpected(fmt::format("Invalid private key hex: {}", bytes.error()));
    Secret secret{};
    const std::size_t n = bytes->size();
    if (n < 24 || n > 32) {
        OPENSSL_cleanse(bytes->data(), bytes->size());
        return std::unexpected(
            fmt::format("Invalid signing key: secret key must be 32 bytes (24 to 31 are padded), got {}", n));
    }
    std::memcpy(secret.data() + (32 - n), bytes->data(), n);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!secp256k1_ec_seckey_verify(context(), secret.data())) {
        OPENSSL_cleanse(secret.data(), secret.size());
        return std::unexpected(std::string("Invalid signing key: secret key is zero or not below the group order"));
    }
    return secret;
}

std::array<std::uint8_t, 33> compressed(const secp256k1_pubkey& key) {
    std::array<std::uint8_t, 33> out{};
    std::size_t len = out.size();
    (void)secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &key, SECP256K1_EC_COMPRESSED);
    return out;
}

std::string address_of(const secp256k1_pubkey& key) {
    std::array<std::uint8_t, 65> full{};
    std::size_t len = full.size();
    (void)secp256k1_ec_pubkey_serialize(context(), full.data(), &len, &key, SECP256K1_EC_UNCOMPRESSED);
    const Hash32 h = keccak256(std::span<const std::uint8_t>(full.data() + 1, 64));
    return "0x" + hex_lower(std::span<const std::uint8_t>(h.data() + 12, 20));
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

}  // namespace

Hash32 keccak256(std::span<const std::uint8_t> bytes) {
    Hash32 out{};
    CryptoPP::Keccak_256 h;
    h.Update(bytes.data(), bytes.size());
    h.Final(out.data());
    return out;
}

Hash32 keccak256(std::string_view text) {
    return keccak256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Hash32 hyperliquid_connection_id(std::span<const std::uint8_t> action, std::uint64_t nonce) {
    std::array<std::uint8_t, 9> tail{};
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    tail[8] = 0x00;  // no vault address
    Hash32 out{};
    CryptoPP::Keccak_256 h;
    h.Update(action.data(), action.size());
    h.Update(tail.data(), tail.size());
    h.Final(out.data());
    return out;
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

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::optional<std::string> hyperliquid_address_from_key(std::string_view private_key) {
    auto signer = signer_for_key(private_key);
    if (!signer) return std::nullopt;
    return (*signer)->address();
}

HyperliquidSigner::~HyperliquidSigner() {
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::expected<std::shared_ptr<const HyperliquidSigner>, std::string> HyperliquidSigner::from_key(
    std::string_view private_key) {
    auto secret = prepare_secret(private_key);
    if (!secret) return std::unexpected(std::move(secret.error()));
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(context(), &pub, secret->data())) {
        OPENSSL_cleanse(secret->data(), secret->size());
        return std::unexpected(std::string("Invalid signing key: public key could not be derived"));
    }
    std::shared_ptr<HyperliquidSigner> signer(new HyperliquidSigner());
    signer->secret_ = *secret;
    OPENSSL_cleanse(secret->data(), secret->size());
    signer->public_key_ = compressed(pub);
    signer->address_ = address_of(pub);
    return signer;
}

std::expected<HyperliquidSignature, std::string> HyperliquidSigner::sign_action(std::span<const std::uint8_t> action,
                                                                                std::uint64_t nonce) const {
    return sign_digest(hyperliquid_agent_digest(hyperliquid_connection_id(action, nonce)));
}

namespace detail {

std::expected<HyperliquidSignature, std::string> sign_digest(const HyperliquidSigner& signer, const Hash32& digest,
                                                             SignatureFault fault) {
    const secp256k1_context* ctx = context();
    std::string diagnosis;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The kept public key serves the first attempt; after a failed attempt it is derived anew
        // from the secret, so a damaged copy cannot fail every attempt.
        std::array<std::uint8_t, 33> expected_key = signer.public_key_;
        if (attempt > 1) {
            secp256k1_pubkey fresh;
            if (!secp256k1_ec_pubkey_create(ctx, &fresh, signer.secret_.data())) {
                return std::unexpected(std::string("Invalid signing key: public key could not be derived"));
            }
            expected_key = compressed(fresh);
        }

        secp256k1_ecdsa_recoverable_signature sig;
        if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), signer.secret_.data(), nullptr, nullptr)) {
            return std::unexpected(std::string("Sign error: signing failed (nonce generation)"));
        }
        std::array<std::uint8_t, 64> rs{};
        int recid = 0;
        (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, rs.data(), &recid, &sig);
        if (fault != nullptr) fault(attempt, rs, recid);
        const int v = 27 + recid;

        std::string failure;
        secp256k1_pubkey recovered;
        secp256k1_ecdsa_recoverable_signature checked;
        secp256k1_ecdsa_signature plain;
        if (recid < 0 || recid > 3 ||
            !secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &checked, rs.data(), recid)) {
            failure = "signature does not parse";
        } else if (!secp256k1_ecdsa_recover(ctx, &recovered, &checked, digest.data())) {
            failure = "public key recovery failed";
        } else if (!secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &checked) ||
                   !secp256k1_ecdsa_verify(ctx, &plain, digest.data(), &recovered)) {
            failure = "signature verification failed";
        }

        if (failure.empty()) {
            const std::array<std::uint8_t, 33> got = compressed(recovered);
            if (got == expected_key) {
                if (attempt >= 2) {
                    log::warn(kTarget,
                              "Hyperliquid: ECDSA self-verify recovered after {} attempt(s); previous diag: {}",
                              attempt, diagnosis);
                }
                return HyperliquidSignature{"0x" + hex32(rs.data()), "0x" + hex32(rs.data() + 32),
                                            static_cast<std::uint8_t>(v)};
            }
            diagnosis = fmt::format(
                "self-verify mismatch attempt {}/{} sig_r={} sig_s={} v={} expected_vk={} recovered_vk={}", attempt,
                kAttempts, hex32(rs.data()), hex32(rs.data() + 32), v, hex_lower(expected_key), hex_lower(got));
        } else {
            diagnosis = fmt::format("self-verify recover failed attempt {}/{}: {}", attempt, kAttempts, failure);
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
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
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
