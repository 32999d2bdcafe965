// Order placement pieces that need no network: the asset set-up from the metadata and mid prices,
// the limit price, the order action in its two forms (JSON for the body, MessagePack for the hash),
// the signed exchange request body and the reading of the exchange answer.
#pragma once

#include "hyperliquid/msgpack.hpp"
#include "hyperliquid/signing.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kHyperliquidExchangePath = "/exchange";
inline constexpr int kHyperliquidSetupAttempts = 3;
// Pause after failed set-up attempt n: n x 200 ms.
inline constexpr int kHyperliquidSetupPauseMs = 200;

struct HyperliquidAssetSetup {
    std::uint64_t asset = 0;
    std::uint32_t sz_decimals = 2;
    std::string mid_key;  // the coin for a perpetual, "@<pair>" for spot
};

// From the "meta" reply. Errors: "Hyperliquid: no universe in meta. response_head={}",
// "Hyperliquid: {} not found in universe".
std::expected<HyperliquidAssetSetup, std::string> hyperliquid_perp_setup(const nlohmann::json& meta,
                                                                         std::string_view coin);
// From the "spotMeta" reply. Error: "Hyperliquid Spot: {} not found or no ws symbol. spotMeta head={}".
std::expected<HyperliquidAssetSetup, std::string> hyperliquid_spot_setup(const nlohmann::json& spot_meta,
                                                                         std::string_view coin);

// The mid price under `key` of an "allMids" reply: a decimal text above 0, else none.
std::optional<double> hyperliquid_mid_price(const nlohmann::json& all_mids, std::string_view key);

// The first `chars` characters (not bytes) of the value's compact JSON text.
std::string hyperliquid_json_head(const nlohmann::json& value, std::size_t chars = 300);

struct HyperliquidOrderSetup {
    HyperliquidAssetSetup asset;
    double mid = 0.0;
};

// What one set-up attempt came to: ready, or a warning to log before the pause and the next
// attempt, or the error that ends the order (in the last attempt).
struct HyperliquidSetupVerdict {
    std::optional<HyperliquidOrderSetup> setup;
    std::string retry_warning;
    std::string error;
};

// Judges attempt `attempt` (1-based) from the "allMids" result and, when that succeeded, the metadata
// result ("meta" for a perpetual, "spotMeta" for spot; null when it was not fetched).
HyperliquidSetupVerdict judge_hyperliquid_setup_attempt(int attempt,
                                                        const std::expected<nlohmann::json, std::string>& all_mids,
                                                        const std::expected<nlohmann::json, std::string>* metadata,
                                                        std::string_view coin, bool spot);

// mid x 1.03 / 0.97 for "limit_ioc", mid x 1.08 / 0.92 for any other order type.
double hyperliquid_limit_price(double mid, bool is_buy, std::string_view order_type);

struct HyperliquidOrderInput {
    std::string coin;
    bool spot = false;
    std::string order_type;  // "market" or "limit_ioc"
    bool is_buy = true;
    double quantity = 0.0;
    bool reduce_only = false;
    std::string private_key;
    std::string wallet_address;  // only logged
};

// The JSON copy of the order action (keys come out sorted when written).
nlohmann::json hyperliquid_order_action_json(std::uint64_t asset, bool is_buy, std::string_view price,
                                             std::string_view size, bool reduce_only);

struct HyperliquidSignedRequest {
    std::string body;  // written once: this text is what was signed and what is sent
    HyperliquidSignature signature;
    std::uint64_t nonce = 0;
};

// Signs the MessagePack bytes and writes {"action","nonce","signature":{"r","s","v"},"vaultAddress":null}.
// A signing error is returned unchanged.
std::expected<HyperliquidSignedRequest, std::string> sign_hyperliquid_exchange_request(const nlohmann::json& action,
                                                                                       const MsgpackBuffer& msgpack,
                                                                                       std::uint64_t nonce,
                                                                                       std::string_view private_key);

// Everything between the set-up and the exchange request: price and size texts, both forms of the
// action, the signature, the signer and progress log lines.
std::expected<HyperliquidSignedRequest, std::string> prepare_hyperliquid_order(const HyperliquidOrderInput& input,
                                                                               const HyperliquidOrderSetup& setup,
                                                                               std::uint64_t nonce);

// The reason of a refused exchange request: the answer's "response" text, or "unknown error";
// none when "status" is not the text "err".
std::optional<std::string> hyperliquid_exchange_refusal(const nlohmann::json& answer);

// Reads an order answer: "Hyperliquid order failed: {}" for a refusal, "Hyperliquid order status error: {}"
// for the first statuses entry holding "error"; otherwise the whole answer.
std::expected<nlohmann::json, std::string> read_hyperliquid_order_answer(nlohmann::json answer,
                                                                         const HyperliquidSignedRequest& request);

}  // namespace tolvek
