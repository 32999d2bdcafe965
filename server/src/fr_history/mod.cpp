/*
 * Keeps the pacing and pause state of the history venues and recognises Binance refusals by their
 * error text. The limiter holds its gate, mutexes and pauses behind shared pointers, so a copy of
 * it works on the same state as the original. Pauses are only recorded here: run_paced does not
 * look at them, so a caller has to ask for the remaining pause before it sends a request.
 */
#include "fr_history/mod.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvek {

// The gate has a single permit, which is what keeps requests from overlapping. A zero or negative
// interval becomes 1 ms.
FrHistoryRateLimiter::FrHistoryRateLimiter(std::chrono::milliseconds interval)
    : gate_(std::make_shared<net::AsyncSemaphore>(1)),
      venue_mutex_(std::make_shared<std::mutex>()),
      venue_pause_(std::make_shared<std::optional<Clock::time_point>>()),
      symbol_mutex_(std::make_shared<std::mutex>()),
      symbol_pauses_(std::make_shared<std::map<std::string, Clock::time_point, std::less<>>>()),
      interval_(std::max<std::chrono::milliseconds::rep>(interval.count(), 1)) {}

// A rate of 3 gives 333 ms. A rate of 2000 would truncate to 0 and ends up as 1 ms.
std::shared_ptr<FrHistoryRateLimiter> FrHistoryRateLimiter::from_rate(std::uint32_t rate) {
    return from_interval_ms(fr_history_request_spacing_ms(rate));
}

std::shared_ptr<FrHistoryRateLimiter> FrHistoryRateLimiter::from_interval_ms(std::uint64_t ms) {
    const std::uint64_t spacing = fr_history_hold_spacing_ms(ms);
    return std::make_shared<FrHistoryRateLimiter>(
        std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(spacing)));
}

std::optional<FrHistoryRateLimiter::Clock::duration> FrHistoryRateLimiter::symbol_pause_remaining(
    std::string_view symbol) {
    const auto now = Clock::now();
    std::lock_guard lock(*symbol_mutex_);
    auto it = symbol_pauses_->find(symbol);
    if (it == symbol_pauses_->end()) return std::nullopt;
    // A pause whose deadline equals now counts as run out and is erased.
    if (it->second > now) return it->second - now;
    symbol_pauses_->erase(it);
    return std::nullopt;
}

void FrHistoryRateLimiter::pause_symbol(std::string_view symbol, Clock::duration length) {
    const auto now = Clock::now();
    std::lock_guard lock(*symbol_mutex_);
    // Without this purge, symbols that are never asked about again would stay in the map. The
    // assignment below overwrites a running pause, so a shorter length can also shorten it.
    std::erase_if(*symbol_pauses_, [&](const auto& entry) { return entry.second <= now; });
    (*symbol_pauses_)[std::string(symbol)] = now + length;
}

std::size_t FrHistoryRateLimiter::symbol_pause_entries() const {
    std::lock_guard lock(*symbol_mutex_);
    return symbol_pauses_->size();
}

std::optional<FrHistoryRateLimiter::Clock::duration> FrHistoryRateLimiter::pause_remaining() {
    const auto now = Clock::now();
    std::lock_guard lock(*venue_mutex_);
    if (!*venue_pause_) return std::nullopt;
    // The first dereference reaches the shared optional, the second its deadline, so the emptiness
    // test above has to come first.
    if (**venue_pause_ > now) return **venue_pause_ - now;
    venue_pause_->reset();
    return std::nullopt;
}

// The new deadline replaces the old one, even when the old one lies later.
void FrHistoryRateLimiter::pause_venue(Clock::duration length) {
    const auto deadline = Clock::now() + length;
    std::lock_guard lock(*venue_mutex_);
    *venue_pause_ = deadline;
}

FrLimiterHandle FrHistoryContext::limiter(std::string_view venue) const {
    if (venue == "bybit") return bybit;
    if (venue == "bitget_uta") return bitget_uta;
    if (venue == "binance_perp") return binance_perp;
    if (venue == "kucoin") return kucoin;
    if (venue == "hyperliquid") return hyperliquid;
    if (venue == "okx") return okx;
    if (venue == "grvt") return grvt;
    if (venue == "bingx") return bingx;
    return nullptr;
}

// The values are matched to the fields by position. The limiters all have one type, so two swapped
// lines would still compile and give a venue another one's pacing.
FrHistoryContext make_fr_history_context(net::HttpClient client, const FrHistoryRateLimitConfig& rates) {
    return FrHistoryContext{
        std::move(client),
        FrHistoryRateLimiter::from_rate(rates.bybit),
        FrHistoryRateLimiter::from_rate(rates.bitget_uta),
        FrHistoryRateLimiter::from_interval_ms(rates.binance_perp_hold_ms),
        FrHistoryRateLimiter::from_rate(rates.kucoin),
        FrHistoryRateLimiter::from_rate(rates.hyperliquid),
        FrHistoryRateLimiter::from_rate(rates.okx),
        FrHistoryRateLimiter::from_rate(rates.grvt),
        FrHistoryRateLimiter::from_rate(rates.bingx),
    };
}

std::optional<int> binance_history_refusal(std::string_view error) {
    // The path is part of the searched text, so a 429 reported for another endpoint does not
    // match.
    for (int status : {403, 418, 429}) {
        if (error.find(fmt::format("HTTP {} from /fapi/v1/fundingRate", status)) != std::string_view::npos)
            return status;
    }
    return std::nullopt;
}

// Failures without a refusal status, such as a timeout, leave the venue unpaused. A further
// refusal during a pause starts the hour again.
std::optional<int> note_binance_history_failure(FrHistoryRateLimiter& binance, std::string_view error) {
    const std::optional<int> status = binance_history_refusal(error);
    if (!status) return std::nullopt;
    binance.pause_venue(kFrBinancePauseLength);
    log::error(kFrHistoryLogTarget, "[fr-history][binance_perp] HTTP {} detected, paused venue for {}s err={}", *status,
               kFrBinancePauseLength.count(), error);
    return status;
}

}  // namespace tolvek
