#include "grvt/signing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvek {
namespace {

using Word = std::array<std::uint8_t, 32>;

Word uint_word(std::uint64_t value) {
    Word w{};
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    return w;
}

// Two's complement, sign-extended over the whole word.
Word int_word(std::int64_t value) {
    Word w{};
    if (value < 0) w.fill(0xFF);
    const auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return w;
}

Word bool_word(bool value) {
    return uint_word(value ? 1 : 0);
}

// Keccak-256 of the words one after the other (a struct's encoding).
template <std::size_t N>
Hash32 hash_words(const std::array<Word, N>& words) {
    std::array<std::uint8_t, N * 32> encoded{};
    for (std::size_t i = 0; i < N; ++i) std::memcpy(encoded.data() + 32 * i, words[i].data(), 32);
    return keccak256(encoded);
}

std::string hex_word(const std::uint8_t* p) {
    return "0x" + hex_lower(std::span<const std::uint8_t>(p, 32));
}

}  // namespace

std::uint64_t grvt_contract_size(double size, std::int32_t base_decimals) noexcept {
    const double scaled = std::round(std::pow(10.0, static_cast<double>(base_decimals)) * size);
    if (std::isnan(scaled) || scaled < 0.0) return 0;
    // The largest double below 2^64; anything above it does not fit.
    constexpr double kLargest = 18446744073709549568.0;
    if (scaled > kLargest) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
}

const Hash32& grvt_domain_separator() {
    static const Hash32 separator =
        hash_words(std::array<Word, 4>{keccak256(kGrvtDomainType), keccak256(std::string_view("GRVT Exchange")),
                                       keccak256(std::string_view("0")), uint_word(kGrvtChainId)});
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
    auto bytes = decode_hex_bytes(digits);
    if (!bytes) return std::unexpected("invalid instrument_hash: " + bytes.error());
    Word asset{};
    const std::size_t n = std::min<std::size_t>(bytes->size(), 32);
    if (n > 0) std::memcpy(asset.data() + (32 - n), bytes->data(), n);

    const Hash32 leg = hash_words(std::array<Word, 5>{
        leg_type, asset, uint_word(grvt_contract_size(size, base_decimals)), uint_word(0), bool_word(is_buy)});
    const Hash32 legs = keccak256(leg);  // an array of one struct: the hash of its one struct hash
    const Hash32 order = hash_words(std::array<Word, 9>{order_type, uint_word(sub_account_id), bool_word(true),
                                                        uint_word(3), bool_word(false), bool_word(reduce_only), legs,
                                                        uint_word(nonce), int_word(expiration_ns)});
    static constexpr std::array<std::uint8_t, 2> kPrefix{0x19, 0x01};
    return keccak256_concat({kPrefix, grvt_domain_separator(), order});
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
