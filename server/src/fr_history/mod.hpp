// Request pacing of the funding-rate history collectors: one limiter per history venue lets one
// request at a time be in flight and keeps the venue idle for its interval after each answer, and
// carries the Binance USD-M pauses (per symbol, and for the whole venue after a refusal of the
// address). Both collectors share one context, so their requests to one venue share one gate.
#pragma once

#include "config/fr_history.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek {

inline constexpr std::string_view kFrBackfillLogTarget = "tolvek_server::fr_history::backfill";
inline constexpr std::string_view kFrIncrementalLogTarget = "tolvek_server::fr_history::incremental";
inline constexpr std::string_view kFrHistoryLogTarget = "tolvek_server::fr_history";

// How long a Binance refusal keeps a symbol (and the venue) paused.
inline constexpr std::chrono::seconds kFrBinancePauseLength{3600};

class FrHistoryRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // interval = 1000 / max(rate, 1) ms, truncated, at least 1 ms.
    static std::shared_ptr<FrHistoryRateLimiter> from_rate(std::uint32_t rate);
    // interval = ms, 0 taken as 1.
    static std::shared_ptr<FrHistoryRateLimiter> from_interval_ms(std::uint64_t ms);

    explicit FrHistoryRateLimiter(std::chrono::milliseconds interval);

    std::chrono::milliseconds interval() const noexcept { return interval_; }

    // Takes the single permit (callers in arrival order), runs the request (an awaitable, which
    // starts only when awaited) to its end, keeps the permit for the interval whatever the outcome,
    // then gives the request's result back.
    template <class T>
    boost::asio::awaitable<T> run_paced(boost::asio::awaitable<T> request) {
        auto permit = co_await gate_->acquire();
        T result = co_await std::move(request);
        co_await net::sleep_for(interval_);
        co_return result;
    }

    // Time left of the symbol's pause; a pause that ran out is removed.
    std::optional<Clock::duration> symbol_pause_remaining(std::string_view symbol);
    // Pauses the symbol until now + length, first removing every run-out pause of any symbol.
    void pause_symbol(std::string_view symbol, Clock::duration length);
    // Symbol pauses held, run-out ones included until they are purged.
    std::size_t symbol_pause_entries() const;

    // Time left of the venue pause; a pause that ran out is cleared.
    std::optional<Clock::duration> pause_remaining();
    void pause_venue(Clock::duration length);

private:
    std::shared_ptr<net::AsyncSemaphore> gate_;
    std::shared_ptr<std::mutex> venue_mutex_;
    std::shared_ptr<std::optional<Clock::time_point>> venue_pause_;
    std::shared_ptr<std::mutex> symbol_mutex_;
    std::shared_ptr<std::map<std::string, Clock::time_point, std::less<>>> symbol_pauses_;
    std::chrono::milliseconds interval_;
};

using FrLimiterHandle = std::shared_ptr<FrHistoryRateLimiter>;

struct FrHistoryContext {
    net::HttpClient client;
    FrLimiterHandle bybit;
    FrLimiterHandle bitget_uta;
    FrLimiterHandle binance_perp;
    FrLimiterHandle kucoin;
    FrLimiterHandle hyperliquid;
    FrLimiterHandle okx;
    FrLimiterHandle grvt;
    FrLimiterHandle bingx;

    // The limiter of a venue id; null for an id outside the eight.
    FrLimiterHandle limiter(std::string_view venue) const;
};

// The eight limiters built from the configured rates (Binance from its hold time).
FrHistoryContext make_fr_history_context(net::HttpClient client, const FrHistoryRateLimitConfig& rates);

// The first of 403, 418, 429 whose "HTTP {} from /fapi/v1/fundingRate" the error text holds.
std::optional<int> binance_history_refusal(std::string_view error);

// After a failed Binance history request: on a refusal of the address (403, 418, 429) pauses the
// whole binance_perp venue for an hour and logs it at error level. Gives the status found.
std::optional<int> note_binance_history_failure(FrHistoryRateLimiter& binance, std::string_view error);

}  // namespace tolvek
