#include "hyperliquid/info.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kEarliestSettlementMs = 1'500'000'000'000;

}  // namespace

std::string hyperliquid_info_body(std::string_view type) {
    return Json{{"type", type}}.dump();
}

std::string hyperliquid_funding_history_body(std::string_view coin, std::uint64_t before_ms) {
    const std::uint64_t end = before_ms == 0 ? now_ms() : before_ms;
    const std::uint64_t start = end < kHyperliquidFundingWindowMs ? 0 : end - kHyperliquidFundingWindowMs;
    return Json{{"coin", coin}, {"endTime", end}, {"startTime", start}, {"type", "fundingHistory"}}.dump();
}

std::expected<Json, std::string> decode_hyperliquid_reply(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::vector<FundingSettlement> parse_hyperliquid_funding_history(const Json& reply) {
    std::vector<FundingSettlement> rows;
    if (!reply.is_array()) return rows;
    rows.reserve(reply.size());
    for (const auto& item : reply) {
        if (!item.is_object()) continue;
        double rate = 0.0;
        if (auto it = item.find("fundingRate"); it != item.end()) {
            if (it->is_string()) {
                rate = parse_f64_finite(it->get_ref<const std::string&>()).value_or(0.0);
            } else if (it->is_number()) {
                rate = it->get<double>();
            }
        }
        std::optional<std::uint64_t> time;
        if (auto it = item.find("time"); it != item.end()) {
            if (it->is_number_unsigned()) {
                time = it->get<std::uint64_t>();
            } else if (it->is_number_integer()) {
                if (it->get<std::int64_t>() >= 0) time = static_cast<std::uint64_t>(it->get<std::int64_t>());
            } else if (it->is_string()) {
                time = parse_u64_decimal(it->get_ref<const std::string&>());
            }
        }
        if (!time || *time < kEarliestSettlementMs) continue;
        rows.push_back({*time, rate});
    }
    return rows;
}

std::expected<std::vector<FundingSettlement>, std::string> select_hyperliquid_funding_history(const Json& reply,
                                                                                              std::string_view coin,
                                                                                              std::uint32_t limit) {
    if (!reply.is_array()) return std::unexpected(fmt::format("fundingHistory before: expected array (coin={})", coin));
    auto rows = parse_hyperliquid_funding_history(reply);
    std::stable_sort(rows.begin(), rows.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms > b.settlement_ms;
    });
    rows.resize(std::min<std::size_t>(rows.size(), std::min(limit, kHyperliquidFundingHistoryMaxRows)));
    return rows;
}

std::expected<std::pair<Json, Json>, std::string> split_hyperliquid_meta_and_asset_ctxs(const Json& reply) {
    if (!reply.is_array()) return std::unexpected(std::string("metaAndAssetCtxs: expected array"));
    if (reply.size() < 2) return std::unexpected(std::string("metaAndAssetCtxs: expected 2 elements"));
    return std::pair<Json, Json>(reply[0], reply[1]);
}

}  // namespace tolvek
