#include "binance_common/signing.hpp"
#include "base/leak_capture.hpp"

#include "base/helpers.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tolvek {
namespace {

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no PKCS#8 private key found";
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const noexcept { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Refuses every passphrase request: only unencrypted keys are accepted, and OpenSSL must never
// fall back to prompting on the terminal.
int no_passphrase(char*, int, int, void*) {
    return -1;
}

using KeyHandle = std::shared_ptr<EVP_PKEY>;

std::expected<KeyHandle, std::string> parse_ed25519(std::string_view pem) {
    leak_capture::secret(leak_capture::kSecretKey, pem);
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::unexpected(fmt::format("Ed25519 PEM parse error: {}", openssl_error_text()));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
        PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, no_passphrase, nullptr));
    if (!info) return std::unexpected(fmt::format("Ed25519 PEM parse error: {}", openssl_error_text()));
    KeyHandle key(EVP_PKCS82PKEY(info.get()), PkeyFree());
    if (!key) return std::unexpected(fmt::format("Ed25519 PEM parse error: {}", openssl_error_text()));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        return std::unexpected(std::string("Ed25519 PEM parse error: the key is not an Ed25519 key"));
    }
    return key;
}

// Parsed keys by a digest of their PEM text (the text itself is not kept again), so that an
// account's key is parsed once, not for every signature. Bounded: a full cache starts over.
constexpr std::size_t kKeyCacheLimit = 64;

std::expected<KeyHandle, std::string> cached_ed25519(std::string_view pem) {
    static std::mutex mutex;
    static std::unordered_map<std::string, KeyHandle> keys;
    auto digest = hmac_sha256("binance ed25519 key cache", pem);
    if (!digest) return parse_ed25519(pem);
    {
        std::lock_guard lock(mutex);
        if (auto it = keys.find(*digest); it != keys.end()) return it->second;
    }
    auto parsed = parse_ed25519(pem);
    if (!parsed) return parsed;
    std::lock_guard lock(mutex);
    if (keys.size() >= kKeyCacheLimit) keys.clear();
    keys.emplace(std::move(*digest), *parsed);
    return parsed;
}

std::expected<std::string, std::string> ed25519_sign(std::string_view pem, std::string_view message) {
    auto key = cached_ed25519(pem);
    if (!key) return std::unexpected(std::move(key.error()));
    ERR_clear_error();

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Pure Ed25519: no digest, no context.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
        return std::unexpected(fmt::format("Ed25519 sign error: {}", openssl_error_text()));
    }
    std::array<unsigned char, 64> sig{};
    std::size_t sig_len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return std::unexpected(fmt::format("Ed25519 sign error: {}", openssl_error_text()));
    }
    return base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig_len));
}

}  // namespace

bool binance_secret_is_ed25519(std::string_view secret) noexcept {
    return secret.find(kPkcs8PemBoundary) != std::string_view::npos;
}

std::expected<std::string, std::string> binance_sign(std::string_view secret, std::string_view message) {
    if (binance_secret_is_ed25519(secret)) return ed25519_sign(secret, message);
    return hmac_sha256_hex(secret, message);
}

std::string binance_escape_signature(std::string_view signature) {
    std::string out;
    out.reserve(signature.size() + 16);
    for (char c : signature) {
        switch (c) {
            case '+':
                out += "%2B";
                break;
            case '/':
                out += "%2F";
                break;
            case '=':
                out += "%3D";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tolvek
