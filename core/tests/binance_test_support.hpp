// Shared fixtures of the Binance tests: an Ed25519 PKCS#8 PEM key with its public key, a signature
// check, and small helpers to read back what the fake venue received.
#pragma once

#include "base/helpers.hpp"
#include "exchange/rate_limit.hpp"
#include "net/url.hpp"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace binance_test {

// RFC 8032, section 7.1, test 1.
inline constexpr std::string_view kEd25519SeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kEd25519PublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The seed wrapped as an unencrypted PKCS#8 PEM document (RFC 8410 prefix + 32-byte seed).
inline std::string ed25519_pem() {
    const std::string der =
        *tolvek::hex_decode(std::string("302e020100300506032b657004220420") + std::string(kEd25519SeedHex));
    const std::string b64 = tolvek::base64_encode(der);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END PRIVATE KEY-----\n";
    return pem;
}

// True when the Base64 signature is a valid Ed25519 signature of the message under the RFC key.
inline bool ed25519_verifies(std::string_view message, std::string_view signature_b64) {
    const auto sig = tolvek::base64_decode(signature_b64);
    if (!sig) return false;
    const std::string pub = *tolvek::hex_decode(kEd25519PublicHex);
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The value of one parameter of a raw query or form text (decoded), if present.
inline std::optional<std::string> param(std::string_view query, std::string_view name) {
    for (const auto& [k, v] : tolvek::net::parse_query(query))
        if (k == name) return v;
    return std::nullopt;
}

// The "binance" registry entry of the counter, if recorded.
inline std::optional<tolvek::RateLimitUsage> binance_usage(std::string_view endpoint) {
    for (auto& u : tolvek::rate_limit_snapshot(tolvek::binance_rate_limits()))
        if (u.endpoint == endpoint) return u;
    return std::nullopt;
}

}  // namespace binance_test
