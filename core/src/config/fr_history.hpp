// Settings of the funding-rate history: whether its database and collectors run, their intervals
// and the request pacing per venue.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "json/record_fields.hpp"

namespace tolvek {

// Requests per second per venue (binance_perp_hold_ms: spacing of Binance USD-M history requests).
struct FrHistoryRateLimitConfig {
    std::uint32_t bybit = 10;
    std::uint32_t bitget_uta = 10;
    std::uint32_t binance_perp = 1;
    std::uint64_t binance_perp_hold_ms = 2000;
    std::uint32_t kucoin = 3;
    std::uint32_t hyperliquid = 2;
    std::uint32_t okx = 5;
    std::uint32_t grvt = 2;
    std::uint32_t bingx = 1;

    bool operator==(const FrHistoryRateLimitConfig&) const = default;
};

struct FrHistoryConfig {
    bool enabled = true;
    std::uint64_t backfill_interval_sec = 60;
    std::uint64_t incremental_interval_sec = 300;
    FrHistoryRateLimitConfig rate_limit_per_sec;

    bool operator==(const FrHistoryConfig&) const = default;
};

template <>
struct json::Record<FrHistoryRateLimitConfig> {
    static constexpr std::string_view name = "FrHistoryRateLimitConfig";
    static constexpr auto fields = std::tuple{
        json::field("bybit", &FrHistoryRateLimitConfig::bybit),
        json::field("bitget_uta", &FrHistoryRateLimitConfig::bitget_uta),
        json::field("binance_perp", &FrHistoryRateLimitConfig::binance_perp),
        json::field("binance_perp_hold_ms", &FrHistoryRateLimitConfig::binance_perp_hold_ms),
        json::field("kucoin", &FrHistoryRateLimitConfig::kucoin),
        json::field("hyperliquid", &FrHistoryRateLimitConfig::hyperliquid),
        json::field("okx", &FrHistoryRateLimitConfig::okx),
        json::field("grvt", &FrHistoryRateLimitConfig::grvt),
        json::field("bingx", &FrHistoryRateLimitConfig::bingx),
    };
};

template <>
struct json::Record<FrHistoryConfig> {
    static constexpr std::string_view name = "FrHistoryConfig";
    static constexpr auto fields = std::tuple{
        json::field("enabled", &FrHistoryConfig::enabled),
        json::field("backfill_interval_sec", &FrHistoryConfig::backfill_interval_sec),
        json::field("incremental_interval_sec", &FrHistoryConfig::incremental_interval_sec),
        json::field("rate_limit_per_sec", &FrHistoryConfig::rate_limit_per_sec),
    };
};

// Least spacing in milliseconds between two history requests to a venue paced by a rate per
// second: 1000 / rate (a rate of 0 counts as 1), at least 1.
std::uint64_t fr_history_request_spacing_ms(std::uint32_t rate_per_sec);
// The same for Binance USD-M, paced by its hold time: the hold, at least 1.
std::uint64_t fr_history_hold_spacing_ms(std::uint64_t hold_ms);

// Replaces every zero interval and pacing value by its default (a zero means never set).
void fill_unset_fr_history_values(FrHistoryConfig& config);

}  // namespace tolvek
