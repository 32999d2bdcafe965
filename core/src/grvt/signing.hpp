// GRVT order signing: the EIP-712 digest of a one-leg market IOC order under the domain
// {name "GRVT Exchange", version "0", chainId 325} (no verifying contract) and its secp256k1
// signature by the account's signing wallet. Pure functions; no clock, no I/O.
#pragma once

#include "base/secp256k1.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGrvtDomainType = "EIP712Domain(string name,string version,uint256 chainId)";
inline constexpr std::string_view kGrvtOrderLegType =
    "OrderLeg(uint256 assetID,uint64 contractSize,uint64 limitPrice,bool isBuyingContract)";
inline constexpr std::string_view kGrvtOrderType =
    "Order(uint64 subAccountID,bool isMarket,uint8 timeInForce,bool postOnly,bool reduceOnly,OrderLeg[] legs,"
    "uint32 nonce,int64 expiration)"
    "OrderLeg(uint256 assetID,uint64 contractSize,uint64 limitPrice,bool isBuyingContract)";
inline constexpr std::uint64_t kGrvtChainId = 325;
// Orders are signed to expire this long after they are made.
inline constexpr std::int64_t kGrvtOrderLifetimeNs = 60'000'000'000;

// The signature parts: r and s as "0x" + 64 lower-case hex digits, v = 27 + recovery id.
struct GrvtOrderSignature {
    std::string r;
    std::string s;
    std::uint32_t v = 0;
    bool operator==(const GrvtOrderSignature&) const = default;
};

// The size in base-asset units as an integer count of 10^-decimals units: size x 10^decimals
// rounded half away from zero; a negative result or NaN gives 0, a result beyond the largest
// double below 2^64 gives 2^64 - 1.
std::uint64_t grvt_contract_size(double size, std::int32_t base_decimals) noexcept;

// The signed nonce: Unix milliseconds reduced to their low 32 bits.
constexpr std::uint32_t grvt_nonce(std::uint64_t now_ms) noexcept {
    return static_cast<std::uint32_t>(now_ms);
}

// The EIP-712 separator of the GRVT domain.
const Hash32& grvt_domain_separator();

// The digest of the order. The instrument hash is hex text (either case) after any number of
// leading "0x"; it fills the asset word right-aligned (of more than 32 bytes the first 32 count).
// Error: "invalid instrument_hash: {}" with the hex decoder's message.
std::expected<Hash32, std::string> grvt_order_digest(std::string_view instrument_hash, std::int32_t base_decimals,
                                                     double size, bool is_buy, bool reduce_only,
                                                     std::uint64_t sub_account_id, std::uint32_t nonce,
                                                     std::int64_t expiration_ns);

// Signs the digest as given with the key's hex text exactly as given (a "0x" prefix is not
// removed, so it fails). Errors: "Invalid private key hex: {}", "Invalid signing key: {}",
// "Sign error: {}". The key never appears in an error.
std::expected<GrvtOrderSignature, std::string> grvt_sign_order(std::string_view private_key, const Hash32& digest);

}  // namespace tolvek
