// The body of GRVT's create-order request as records written in their declared member order, and
// the one builder that signs an order and fills them, so that the size sent is the size signed.
#pragma once

#include "base/secp256k1.hpp"
#include "grvt/signing.hpp"
#include "json/record_fields.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kGrvtCreateOrderPath = "/full/v1/create_order";
inline constexpr std::string_view kGrvtTimeInForce = "IMMEDIATE_OR_CANCEL";

struct GrvtOrderLeg {
    std::string instrument;
    std::string size;  // base-asset units, plain decimal text
    bool is_buying_asset = true;
    std::optional<std::string> limit_price;  // written as null when absent (market orders)
    bool operator==(const GrvtOrderLeg&) const = default;
};

struct GrvtSignature {
    std::string signer;
    std::string r;
    std::string s;
    std::uint32_t v = 0;
    std::string expiration;  // nanoseconds as decimal text
    std::uint32_t nonce = 0;
    bool operator==(const GrvtSignature&) const = default;
};

struct GrvtOrderMetadata {
    std::string client_order_id;
    bool operator==(const GrvtOrderMetadata&) const = default;
};

struct GrvtOrder {
    std::string sub_account_id;
    bool is_market = true;
    std::string time_in_force = std::string(kGrvtTimeInForce);
    bool post_only = false;
    bool reduce_only = false;
    std::vector<GrvtOrderLeg> legs;
    GrvtSignature signature;
    GrvtOrderMetadata metadata;
    bool operator==(const GrvtOrder&) const = default;
};

struct GrvtCreateOrderRequest {
    GrvtOrder order;
    bool operator==(const GrvtCreateOrderRequest&) const = default;
};

// What the order arm knows of one order when it signs it.
struct GrvtOrderInput {
    std::string instrument;       // the tab side's symbol, GRVT's instrument name
    std::string instrument_hash;  // `instrument_hash` of the instrument list
    std::int32_t base_decimals = 0;
    double size = 0.0;  // base-asset units
    bool is_buy = true;
    bool reduce_only = false;
    std::string sub_account_id;  // the credential text as stored
    std::string signer_address;  // the credential text as stored
    std::uint32_t nonce = 0;     // grvt_nonce(now_ms)
    std::int64_t expiration_ns = 0;
    std::string client_order_id;  // now_ms as decimal text
};

// The exact decimal text of contract_size x 10^-base_decimals without trailing zeros or a trailing
// point (15000000 at 9 decimals gives "0.015", 2 at 0 gives "2", 0 gives "0").
std::string grvt_size_text(std::uint64_t contract_size, std::int32_t base_decimals);

// The records of a signed order: one leg without a limit price, the leg's size written from the
// contract size that was signed.
GrvtCreateOrderRequest grvt_create_order_request(const GrvtOrderInput& input, const GrvtOrderSignature& signature);

// Compact JSON with every member in declared order (limit_price null, v and nonce as numbers).
std::string write_grvt_create_order_request(const GrvtCreateOrderRequest& request);

struct GrvtSignedOrder {
    Hash32 digest{};
    GrvtOrderSignature signature;
    GrvtCreateOrderRequest request;
    std::string body;  // written once: the text sent
};

// Digest, signature, records and body of one order. Errors: "invalid sub_account_id: {}" (the
// text), then those of grvt_order_digest and grvt_sign_order; nothing is to be sent then.
std::expected<GrvtSignedOrder, std::string> sign_grvt_order(const GrvtOrderInput& input, std::string_view private_key);

}  // namespace tolvek

namespace tolvek::json {

template <>
struct Record<GrvtOrderLeg> {
    static constexpr std::string_view name = "GrvtOrderLeg";
    static constexpr auto fields = std::tuple{
        field("instrument", &GrvtOrderLeg::instrument),
        field("size", &GrvtOrderLeg::size),
        field("is_buying_asset", &GrvtOrderLeg::is_buying_asset),
        field("limit_price", &GrvtOrderLeg::limit_price),
    };
};

template <>
struct Record<GrvtSignature> {
    static constexpr std::string_view name = "GrvtSignature";
    static constexpr auto fields = std::tuple{
        field("signer", &GrvtSignature::signer),
        field("r", &GrvtSignature::r),
        field("s", &GrvtSignature::s),
        field("v", &GrvtSignature::v),
        field("expiration", &GrvtSignature::expiration),
        field("nonce", &GrvtSignature::nonce),
    };
};

template <>
struct Record<GrvtOrderMetadata> {
    static constexpr std::string_view name = "GrvtOrderMetadata";
    static constexpr auto fields = std::tuple{field("client_order_id", &GrvtOrderMetadata::client_order_id)};
};

template <>
struct Record<GrvtOrder> {
    static constexpr std::string_view name = "GrvtOrder";
    static constexpr auto fields = std::tuple{
        field("sub_account_id", &GrvtOrder::sub_account_id), field("is_market", &GrvtOrder::is_market),
        field("time_in_force", &GrvtOrder::time_in_force),   field("post_only", &GrvtOrder::post_only),
        field("reduce_only", &GrvtOrder::reduce_only),       field("legs", &GrvtOrder::legs),
        field("signature", &GrvtOrder::signature),           field("metadata", &GrvtOrder::metadata),
    };
};

template <>
struct Record<GrvtCreateOrderRequest> {
    static constexpr std::string_view name = "GrvtCreateOrderRequest";
    static constexpr auto fields = std::tuple{field("order", &GrvtCreateOrderRequest::order)};
};

}  // namespace tolvek::json
