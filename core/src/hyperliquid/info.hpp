// Bodies and replies of the info endpoint (POST "/info"): metadata, mid prices, asset contexts and
// the settled funding history.
#pragma once

#include "exchange/query_types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kHyperliquidInfoPath = "/info";
// The funding-history query asks for the 21 days before its end time.
inline constexpr std::uint64_t kHyperliquidFundingWindowMs = 1'814'400'000;
inline constexpr std::uint32_t kHyperliquidFundingHistoryMaxRows = 500;

// {"type":"<type>"}: the body of the queries without other members ("meta", "spotMeta", "allMids" ...).
std::string hyperliquid_info_body(std::string_view type);
// {"coin","endTime","startTime","type":"fundingHistory"}; `before_ms` 0 means now.
std::string hyperliquid_funding_history_body(std::string_view coin, std::uint64_t before_ms);

// The whole reply body read as JSON whatever the HTTP status; the decoder's message when it is not JSON.
std::expected<nlohmann::json, std::string> decode_hyperliquid_reply(std::string_view body);

// Rows of a "fundingHistory" reply in its order; anything but an array gives none.
std::vector<FundingSettlement> parse_hyperliquid_funding_history(const nlohmann::json& reply);
// The rows newest first, at most min(limit, 500); a reply that is not an array is an error.
std::expected<std::vector<FundingSettlement>, std::string> select_hyperliquid_funding_history(
    const nlohmann::json& reply, std::string_view coin, std::uint32_t limit);

// The two first elements of a "metaAndAssetCtxs" reply: (meta, asset contexts).
std::expected<std::pair<nlohmann::json, nlohmann::json>, std::string> split_hyperliquid_meta_and_asset_ctxs(
    const nlohmann::json& reply);

}  // namespace tolvek
