#include "credentials/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace tolvek::cipher {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytes(std::string& s) noexcept {
    return reinterpret_cast<unsigned char*>(s.data());
}

std::unexpected<std::string> cipher_failure() {
    return std::unexpected(std::string(kCipherError));
}

// Starts a context for AES-256-GCM under the key and the 12-byte nonce.
Ctx start(const Key& key, std::string_view nonce, bool encrypt) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || nonce.size() != kNonceSize) return nullptr;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
        return nullptr;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
        return nullptr;
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce), encrypt ? 1 : 0) != 1) return nullptr;
    return ctx;
}

}  // namespace

Key::~Key() {
    OPENSSL_cleanse(data(), size());
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::expected<std::string, std::string> random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes(out), static_cast<int>(n)) != 1)
        return std::unexpected(std::string("random source failed"));
    return out;
}

std::expected<std::string, std::string> seal(const Key& key, std::string_view nonce, std::string_view plaintext) {
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return cipher_failure();
    Ctx ctx = start(key, nonce, true);
    if (!ctx) return cipher_failure();
    std::string out(plaintext.size() + kTagSize, '\0');
    int len = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
        return cipher_failure();
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + len, &tail) != 1) return cipher_failure();
    if (static_cast<std::size_t>(len + tail) != plaintext.size()) return cipher_failure();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            bytes(out) + plaintext.size()) != 1)
        return cipher_failure();
    return out;
}

std::expected<std::string, std::string> unseal(const Key& key, std::string_view nonce, std::string_view sealed) {
    if (sealed.size() < kTagSize || sealed.size() > static_cast<std::size_t>(INT_MAX)) return cipher_failure();
    const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
    std::string tag(sealed.substr(ciphertext.size()));
    Ctx ctx = start(key, nonce, false);
    if (!ctx) return cipher_failure();
    std::string out(ciphertext.size(), '\0');
    // Whatever was decrypted before the tag check failed is not given out, nor left behind.
    auto refuse = [&out] {
        wipe(out);
        return cipher_failure();
    };
    int len = 0;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1)
        return refuse();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1)
        return refuse();
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &tail) != 1) return refuse();
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

}  // namespace tolvek::cipher
