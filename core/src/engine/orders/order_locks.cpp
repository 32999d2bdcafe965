/*
 * Decides whether an order must wait, from the age of rates and the state of circuit breakers, and
 * words the reason. The functions change nothing, and the first reason found wins.
 */
#include "engine/orders/order_locks.hpp"

#include <fmt/format.h>

namespace tolvek {

std::optional<std::string> rate_lock_reason(std::uint64_t a_ms, std::uint64_t b_ms, std::uint64_t now) {
    if (a_ms == 0) return std::string("発注ロック: A側レート未受信");
    if (b_ms == 0) return std::string("発注ロック: B側レート未受信");
    // Adding to the old time, not subtracting from now, keeps a timestamp slightly ahead of now
    // from wrapping round. An age of 300500 ms locks and is shown as 300 seconds.
    if (now > a_ms + kRateLockMs) return fmt::format("発注ロック: A側レート {}秒途絶", (now - a_ms) / 1000);
    if (now > b_ms + kRateLockMs) return fmt::format("発注ロック: B側レート {}秒途絶", (now - b_ms) / 1000);
    return std::nullopt;
}

std::optional<std::string> usdjpy_lock_reason(double rate, std::uint64_t rate_ms, std::uint64_t now) {
    if (!(rate > 0.0) || rate_ms == 0) return std::string("発注ロック: USD/JPYレート未受信");
    if (now > rate_ms + kUsdJpyLockMs) return fmt::format("発注ロック: USD/JPYレート {}秒途絶", (now - rate_ms) / 1000);
    return std::nullopt;
}

bool is_jpy_exchange_id(std::string_view exchange_id) noexcept {
    return exchange_id == "bitbank" || exchange_id == "binance_japan";
}

std::optional<std::string> circuit_breaker_reason(const EngineState& state, std::string_view exchange_a,
                                                  std::string_view exchange_b) {
    for (std::string_view id : {exchange_a, exchange_b}) {
        if (id.empty()) continue;
        auto it = state.circuit_breakers.find(std::string(id));
        // A venue without an entry counts as closed.
        if (it != state.circuit_breakers.end() && it->second.is_open)
            return fmt::format("サーキットブレーカー発動中: {}", id);
    }
    return std::nullopt;
}

}  // namespace tolvek
