/*
 * Makes request signatures and converts between numbers, bytes and text. The HMAC functions meet
 * in hmac_into, which keys a context held by the calling thread and leaves the raw digest in a
 * local array. From there the digest is returned as a string or encoded onto the end of the
 * caller's text. sign_query_params builds on sign_query_views, which sorts views of the pairs,
 * joins them in a buffer of its own and signs that text. On the number side, round_to_step reads
 * the decimals of its step from plain_decimal, and the narrower parsers add a range check to the
 * wider ones.
 */
#include "base/helpers.hpp"
#include "base/sign_text.hpp"
#include "base/leak_capture.hpp"
#include "base/text.hpp"

#include "base/clock.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <locale.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tolvek {
namespace {

// Takes the oldest error queued for this thread and empties the queue, so that the next failure
// does not report an entry left over from this one.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

// The HMAC implementation is fetched once; EVP_MAC objects may be shared between threads.
EVP_MAC* hmac_algorithm() {
    // A function-local static is initialised once even when several threads arrive together. A
    // failed fetch is kept too: later calls then return null, which the callers report as an init
    // error.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// Lets unique_ptr release a context, both on the early returns below and when a thread ends and
// its slots are destroyed.
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// One HMAC context per thread and digest, its digest set once: each signature only re-keys it, so
// no context is made, no digest looked up by name and nothing freed per request. Between uses the
// context keeps the keyed state of the last signature, as the process keeps the secret itself.
EVP_MAC_CTX* thread_hmac_context(const char* digest) {
    // Pairs a context with the digest it was set up for. Growing the vector moves the owning
    // pointer, not the context, so a pointer handed out earlier stays valid.
    struct Slot {
        std::string digest;
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
    };
    thread_local std::vector<Slot> slots;  // one per digest name in use (SHA256, SHA384)
    for (const Slot& slot : slots)
        if (slot.digest == digest) return slot.ctx.get();
    EVP_MAC* mac = hmac_algorithm();
    if (mac == nullptr) return nullptr;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return nullptr;
    // OpenSSL takes the parameter as a non-const pointer, so the name needs a writable copy that
    // outlives the set_params call. The length 0 in the parameter tells OpenSSL to measure the
    // string itself.
    std::string digest_name(digest);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name.data(), 0),
        OSSL_PARAM_construct_end(),
    };
    // The slot is stored only after the digest has been accepted. A failure therefore leaves
    // nothing behind, and the next call starts again from a new context.
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
    slots.push_back(Slot{std::move(digest_name), std::move(ctx)});
    return slots.back().ctx.get();
}

// The HMAC of the message into `out`; the digest's length, or the error text.
std::expected<std::size_t, std::string> hmac_into(const char* digest, std::string_view secret, std::string_view message,
                                                  std::array<unsigned char, EVP_MAX_MD_SIZE>& out) {
    EVP_MAC_CTX* ctx = thread_hmac_context(digest);
    if (ctx == nullptr) return std::unexpected(fmt::format("HMAC init error: {}", openssl_error_text()));
    // An empty secret is a valid HMAC key; OpenSSL only needs a non-null pointer to take it as set.
    static const unsigned char empty_key = 0;
    // With a null key EVP_MAC_init would go on with the key already in the context, which here
    // belongs to the previous signature of this thread.
    const auto* key = secret.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(secret.data());
    // Besides setting the key, this restarts the computation, so message bytes left by a call that
    // failed half-way do not enter this digest.
    if (EVP_MAC_init(ctx, key, secret.size(), nullptr) != 1) {
        return std::unexpected(fmt::format("HMAC init error: {}", openssl_error_text()));
    }
    if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        return std::unexpected(fmt::format("HMAC update error: {}", openssl_error_text()));
    }
    std::size_t out_len = 0;
    if (EVP_MAC_final(ctx, out.data(), &out_len, out.size()) != 1) {
        return std::unexpected(fmt::format("HMAC final error: {}", openssl_error_text()));
    }
    return out_len;
}

// The result is built from pointer and length because a raw digest may contain zero bytes.
std::expected<std::string, std::string> hmac(const char* digest, std::string_view secret, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    auto len = hmac_into(digest, secret, message, out);
    if (!len) return std::unexpected(std::move(len.error()));
    return std::string(reinterpret_cast<const char*>(out.data()), *len);
}

// The digest's text appended to `out` by `encode` once the whole digest is made, so that the
// message may be a view into `out` itself.
template <class Encode>
std::expected<void, std::string> append_hmac(const char* digest, std::string& out, std::string_view secret,
                                             std::string_view message, Encode encode) {
    // The digest waits here until the message has been read completely. On failure `out` has not
    // been touched.
    std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
    auto len = hmac_into(digest, secret, message, raw);
    if (!len) return std::unexpected(std::move(len.error()));
    encode(out, std::string_view(reinterpret_cast<const char*>(raw.data()), *len));
    return {};
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64Alphabet: 'a' gives 26, '0' gives 52. "=" gives -1 like any foreign
// character, so base64_decode has to deal with padding before it asks.
int base64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Made once and kept for the life of the process. It fixes "." as the decimal point for strtod_l,
// whatever locale the process has set.
locale_t c_numeric_locale() {
    static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

// Only a negative reading is an error; a reading of exactly 0 gives "0".
std::expected<std::string, std::string> timestamp_ms_string() {
    const std::int64_t ms = clock_reading_ms();
    if (ms < 0) return std::unexpected(fmt::format("system clock reads {} ms, before the Unix epoch", ms));
    return std::to_string(ms);
}

// The secret is noted before signing, so the capture has it even when the signature fails. The
// Base64 and hex forms below come through here and need no note of their own.
std::expected<std::string, std::string> hmac_sha256(std::string_view secret, std::string_view message) {
    leak_capture::secret(leak_capture::kSecretKey, secret);
    return hmac("SHA256", secret, message);
}

// Goes through a string for the raw digest and another for the text; append_hmac_sha256_base64
// does without both. The 32 bytes become (32 + 2) / 3 * 4 = 44 characters.
std::expected<std::string, std::string> hmac_sha256_base64(std::string_view secret, std::string_view message) {
    auto digest = hmac_sha256(secret, message);
    if (!digest) return std::unexpected(digest.error());
    return base64_encode(*digest);
}

std::expected<std::string, std::string> hmac_sha256_hex(std::string_view secret, std::string_view message) {
    auto digest = hmac_sha256(secret, message);
    if (!digest) return std::unexpected(digest.error());
    return hex_encode(*digest);
}

// No key is involved, so nothing is noted as a secret here.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// Keeps what `out` already holds and adds 64 digits after it. A caller can thus sign the start of
// a request text and have the signature land at its end in the same buffer.
std::expected<void, std::string> append_hmac_sha256_hex(std::string& out, std::string_view secret,
                                                        std::string_view message) {
    leak_capture::secret(leak_capture::kSecretKey, secret);
    return append_hmac("SHA256", out, secret, message, append_hex);
}

std::expected<void, std::string> append_hmac_sha256_base64(std::string& out, std::string_view secret,
                                                           std::string_view message) {
    leak_capture::secret(leak_capture::kSecretKey, secret);
    return append_hmac("SHA256", out, secret, message, append_base64);
}

std::expected<void, std::string> append_hmac_sha384_hex(std::string& out, std::string_view secret,
                                                        std::string_view message) {
    leak_capture::secret(leak_capture::kSecretKey, secret);
    return append_hmac("SHA384", out, secret, message, append_hex);
}

// SHA384 has its own slot in thread_hmac_context, so a thread that alternates between the two
// digests does not have to set either one again.
std::expected<std::string, std::string> hmac_sha384(std::string_view secret, std::string_view message) {
    leak_capture::secret(leak_capture::kSecretKey, secret);
    return hmac("SHA384", secret, message);
}

std::expected<std::string, std::string> hmac_sha384_hex(std::string_view secret, std::string_view message) {
    auto digest = hmac_sha384(secret, message);
    if (!digest) return std::unexpected(digest.error());
    return hex_encode(*digest);
}

// `order` receives views, not copies: it is usable only while `params` and the text behind
// `timestamp` live unchanged. Its earlier content is dropped, whereas the hex digest is added to
// whatever `signature` holds. A "timestamp" or "recvWindow" among the caller's pairs is kept
// beside the one added here.
std::expected<void, std::string> sign_query_views(const QueryParams& params, std::string_view timestamp,
                                                  std::string_view secret, std::vector<QueryView>& order,
                                                  std::string& signature) {
    order.clear();
    order.reserve(params.size() + 2);
    for (const auto& [key, value] : params) order.emplace_back(key, value);
    order.emplace_back("timestamp", timestamp);
    order.emplace_back("recvWindow", "5000");
    // Insertion sort: stable, bytewise (string_view compares as unsigned char, so "recvWindow" <
    // "symbol"), and without the scratch buffer std::stable_sort takes for a handful of pairs.
    for (std::size_t i = 1; i < order.size(); ++i) {
        // A copy, because the shifts below overwrite slot i. With the keys symbol, side,
        // timestamp, recvWindow, first side passes symbol, then recvWindow passes the other three,
        // giving recvWindow, side, symbol, timestamp.
        const QueryView moving = order[i];
        std::size_t j = i;
        // The strict comparison stops at an equal key, which keeps pairs with the same key in the
        // caller's order.
        for (; j > 0 && moving.first < order[j - 1].first; --j) order[j] = order[j - 1];
        order[j] = moving;
    }

    // The joined text lives in one buffer per thread that keeps its room between signatures.
    thread_local std::string signed_text;
    signed_text.clear();
    for (const auto& [key, value] : order) {
        // The first pair writes at least its "=", even with an empty key and value, so non-empty
        // text reliably means that a pair came before.
        if (!signed_text.empty()) signed_text.push_back('&');
        signed_text.append(key).append("=").append(value);
    }
    return append_hmac_sha256_hex(signature, secret, signed_text);
}

std::expected<QueryParams, std::string> sign_query_params(const QueryParams& params, std::string_view secret) {
    // `order` will hold a view of this string, so it has to live until the pairs have been copied
    // into `out`.
    const std::string timestamp = std::to_string(now_ms());
    std::vector<QueryView> order;
    std::string signature;
    if (auto signed_ok = sign_query_views(params, timestamp, secret, order, signature); !signed_ok)
        return std::unexpected(std::move(signed_ok.error()));
    QueryParams out;
    out.reserve(order.size() + 1);
    for (const auto& [key, value] : order) out.emplace_back(key, value);
    // Added after sorting and signing: the signature does not cover itself, and it stays last
    // whatever the keys are.
    out.emplace_back("signature", std::move(signature));
    return out;
}

std::string plain_decimal(double value) {
    // Fixed notation without precision gives the shortest text that reads back to the same value.
    std::array<char, 1100> buf{};
    // The buffer has room for any double in this notation: the largest takes 309 digits, and the
    // smallest fewer than 350 characters with their leading zeros.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf.data(), end);
}

// Counts whole steps, then removes the noise of the multiplication at the step's decimals. For
// 0.37 with step 0.1 the quotient is about 3.7: down takes 3 steps and gives 0.3, up takes 4 and
// gives 0.4.
double round_to_step(double value, double step, bool up) {
    // Written as a negation so that a NaN step is caught as well.
    if (!(step > 0.0)) return value;
    // The shortest text shows the decimals the step was meant to have: 0.25 gives 2 and a factor
    // of 100, while 5 has no dot and gives a factor of 1.
    const std::string text = plain_decimal(step);
    const auto dot = text.find('.');
    const int decimals = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
    const double factor = std::pow(10.0, decimals);

    // A quotient a hair off a whole number (0.3 / 0.1 = 2.9999999999999996) counts as that number,
    // so a value on the grid keeps its place; the tolerance grows with the quotient because the
    // noise is relative (1234567.89 / 0.01).
    const double q = value / step;
    // Up to a quotient of 1000 the fixed 1e-9 is the larger one; at 123456789 the relative part
    // has grown to about 0.000123.
    const double tolerance = std::max(1e-9, 1e-12 * std::fabs(q));
    const double multiple = up ? std::ceil(q - tolerance) : std::floor(q + tolerance);

    // In units of the last decimal the result should be a whole number, so rounding here and
    // dividing once yields the double nearest to the decimal text. Three steps of 0.1 come to
    // about 3, and 3 / 10 is 0.3.
    const double scaled = step * multiple * factor;
    // A tiny step can have so many decimals that the factor overflows to infinity; the plain
    // product is returned then.
    if (!std::isfinite(scaled) || !std::isfinite(factor)) return step * multiple;
    return std::round(scaled) / factor;
}

std::size_t step_decimals(std::string_view step_text) noexcept {
    const auto dot = step_text.find('.');
    if (dot == std::string_view::npos) return 0;
    // Zeros are cut from the end only: "0.0500" leaves "05" and gives 2.
    std::string_view fraction = step_text.substr(dot + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    return fraction.size();
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Refuses signs, blanks and a second "+". After this loop overflow is the one failure left to
    // from_chars, as with 18446744073709551616.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reading 64 bits first makes the range check a plain comparison: 4294967295 passes, 4294967296
// does not.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) noexcept {
    auto value = parse_u64_decimal(text);
    if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<double> parse_f64_decimal(std::string_view text) noexcept {
    bool negative = false;
    std::string_view body = text;
    // from_chars does not accept a leading "+", so the sign is taken off here and put back at the
    // end.
    if (body.starts_with('+') || body.starts_with('-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars would accept a "-" after the sign already removed, so "+-5" has to be refused
    // here.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    // from_chars also takes "nan(...)", which is not a number text here.
    if ((body.front() == 'n' || body.front() == 'N') && body.find('(') != std::string_view::npos) return std::nullopt;

    double value = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Tested before the error code: for a number out of range the pointer still marks where it
    // ended, so "1e999x" is refused while "1e999" goes on to strtod_l.
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow and underflow; strtod gives inf or 0.
        std::string copy(body);
        value = strtod_l(copy.c_str(), nullptr, c_numeric_locale());
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    // Applied last, so "-1e999" becomes minus infinity and "-0" keeps its negative zero.
    return negative ? -value : value;
}

// A number too small for a double has become 0 by now, which is finite and passes.
std::optional<double> parse_f64_finite(std::string_view text) noexcept {
    const auto value = parse_f64_decimal(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Grows `out` once and writes in place. The growth may move the buffer, so `bytes` must not be a
// view into `out`.
void append_hex(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    char* p = out.data() + start;
    for (unsigned char b : bytes) {
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0x0F];
    }
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    append_hex(out, bytes);
    return out;
}

// Empty text decodes to an empty string, which differs from the empty optional returned for bad
// input.
std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit_value(hex[i]);
        const int lo = hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + start;
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and spill into
    // its neighbours in the 24-bit group.
    const auto byte = [&bytes](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(bytes[k]); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read back as four 6-bit indexes: "Man" is 0x4D616E, giving 19,
        // 22, 5, 46 and so "TWFu".
        const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        *p++ = kBase64Alphabet[(n >> 18) & 63];
        *p++ = kBase64Alphabet[(n >> 12) & 63];
        *p++ = kBase64Alphabet[(n >> 6) & 63];
        *p++ = kBase64Alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two characters and two are padding: "M" becomes "TQ==". With two bytes left
    // over, "Ma" becomes "TWE=".
    if (rest == 1) {
        const std::uint32_t n = byte(i) << 16;
        *p++ = kBase64Alphabet[(n >> 18) & 63];
        *p++ = kBase64Alphabet[(n >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (rest == 2) {
        const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
        *p++ = kBase64Alphabet[(n >> 18) & 63];
        *p++ = kBase64Alphabet[(n >> 12) & 63];
        *p++ = kBase64Alphabet[(n >> 6) & 63];
        *p++ = '=';
    }
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is accepted only in the final group, and there only in its last two places.
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        // Each padding character stands for one byte fewer: "TQ==" has two, so only the "M" is
        // written.
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace tolvek
