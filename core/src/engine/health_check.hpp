// The health check of an open circuit breaker: a probe order that no venue can execute (a buy of
// quantity 0 on the venue's BTC perpetual) sent through the normal order path with a real account
// of the venue. A refusal that reads like a validation error (or an accepted order) shows that the
// venue's order endpoint answers again, and the breaker is closed; any other failure leaves it
// open for the next probe, which the tab loop starts 30 s after this one started.
#pragma once

#include "exchange/exchange.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tolvek {

// The probe's whole-request limit.
inline constexpr std::chrono::milliseconds kHealthCheckTimeout{10'000};

// The venue's symbol for BTC and "USDT-FUTURES" (BTCUSDT, BTC-USDT-SWAP, BTC_USDT_Perp, btc_jpy ...).
std::string health_check_symbol(ExchangeType exchange);

// Whether a refusal of the probe shows a reachable venue: its lower-cased text contains one of
// "400", "validation", "invalid", "minimum", "insufficient", "param", "size", "quantity", "order".
bool health_check_refusal_passes(std::string_view error_text);

// The probe of one venue (its breaker's key, the exchange id text), to its end: ends silently for
// an unknown id or a venue without account; closes the breaker on a pass (the INFO line only for a
// refusal); logs a WARN line when the venue still fails.
boost::asio::awaitable<void> health_check_probe(std::string exchange_id, EngineStateHandle engine);

// Starts the probe on a thread of its own and returns at once; the tab loop calls it after
// stamping the breaker's last_check_ms. A probe that cannot start is logged at WARN; the breaker
// then waits for the next probe.
void run_health_check(std::string exchange_id, EngineStateHandle engine);

}  // namespace tolvek
