#include "binance_common/rate_usage.hpp"
#include "base/text.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "exchange/rate_limit.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::binance";
constexpr std::string_view kUsedWeightPrefix = "x-mbx-used-weight";
constexpr std::string_view kOrderCountPrefix = "x-mbx-order-count";

// A header value counts only when it is visible ASCII text (tabs allowed) holding an unsigned
// 32-bit decimal.
std::optional<std::uint32_t> header_count(std::string_view value) noexcept {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return parse_u32_decimal(value);
}

std::string lower(std::string_view text) {
    return to_ascii_lower(text);
}

void upsert(std::string key, std::uint32_t limit, std::uint32_t used, std::uint64_t now) {
    RateLimitUsage usage;
    usage.endpoint = std::move(key);
    usage.limit = limit;
    usage.remaining = used > limit ? 0 : limit - used;
    usage.reset_timestamp_ms = 0;
    usage.updated_at_ms = now;
    record_rate_limit_usage(binance_rate_limits(), std::move(usage));
}

}  // namespace

void record_binance_rate_limit(std::string_view path, const net::HttpHeaders& headers) {
    const std::uint64_t now = now_ms();
    const bool futures = path.starts_with("/fapi") || path.starts_with("/dapi");

    for (const auto& [name, value] : headers) {
        if (!lower(name).starts_with(kUsedWeightPrefix)) continue;
        const auto used = header_count(value);
        if (!used) continue;
        if (futures) {
            if (*used >= kBinanceWeightCritical) {
                log::error(kLog, "[binance][rate-limit] Weight critical: used={}/{} on {}", *used,
                           kBinanceFuturesWeightLimit, path);
            } else if (*used >= kBinanceWeightHigh) {
                log::warn(kLog, "[binance][rate-limit] Weight high: used={}/{} on {}", *used,
                          kBinanceFuturesWeightLimit, path);
            }
            upsert("weight (futures)", kBinanceFuturesWeightLimit, *used, now);
        } else {
            upsert("weight (spot)", kBinanceSpotWeightLimit, *used, now);
        }
    }

    for (const auto& [name, value] : headers) {
        const std::string lname = lower(name);
        if (!lname.starts_with(kOrderCountPrefix)) continue;
        const auto count = header_count(value);
        if (!count) continue;
        std::string_view rest = std::string_view(lname).substr(kOrderCountPrefix.size());
        const std::string_view window = rest.starts_with('-') ? rest.substr(1) : std::string_view();
        const std::uint32_t limit =
            window.ends_with('s') ? kBinanceOrderLimitPerSecondWindow : kBinanceOrderLimitOtherWindow;
        upsert(fmt::format("orders/{}", window), limit, *count, now);
    }
}

}  // namespace tolvek
