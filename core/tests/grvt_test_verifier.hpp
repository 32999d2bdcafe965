// An independent check of GRVT order signatures for the tests: the EIP-712 words are assembled
// here by hand, hashed with Crypto++ directly, and the signer recovered with libsecp256k1, so that
// a fault shared by the production digest and signer shows up.
#pragma once

#include <cryptopp/keccak.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace grvt_test {

// A published, never funded test key (without the "0x" GRVT refuses) and its address.
inline constexpr const char* kKey = "0123456789012345678901234567890123456789012345678901234567890123";
inline constexpr const char* kKeyAddress = "0x14791697260e4c9a71f18484c9f997b308e59325";

using Bytes = std::vector<std::uint8_t>;

inline Bytes keccak(const Bytes& data) {
    Bytes out(32);
    CryptoPP::Keccak_256 h;
    h.Update(data.data(), data.size());
    h.Final(out.data());
    return out;
}

inline Bytes keccak(const std::string& text) {
    return keccak(Bytes(text.begin(), text.end()));
}

inline Bytes unhex(std::string s) {
    if (s.rfind("0x", 0) == 0) s = s.substr(2);
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A 32-byte big-endian word of an unsigned value, or of a signed one sign-extended.
inline Bytes word(std::uint64_t v, bool negative = false) {
    Bytes w(32, negative ? 0xFF : 0x00);
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return w;
}

inline void append(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}

// The digest GRVT checks, from the order's values; `asset` is the instrument hash without "0x".
inline Bytes order_digest(const std::string& asset, std::uint64_t contract, bool buy, bool reduce,
                          std::uint64_t sub_account, std::uint32_t nonce, std::int64_t expiration) {
    const std::string leg_type =
        "OrderLeg(uint256 assetID,uint64 contractSize,uint64 limitPrice,bool isBuyingContract)";
    Bytes domain = keccak(std::string("EIP712Domain(string name,string version,uint256 chainId)"));
    append(domain, keccak(std::string("GRVT Exchange")));
    append(domain, keccak(std::string("0")));
    append(domain, word(325));

    Bytes asset_word(32, 0);
    const Bytes a = unhex(asset);
    std::copy(a.begin(), a.end(), asset_word.end() - static_cast<long>(a.size()));
    Bytes leg = keccak(leg_type);
    append(leg, asset_word);
    append(leg, word(contract));
    append(leg, word(0));
    append(leg, word(buy ? 1 : 0));

    Bytes order = keccak(
        "Order(uint64 subAccountID,bool isMarket,uint8 timeInForce,bool postOnly,bool reduceOnly,OrderLeg[] legs,"
        "uint32 nonce,int64 expiration)" +
        leg_type);
    append(order, word(sub_account));
    append(order, word(1));
    append(order, word(3));
    append(order, word(0));
    append(order, word(reduce ? 1 : 0));
    append(order, keccak(keccak(leg)));
    append(order, word(nonce));
    append(order, word(static_cast<std::uint64_t>(expiration), expiration < 0));

    Bytes typed = {0x19, 0x01};
    append(typed, keccak(domain));
    append(typed, keccak(order));
    return keccak(typed);
}

// The integer count of 10^-decimals units an exact decimal text stands for ("0.015" at 9 gives
// 15000000); none when the text has more decimals than that.
inline std::optional<std::uint64_t> contract_from_text(const std::string& text, int decimals) {
    const auto dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (static_cast<int>(fraction.size()) > decimals) return std::nullopt;
    fraction.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
    return std::stoull(whole + fraction);
}

// The address that made the signature of the digest, or none.
inline std::optional<std::string> recover_address(const Bytes& digest, const std::string& r, const std::string& s,
                                                  unsigned v) {
    const Bytes rb = unhex(r);
    const Bytes sb = unhex(s);
    if (rb.size() != 32 || sb.size() != 32 || (v != 27 && v != 28) || digest.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 64> rs{};
    std::copy(rb.begin(), rb.end(), rs.begin());
    std::copy(sb.begin(), sb.end(), rs.begin() + 32);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_pubkey pub;
    std::optional<std::string> address;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, rs.data(), static_cast<int>(v) - 27) &&
        secp256k1_ecdsa_recover(ctx, &pub, &sig, digest.data())) {
        std::array<std::uint8_t, 65> full{};
        std::size_t len = full.size();
        secp256k1_ec_pubkey_serialize(ctx, full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
        const Bytes h = keccak(Bytes(full.begin() + 1, full.end()));
        address = "0x" + hex(Bytes(h.begin() + 12, h.end()));
    }
    secp256k1_context_destroy(ctx);
    return address;
}

}  // namespace grvt_test
