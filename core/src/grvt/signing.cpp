#include "grvt/signing.hpp"

#include "base/powers_of_ten.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvek {
namespace {

using Word = std::array<std::uint8_t, 32>;

// Word `i` of a struct's encoding (zero-filled) in `words`: a 32-byte value, an unsigned integer, or
// a signed one in two's complement, sign-extended over the whole word.
template <std::size_t N>
void put_word(std::array<std::uint8_t, N>& words, std::size_t i, const Word& value) {
    std::memcpy(words.data() + 32 * i, value.data(), 32);
}

template <std::size_t N>
void put_uint(std::array<std::uint8_t, N>& words, std::size_t i, std::uint64_t value) {
    for (int b = 0; b < 8; ++b)
        words[32 * i + 31 - static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(value >> (8 * b));
}

template <std::size_t N>
void put_int(std::array<std::uint8_t, N>& words, std::size_t i, std::int64_t value) {
    if (value < 0) std::memset(words.data() + 32 * i, 0xFF, 24);
    put_uint(words, i, static_cast<std::uint64_t>(value));
}

std::string hex_word(const std::uint8_t* p) {
    return prefixed_hex_lower(std::span<const std::uint8_t>(p, 32));
}

// 10^exponent: from the table of exact powers where it has it (std::pow gives these same values,
// its error being below one unit in the last place, at a fraction of its cost), else std::pow.
double power_of_ten(std::int32_t exponent) {
    if (exponent >= 0 && exponent < static_cast<std::int32_t>(kExactDoublePowersOfTen.size()))
        return kExactDoublePowersOfTen[static_cast<std::size_t>(exponent)];
    return std::pow(10.0, static_cast<double>(exponent));
}

}  // namespace

std::uint64_t grvt_contract_size(double size, std::int32_t base_decimals) noexcept {
    const double scaled = std::round(power_of_ten(base_decimals) * size);
    if (std::isnan(scaled) || scaled < 0.0) return 0;
    // The largest double below 2^64; anything above it does not fit.
    constexpr double kLargest = 18446744073709549568.0;
    if (scaled > kLargest) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
}

const Hash32& grvt_domain_separator() {
    static const Hash32 separator = [] {
        std::array<std::uint8_t, 4 * 32> words{};
        put_word(words, 0, keccak256(kGrvtDomainType));
        put_word(words, 1, keccak256(std::string_view("GRVT Exchange")));
        put_word(words, 2, keccak256(std::string_view("0")));
        put_uint(words, 3, kGrvtChainId);
        return keccak256(words);
    }();
    return separator;
}

std::expected<Hash32, std::string> grvt_order_digest(std::string_view instrument_hash, std::int32_t base_decimals,
                                                     double size, bool is_buy, bool reduce_only,
                                                     std::uint64_t sub_account_id, std::uint32_t nonce,
                                                     std::int64_t expiration_ns) {
    static const Hash32 leg_type = keccak256(kGrvtOrderLegType);
    static const Hash32 order_type = keccak256(kGrvtOrderType);

    std::string_view digits = instrument_hash;
    while (digits.starts_with("0x")) digits.remove_prefix(2);
    if (auto error = hex_bytes_error(digits)) return std::unexpected("invalid instrument_hash: " + *error);
    Word asset{};
    const std::size_t n = std::min<std::size_t>(digits.size() / 2, 32);
    decode_hex_to(digits, std::span<std::uint8_t>(asset.data() + (32 - n), n));

    // The structs' encodings are made in place, word by word.
    std::array<std::uint8_t, 5 * 32> leg_words{};
    put_word(leg_words, 0, leg_type);
    put_word(leg_words, 1, asset);
    put_uint(leg_words, 2, grvt_contract_size(size, base_decimals));
    put_uint(leg_words, 4, is_buy ? 1 : 0);  // word 3, the limit price, stays 0
    const Hash32 leg = keccak256(leg_words);
    const Hash32 legs = keccak256(leg);  // an array of one struct: the hash of its one struct hash
    std::array<std::uint8_t, 9 * 32> order_words{};
    put_word(order_words, 0, order_type);
    put_uint(order_words, 1, sub_account_id);
    put_uint(order_words, 2, 1);  // a market order
    put_uint(order_words, 3, 3);  // immediate or cancel; word 4, post only, stays false
    put_uint(order_words, 5, reduce_only ? 1 : 0);
    put_word(order_words, 6, legs);
    put_uint(order_words, 7, nonce);
    put_int(order_words, 8, expiration_ns);
    const Hash32 order = keccak256(order_words);
    // 0x19 0x01, the domain separator and the order's hash, hashed as one text.
    std::array<std::uint8_t, 66> signed_text{0x19, 0x01};
    std::memcpy(signed_text.data() + 2, grvt_domain_separator().data(), 32);
    std::memcpy(signed_text.data() + 34, order.data(), 32);
    return keccak256(signed_text);
}

std::expected<GrvtOrderSignature, std::string> grvt_sign_order(std::string_view private_key, const Hash32& digest) {
    auto secret = secp256k1::secret_key_from_hex(private_key, secp256k1::HexPrefix::Keep);
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto signature = secp256k1::sign_recoverable(*secret, digest);
    secp256k1::wipe(*secret);
    if (!signature) return std::unexpected(std::move(signature.error()));
    return GrvtOrderSignature{hex_word(signature->rs.data()), hex_word(signature->rs.data() + 32),
                              static_cast<std::uint32_t>(27 + signature->recovery_id)};
}

}  // namespace tolvek
