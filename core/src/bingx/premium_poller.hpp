// The BingX premium-index poller: every period it reads the mark and index price of each non-spot
// BingX symbol that a tab trades and keeps a 12-hour history of (mark - index) / index per symbol
// in the process-wide store that the market-data views read.
#pragma once

#include "base/shared.hpp"
#include "bingx/rest.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvek {

// At most one sample per wall-clock minute, none older than 12 hours before the newest write, at
// most 144 per symbol (12 hours at one sample every 5 minutes).
inline constexpr std::uint64_t kBingxPremiumMinuteMs = 60'000;
inline constexpr std::uint64_t kBingxPremiumWindowMs = 43'200'000;
inline constexpr std::size_t kBingxPremiumSampleLimit = 144;

struct BingxPremiumSample {
    std::uint64_t time_ms = 0;
    double premium = 0.0;  // (mark - index) / index; 0.001 is 0.1 %
    bool operator==(const BingxPremiumSample&) const = default;
};

// Stores one sample of the symbol (the symbol as the tab configuration holds it): a sample of the
// same minute as the newest one replaces it; then samples older than time - 12 h and beyond the
// newest 144 are dropped. Under the store's write lock.
void record_bingx_premium_sample(std::string_view symbol, std::uint64_t time_ms, double premium);
// The symbol's samples, oldest first (empty when none), copied under the store's read lock.
std::vector<BingxPremiumSample> bingx_premium_samples(std::string_view symbol);
// Test hook: empties the store.
void clear_bingx_premium_samples();

// The symbols one pass polls: every tab side whose product type is not "SPOT", whose symbol is not
// empty and whose account exists with the exchange "bingx"; each once, in byte order. Call with the
// engine lock held.
std::vector<std::string> bingx_poll_symbols(const EngineState& state);

// The premium index of a premiumIndex reply: the envelope checked as "premiumIndex(poll)"; the
// object is `data`, or the first element of a `data` array ("BingX premiumIndex: empty data for {}"
// when it is empty); markPrice reads 0 when unusable; an indexPrice that is missing, unreadable or
// not above 0 fails with "BingX premiumIndex: invalid index price". The value may be infinite or NaN
// for extreme inputs; the caller stores only finite ones.
std::expected<double, std::string> bingx_premium_index(const nlohmann::json& reply, std::string_view symbol);

// One pass over bingx_poll_symbols: one GET each, in order, with the pause after each; a failure
// of a symbol logs at debug level "[bingx-pi-poller] {symbol} failed: {error}" and the pass goes
// on. False when the token was stopped during the pass (it ends at once, in the middle of a request
// too), else true.
boost::asio::awaitable<bool> poll_bingx_premium_once(const net::HttpClient& client, Shared<EngineState>& state,
                                                     std::stop_token stop);

// The poller: the first pass after the start delay, then one pass per period counted from the first
// pass (a pass that overran its period is followed by the next one at once). Ends within moments of
// a stop request, in every wait and request.
boost::asio::awaitable<void> run_bingx_pi_poller(EngineStateHandle state, std::stop_token stop);

// Starts the poller on a new thread that blocks on the engine's runtime until the token is stopped,
// and logs "[bingx-pi-poller] started (5min interval)". The caller joins or detaches the thread;
// without a runtime it logs an error and gives an empty thread.
std::thread start_bingx_pi_poller(const Engine& engine, std::stop_token stop);

}  // namespace tolvek
