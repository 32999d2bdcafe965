// The JSON form of the venues' restrictions and the delisting registry that GET /api/symbol-blocks
// serves. Sets become arrays, maps objects; every key is always written.
#pragma once

#include "delisting/records.hpp"
#include "json/record_fields.hpp"

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kDefaultDisplayTimezone = "Asia/Tokyo";

struct SymbolBlocksDto {
    std::vector<std::string> hyperliquid_oi_capped;
    std::vector<std::string> bybit_prelaunch;
    std::vector<std::string> bybit_price_limit;
    std::map<std::string, std::string> binance_blocked;
    std::map<std::string, std::string> binance_position_risk_control;
    std::map<std::string, std::string> bitget_blocked;
    std::map<std::string, std::string> kucoin_blocked;
    DelistingRegistry pending_delistings;
    std::vector<std::string> binance_percent_price;
    bool block_announced_delisting = true;
    std::string display_timezone = std::string(kDefaultDisplayTimezone);

    bool operator==(const SymbolBlocksDto&) const = default;
};

// The served members of the record with the two settings; an empty time zone is served as
// "Asia/Tokyo". The caller copies under the engine lock and writes the JSON after releasing it.
SymbolBlocksDto symbol_blocks_dto(const SymbolBlocks& blocks, bool block_announced_delisting,
                                  std::string_view display_timezone);

template <>
struct json::Record<PendingDelisting> {
    static constexpr std::string_view name = "PendingDelisting";
    static constexpr auto fields = std::tuple{
        json::field("announcement_id", &PendingDelisting::announcement_id),
        json::field("title", &PendingDelisting::title),
        json::field("url", &PendingDelisting::url),
        json::field("release_time_ms", &PendingDelisting::release_time_ms),
        json::field("delisting_at_ms", &PendingDelisting::delisting_at_ms),
    };
};

template <>
struct json::Record<SymbolBlocksDto> {
    static constexpr std::string_view name = "SymbolBlocksDto";
    static constexpr auto fields = std::tuple{
        json::field("hyperliquid_oi_capped", &SymbolBlocksDto::hyperliquid_oi_capped),
        json::field("bybit_prelaunch", &SymbolBlocksDto::bybit_prelaunch),
        json::field("bybit_price_limit", &SymbolBlocksDto::bybit_price_limit),
        json::field("binance_blocked", &SymbolBlocksDto::binance_blocked),
        json::field("binance_position_risk_control", &SymbolBlocksDto::binance_position_risk_control),
        json::field("bitget_blocked", &SymbolBlocksDto::bitget_blocked),
        json::field("kucoin_blocked", &SymbolBlocksDto::kucoin_blocked),
        json::field("pending_delistings", &SymbolBlocksDto::pending_delistings),
        json::field("binance_percent_price", &SymbolBlocksDto::binance_percent_price),
        json::field("block_announced_delisting", &SymbolBlocksDto::block_announced_delisting),
        json::field("display_timezone", &SymbolBlocksDto::display_timezone),
    };
};

}  // namespace tolvek
