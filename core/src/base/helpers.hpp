// Stateless helpers shared by the connectors and the order path: request timestamps, HMAC-SHA256
// and HMAC-SHA384 signatures (Base64 and hex), the BingX-style signed parameter list, rounding to a venue's step,
// and hex / Base64 codecs. All are pure functions of their arguments and the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// now_ms() as decimal text; fails when the system clock reads earlier than the Unix epoch.
std::expected<std::string, std::string> timestamp_ms_string();

// HMAC-SHA256 of the message under the secret (any length), as raw digest bytes (32).
std::expected<std::string, std::string> hmac_sha256(std::string_view secret, std::string_view message);
// The digest in standard Base64 with "=" padding (always 44 characters).
std::expected<std::string, std::string> hmac_sha256_base64(std::string_view secret, std::string_view message);
// The digest as 64 lower-case hex digits.
std::expected<std::string, std::string> hmac_sha256_hex(std::string_view secret, std::string_view message);

// The lower-case hex SHA-256 digest of the bytes (64 digits).
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA384 of the message under the secret (a key longer than the 128-byte block is hashed
// first), as raw digest bytes (48).
std::expected<std::string, std::string> hmac_sha384(std::string_view secret, std::string_view message);
// The digest as 96 lower-case hex digits.
std::expected<std::string, std::string> hmac_sha384_hex(std::string_view secret, std::string_view message);

// The BingX signing scheme: the caller's pairs plus timestamp (now_ms) and recvWindow ("5000"),
// stably sorted by key (bytewise), followed by ("signature", hex HMAC-SHA256 of the sorted pairs
// joined as "k=v&k=v" without any encoding). Send the pairs in the returned order.
std::expected<QueryParams, std::string> sign_query_params(const QueryParams& params, std::string_view secret);

// The value moved to a multiple of the step (up or down), cleaned up at the step's own number of
// decimals. A value already on the grid stays on it despite floating-point noise (0.3 with step 0.1
// gives 0.3 both ways). A step that is not greater than 0 returns the value unchanged.
double round_to_step(double value, double step, bool up);

// The number of digits after the first "." of a step written as decimal text, once trailing "0"
// characters are cut ("0.01000000" gives 2, "1.00000000" and "10" give 0): the decimals of the
// price text of an order priced on that step. Never fails.
std::size_t step_decimals(std::string_view step_text) noexcept;

// The shortest decimal text that reads back as the same double, never with an exponent
// (0.1 -> "0.1", 1e-7 -> "0.0000001", 5.0 -> "5").
std::string plain_decimal(double value);

// Decimal digits with an optional leading "+"; none for anything else or beyond the type's range.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept;
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) noexcept;
// A decimal floating-point number (optional sign, fraction, exponent; "inf", "infinity" and "nan"
// in any case); the whole text must match, no blanks. A value beyond the double range reads as
// infinity. The rule of configuration values; venue data goes through parse_f64_finite.
std::optional<double> parse_f64_decimal(std::string_view text) noexcept;
// As parse_f64_decimal, but only finite values: the words for infinity and not-a-number (any case,
// signed) and numbers that overflow to infinity are unreadable. The reader of every number a venue
// sends as text, so that no "inf" passes a "> 0" guard into a book or a balance.
std::optional<double> parse_f64_finite(std::string_view text) noexcept;

// Lower-case hex of the bytes.
std::string hex_encode(std::string_view bytes);
// Hex digits of either case, even count; none otherwise.
std::optional<std::string> hex_decode(std::string_view hex);
// Standard Base64 alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding required to a multiple of four; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tolvek
