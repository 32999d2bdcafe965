// Signatures of private Binance requests. The secret's text decides the mode: a text holding the
// opening line of an unencrypted PKCS#8 PEM private-key block is an Ed25519 key (Base64
// signatures), anything else is an HMAC-SHA256 secret (lower-case hex signatures).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// The boundary line that selects Ed25519 signing wherever it stands in the secret.
inline constexpr std::string_view kPkcs8PemBoundary = "-----BEGIN PRIVATE KEY-----";

// True when the secret is an Ed25519 PEM key rather than an HMAC secret.
bool binance_secret_is_ed25519(std::string_view secret) noexcept;

// The signature of the message (the exact query or form text that precedes "&signature="):
// 64 hex digits for an HMAC secret, 88 characters of padded standard Base64 for an Ed25519 key.
// Errors: "Ed25519 PEM parse error: {}", "HMAC init error: {}". A key is parsed once and kept
// (by a digest of its text) for later calls.
std::expected<std::string, std::string> binance_sign(std::string_view secret, std::string_view message);

// "+" -> "%2B", "/" -> "%2F", "=" -> "%3D"; every other character copied. An HMAC signature
// passes unchanged.
std::string binance_escape_signature(std::string_view signature);

}  // namespace tolvek
