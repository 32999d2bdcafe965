// An independent check of an exchange request's signature for the tests: the JSON action is
// re-encoded to MessagePack by a generic encoder written here, hashed with Crypto++ directly, and the
// signer recovered with libsecp256k1, so a fault shared by the production encoder and signer shows.
#pragma once

#include <cryptopp/keccak.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hl_test {

// A published, never funded test key and its address.
inline constexpr const char* kKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
inline constexpr const char* kKeyAddress = "0x14791697260e4c9a71f18484c9f997b308e59325";

// The venue's field order for every key of the three actions.
inline int key_rank(const std::string& key) {
    static const std::vector<std::string> order = {"type",     "orders", "grouping", "asset", "isCross", "isBuy",
                                                   "leverage", "ntli",   "a",        "b",     "p",       "s",
                                                   "r",        "t",      "limit",    "tif"};
    auto it = std::find(order.begin(), order.end(), key);
    return it == order.end() ? 1000 : static_cast<int>(it - order.begin());
}

inline void encode(const nlohmann::json& v, std::vector<std::uint8_t>& out) {
    auto be = [&](std::uint64_t x, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
        if (s.size() < 32) {
            out.push_back(static_cast<std::uint8_t>(0xa0 + s.size()));
        } else {
            out.push_back(0xd9);
            be(s.size(), 1);
        }
        out.insert(out.end(), s.begin(), s.end());
    };
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return key_rank(a) < key_rank(b); });
        out.push_back(static_cast<std::uint8_t>(0x80 + keys.size()));
        for (const auto& k : keys) {
            text(k);
            encode(v.at(k), out);
        }
    } else if (v.is_array()) {
        out.push_back(static_cast<std::uint8_t>(0x90 + v.size()));
        for (const auto& e : v) encode(e, out);
    } else if (v.is_string()) {
        text(v.get<std::string>());
    } else if (v.is_boolean()) {
        out.push_back(v.get<bool>() ? 0xc3 : 0xc2);
    } else if (v.is_number_integer()) {
        const std::int64_t x = v.get<std::int64_t>();
        if (x >= 0 && x < 128) {
            out.push_back(static_cast<std::uint8_t>(x));
        } else if (x >= 0 && x < 256) {
            out.push_back(0xcc);
            be(static_cast<std::uint64_t>(x), 1);
        } else if (x >= 0 && x < 65536) {
            out.push_back(0xcd);
            be(static_cast<std::uint64_t>(x), 2);
        } else if (x >= 0) {
            out.push_back(0xce);
            be(static_cast<std::uint64_t>(x), 4);
        } else {
            out.push_back(0xd3);
            be(static_cast<std::uint64_t>(x), 8);
        }
    }
}

inline std::array<std::uint8_t, 32> keccak(const std::vector<std::uint8_t>& data) {
    std::array<std::uint8_t, 32> out{};
    CryptoPP::Keccak_256 h;
    h.Update(data.data(), data.size());
    h.Final(out.data());
    return out;
}

inline std::vector<std::uint8_t> keccak_text(const std::string& s) {
    auto h = keccak(std::vector<std::uint8_t>(s.begin(), s.end()));
    return {h.begin(), h.end()};
}

inline std::vector<std::uint8_t> unhex(std::string s) {
    if (s.rfind("0x", 0) == 0) s = s.substr(2);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The address that signed the request body {"action","nonce","signature"}, or none.
inline std::optional<std::string> recover_signer(const nlohmann::json& body) {
    std::vector<std::uint8_t> data;
    encode(body.at("action"), data);
    const std::uint64_t nonce = body.at("nonce").get<std::uint64_t>();
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
    data.push_back(body.at("vaultAddress").is_null() ? 0 : 1);
    const auto connection = keccak(data);

    std::vector<std::uint8_t> domain;
    for (const char* s :
         {"EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)", "Exchange", "1"}) {
        auto h = keccak_text(s);
        domain.insert(domain.end(), h.begin(), h.end());
    }
    std::vector<std::uint8_t> chain(32, 0);
    chain[30] = 1337 >> 8;
    chain[31] = 1337 & 0xff;
    domain.insert(domain.end(), chain.begin(), chain.end());
    domain.insert(domain.end(), 32, 0);
    const auto separator = keccak(domain);

    std::vector<std::uint8_t> message = keccak_text("Agent(string source,bytes32 connectionId)");
    auto source = keccak_text("a");
    message.insert(message.end(), source.begin(), source.end());
    message.insert(message.end(), connection.begin(), connection.end());
    const auto message_hash = keccak(message);

    std::vector<std::uint8_t> typed = {0x19, 0x01};
    typed.insert(typed.end(), separator.begin(), separator.end());
    typed.insert(typed.end(), message_hash.begin(), message_hash.end());
    const auto digest = keccak(typed);

    const auto& sig = body.at("signature");
    auto r = unhex(sig.at("r").get<std::string>());
    auto s = unhex(sig.at("s").get<std::string>());
    const int v = sig.at("v").get<int>();
    if (r.size() != 32 || s.size() != 32 || (v != 27 && v != 28)) return std::nullopt;
    std::array<std::uint8_t, 64> rs{};
    std::copy(r.begin(), r.end(), rs.begin());
    std::copy(s.begin(), s.end(), rs.begin() + 32);

    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_recoverable_signature rsig;
    secp256k1_pubkey pub;
    std::optional<std::string> address;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, rs.data(), v - 27) &&
        secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data())) {
        std::array<std::uint8_t, 65> full{};
        std::size_t len = full.size();
        if (secp256k1_ec_pubkey_serialize(ctx, full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED)) {
            const auto h = keccak(std::vector<std::uint8_t>(full.begin() + 1, full.end()));
            static constexpr char digits[] = "0123456789abcdef";
            std::string a = "0x";
            for (std::size_t i = 12; i < 32; ++i) {
                a += digits[h[i] >> 4];
                a += digits[h[i] & 15];
            }
            address = a;
        }
    }
    secp256k1_context_destroy(ctx);
    return address;
}

}  // namespace hl_test
