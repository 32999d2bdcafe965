#include "exchange/rate_limit.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"

#include <mutex>

namespace tolvek {
namespace {

// Bitget reports only what is left; its per-endpoint allowance is this constant.
constexpr std::uint32_t kBitgetLimit = 20;

bool visible_ascii(std::string_view value) noexcept {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

void record_rate_limit_usage(RateLimitRegistry& registry, RateLimitUsage usage) {
    // Only the assignment or the append happens under the lock; an append that fails to allocate
    // leaves the list as it was (vector's strong guarantee), so the registry is never half-written.
    std::unique_lock lock(registry.mutex_);
    for (auto& entry : registry.entries_) {
        if (entry.endpoint == usage.endpoint) {
            entry = std::move(usage);
            return;
        }
    }
    registry.entries_.push_back(std::move(usage));
}

std::vector<RateLimitUsage> rate_limit_snapshot(const RateLimitRegistry& registry) {
    std::shared_lock lock(registry.mutex_);
    return registry.entries_;
}

RateLimitRegistry& bybit_rate_limits() {
    static RateLimitRegistry registry;
    return registry;
}
RateLimitRegistry& kucoin_rate_limits() {
    static RateLimitRegistry registry;
    return registry;
}
RateLimitRegistry& grvt_rate_limits() {
    static RateLimitRegistry registry;
    return registry;
}
RateLimitRegistry& bitget_rate_limits() {
    static RateLimitRegistry registry;
    return registry;
}
RateLimitRegistry& binance_rate_limits() {
    static RateLimitRegistry registry;
    return registry;
}

std::array<std::pair<std::string_view, RateLimitRegistry*>, 5> rate_limit_registries() {
    return {{{"bybit", &bybit_rate_limits()},
             {"kucoin", &kucoin_rate_limits()},
             {"grvt", &grvt_rate_limits()},
             {"bitget", &bitget_rate_limits()},
             {"binance", &binance_rate_limits()}}};
}

std::optional<std::string_view> rate_limit_header(const net::HttpHeaders& headers, std::string_view name) {
    auto value = headers.get(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> rate_limit_header_u32(const net::HttpHeaders& headers, std::string_view name) {
    auto value = rate_limit_header(headers, name);
    if (!value) return std::nullopt;
    return parse_u32_decimal(*value);
}

std::optional<std::uint64_t> rate_limit_header_u64(const net::HttpHeaders& headers, std::string_view name) {
    auto value = rate_limit_header(headers, name);
    if (!value) return std::nullopt;
    return parse_u64_decimal(*value);
}

void record_grvt_rate_limit(std::string_view endpoint, const net::HttpHeaders& headers) {
    auto limit = rate_limit_header_u32(headers, "x-ratelimit-limit");
    auto remaining = rate_limit_header_u32(headers, "x-ratelimit-remaining");
    if (!limit || !remaining) return;
    const std::uint64_t now = now_ms();
    record_rate_limit_usage(grvt_rate_limits(), RateLimitUsage{std::string(endpoint), *limit, *remaining, 0, now});
}

void record_kucoin_rate_limit(std::string_view endpoint, const net::HttpHeaders& headers) {
    auto limit = rate_limit_header_u32(headers, "gw-ratelimit-limit");
    auto remaining = rate_limit_header_u32(headers, "gw-ratelimit-remaining");
    if (!limit || !remaining) return;
    const std::uint64_t now = now_ms();
    const std::uint64_t reset = rate_limit_header_u64(headers, "gw-ratelimit-reset").value_or(now);
    record_rate_limit_usage(kucoin_rate_limits(),
                            RateLimitUsage{std::string(endpoint), *limit, *remaining, reset, now});
}

void record_bitget_rate_limit(std::string_view path, const net::HttpHeaders& headers) {
    if (!headers.contains("x-mbx-used-remain-limit")) return;
    const std::uint32_t remaining = rate_limit_header_u32(headers, "x-mbx-used-remain-limit").value_or(0);
    const std::string_view endpoint = path.substr(0, path.find('?'));
    const std::uint64_t now = now_ms();
    record_rate_limit_usage(bitget_rate_limits(),
                            RateLimitUsage{std::string(endpoint), kBitgetLimit, remaining, 0, now});
}

}  // namespace tolvek
