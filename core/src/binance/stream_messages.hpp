// What the Binance USD-M market stream writes: book tickers and mark-price updates into the tab
// sides that subscribe a symbol, the funding interval inferred from the steps of the next funding
// time, per-second premium samples of the mark over the index price, the PERCENT_PRICE band of
// each symbol, and the one-off REST book ticker that seeds a newly served symbol.
#pragma once

#include "base/log.hpp"
#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// A step of the next funding time shorter than this is no settlement and infers nothing.
inline constexpr std::uint64_t kBinanceMinFundingStepMs = 1'800'000;
// Premium samples: at most one per second, none older than 16 hours, at most this many.
inline constexpr std::uint64_t kBinancePremiumWindowMs = 57'600'000;
inline constexpr std::size_t kBinancePremiumSampleLimit = 57'600;

// Applies Binance USD-M market frames (combined-stream envelopes or bare events) to the engine
// state. Holds one reusable parser, so it belongs to one stream task. A frame that is not JSON or
// has no text `s` changes nothing; the engine lock is taken only for a symbol with subscribers.
class BinanceMarketHandler {
public:
    BinanceMarketHandler();
    ~BinanceMarketHandler();
    BinanceMarketHandler(const BinanceMarketHandler&) = delete;
    BinanceMarketHandler& operator=(const BinanceMarketHandler&) = delete;

    void handle(std::string_view text, Shared<EngineState>& state, const SubscriptionRegistry& registry);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    void handle_padded(std::string_view text, Shared<EngineState>& state, const SubscriptionRegistry& registry);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One frame through a handler of the calling thread.
void handle_binance_market_message(std::string_view text, Shared<EngineState>& state,
                                   const SubscriptionRegistry& registry);

// Re-evaluates the symbol's PERCENT_PRICE band from the books of the tab sides that trade it on
// Binance USD-M (binance_perp, or binance_pm without "SPOT") and keeps
// EngineState::binance_percent_price (the blocked symbols) in step, logging each change once. A
// symbol without a filter or without a mark, bid and ask is left as it is. Engine lock held.
void check_binance_percent_price(EngineState& state, std::string_view symbol);
// The same without logging: the change's line, if any, for the caller to log once the lock is
// released. The books come from `subscribers` (the USD-M stream's sides of the symbol); only when
// they lack the mark, bid or ask are all tabs looked at, as above.
std::optional<log::Deferred> evaluate_binance_percent_price(EngineState& state, std::string_view symbol,
                                                            const std::vector<Subscriber>* subscribers);

// ---- Process-wide stores ----

// Feeds one non-zero next funding time of the symbol to the interval inference and gives the
// interval stored for the symbol afterwards (none while no step has been seen).
std::optional<std::uint64_t> infer_binance_funding_interval(std::string_view symbol, std::uint64_t next_funding_ms);
// The interval inferred for the symbol, if any.
std::optional<std::uint64_t> binance_inferred_interval(std::string_view symbol);

struct BinancePremiumSample {
    std::uint64_t time_ms = 0;
    double premium = 0.0;  // (mark - index) / index
    bool operator==(const BinancePremiumSample&) const = default;
};

// Stores one sample: replaces the newest one of the same second, then trims by age and count.
void record_binance_premium_sample(std::string_view symbol, std::uint64_t time_ms, double premium);
// Runs the reader on the symbol's samples (oldest first; empty when none) under the read lock.
void read_binance_premium_samples(std::string_view symbol,
                                  const std::function<void(const std::deque<BinancePremiumSample>&)>& reader);

// Test hook: empties both stores.
void clear_binance_market_stores();

// ---- Book-ticker seed over REST ----

// Writes a "/fapi/v1/ticker/bookTicker" answer into the listed subscribers' books that the stream
// has not fed yet (`updated_ms` 0); nothing when the bid or ask price is not above 0. Engine lock
// held. No band check.
void apply_binance_initial_book_ticker(EngineState& state, std::string_view symbol,
                                       const std::vector<Subscriber>& subscribers, const nlohmann::json& answer,
                                       std::uint64_t now);

// GET "/fapi/v1/ticker/bookTicker?symbol=" and the write above; a transport failure is logged at
// debug level, any other failure ends it silently.
boost::asio::awaitable<void> fetch_binance_initial_book_ticker(net::HttpClient client,
                                                               std::shared_ptr<Shared<EngineState>> state,
                                                               std::string symbol, std::vector<Subscriber> subscribers);

}  // namespace tolvek
