// The health check of an open circuit breaker: a probe order that no venue can execute (a buy of
// quantity 0 on the venue's BTC perpetual) sent through the normal order path with a real account
// of the venue. A refusal that reads like a validation error (or an accepted order) shows that the
// venue's order endpoint answers again, and the breaker is closed; any other failure leaves it
// open for the next probe, which the tab loop starts 30 s after this one started.
#pragma once

#include "exchange/exchange.hpp"
#include "exchange/order_types.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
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

// Judges the probe's result: an accepted order closes the breaker silently; a refusal that passes
// closes it with the INFO line "Circuit breaker CLOSED: {id} (ヘルスチェック通過)"; any other
// failure logs the WARN line "ヘルスチェック失敗 {id}: {error} (まだ障害中)" and changes nothing.
// Closing empties failure_times and keeps opened_at_ms and last_check_ms; a breaker that has left
// the map meanwhile is neither changed nor logged.
void apply_health_check_result(Shared<EngineState>& engine, const std::string& exchange_id,
                               const OrderResponse& result);

// The probe of one venue (its breaker's key, the exchange id text), to its end: ends silently,
// sending nothing, for an unknown id or a venue without account (none); else sends the probe with
// the first account of the venue and judges its result, which it gives back.
boost::asio::awaitable<std::optional<OrderResponse>> health_check_probe(std::string exchange_id,
                                                                        EngineStateHandle engine);

// Starts the probe on a thread of its own and returns at once; the tab loop calls it after
// stamping the breaker's last_check_ms. A probe that cannot start is logged at WARN; the breaker
// then waits for the next probe.
void run_health_check(std::string exchange_id, EngineStateHandle engine);

}  // namespace tolvek
