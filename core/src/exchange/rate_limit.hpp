// The latest rate-limit report of each venue and endpoint, read from REST answer headers and kept
// in five process-wide registries for display. Nothing is throttled by them.
#pragma once

#include "net/http_types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// One counter of one venue. Field order is the order of the JSON keys.
struct RateLimitUsage {
    std::string endpoint;  // a request path, or a counter name of the Binance reader
    std::uint32_t limit = 0;
    std::uint32_t remaining = 0;
    std::uint64_t reset_timestamp_ms = 0;  // as the venue reports it; 0 when it gives none
    std::uint64_t updated_at_ms = 0;       // now_ms() when the entry was written

    bool operator==(const RateLimitUsage&) const = default;
};

// One entry per distinct endpoint, in the order endpoints were first recorded; never shrinks.
class RateLimitRegistry {
public:
    RateLimitRegistry() = default;
    RateLimitRegistry(const RateLimitRegistry&) = delete;
    RateLimitRegistry& operator=(const RateLimitRegistry&) = delete;

private:
    friend void record_rate_limit_usage(RateLimitRegistry& registry, RateLimitUsage usage);
    friend std::vector<RateLimitUsage> rate_limit_snapshot(const RateLimitRegistry& registry);

    mutable std::shared_mutex mutex_;
    std::vector<RateLimitUsage> entries_;
};

// Overwrites the entry of the same endpoint in place, or appends a new one.
void record_rate_limit_usage(RateLimitRegistry& registry, RateLimitUsage usage);
// A copy of the entries in registry order.
std::vector<RateLimitUsage> rate_limit_snapshot(const RateLimitRegistry& registry);

// The five process-wide registries, created on first use and kept for the life of the process.
RateLimitRegistry& bybit_rate_limits();
RateLimitRegistry& kucoin_rate_limits();
RateLimitRegistry& grvt_rate_limits();
RateLimitRegistry& bitget_rate_limits();
RateLimitRegistry& binance_rate_limits();

// The registries under the names the rate-limit endpoint answers with, in its order:
// "bybit", "kucoin", "grvt", "bitget", "binance".
std::array<std::pair<std::string_view, RateLimitRegistry*>, 5> rate_limit_registries();

// A header value that counts: found by name without regard to case and made only of visible ASCII
// (0x20-0x7E) or tabs; none otherwise.
std::optional<std::string_view> rate_limit_header(const net::HttpHeaders& headers, std::string_view name);
// That value as an unsigned decimal (optional "+", no trimming); none when absent or unreadable.
std::optional<std::uint32_t> rate_limit_header_u32(const net::HttpHeaders& headers, std::string_view name);
std::optional<std::uint64_t> rate_limit_header_u64(const net::HttpHeaders& headers, std::string_view name);

// GRVT: "x-ratelimit-limit" and "x-ratelimit-remaining", both required, into the "grvt" registry.
void record_grvt_rate_limit(std::string_view endpoint, const net::HttpHeaders& headers);
// KuCoin: "gw-ratelimit-limit" and "gw-ratelimit-remaining", both required, and "gw-ratelimit-reset"
// (now when absent or unreadable), into the "kucoin" registry.
void record_kucoin_rate_limit(std::string_view endpoint, const net::HttpHeaders& headers);
// Bitget: "x-mbx-used-remain-limit" (0 when unreadable; nothing recorded when absent) with the
// constant limit 20, under the path without its query string, into the "bitget" registry.
void record_bitget_rate_limit(std::string_view path, const net::HttpHeaders& headers);

}  // namespace tolvek
