// AES-256-GCM with a 12-byte nonce and a 16-byte tag, no associated data, and the operating
// system's random source, as the credential file uses them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek::cipher {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Wipes its bytes when it goes (OPENSSL_cleanse, which the compiler cannot drop as a dead
// store), so copies of the master key do not linger in freed memory.
struct Key : std::array<std::uint8_t, kKeySize> {
    ~Key();
};

// Overwrites the text's bytes with zeros (OPENSSL_cleanse) and empties it: for key bytes and
// decrypted credential text whose buffer is about to be released.
void wipe(std::string& text) noexcept;

// Wipes the text when the scope ends, on every path out of it.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
    ~WipeOnExit() { wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

// The one text every cipher failure reports: a wrong key, a damaged text and a bad tag look alike
// on purpose.
inline constexpr std::string_view kCipherError = "aead error";

// n bytes from the operating system's random source; "random source failed" when it cannot give them.
std::expected<std::string, std::string> random_bytes(std::size_t n);

// The ciphertext (as long as the plaintext) followed by the tag.
std::expected<std::string, std::string> seal(const Key& key, std::string_view nonce, std::string_view plaintext);

// The plaintext of ciphertext-and-tag; kCipherError when it is shorter than a tag or the tag does
// not verify (the unverified plaintext is wiped then).
std::expected<std::string, std::string> unseal(const Key& key, std::string_view nonce, std::string_view sealed);

}  // namespace tolvek::cipher
