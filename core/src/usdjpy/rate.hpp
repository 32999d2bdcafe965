// The USD/JPY reference rate (yen per US dollar) from the GMO Coin FX price service: the mid of
// its USD_JPY bid and ask. One REST read for callers that need a rate now, the process-wide last
// rate, and the writes of a rate into the engine state that the feed makes.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entries of the FX service.
inline constexpr std::string_view kGmoFxRestEndpoint = "GMO_FX_REST";
inline constexpr std::string_view kGmoFxWsEndpoint = "GMO_FX_WS";
inline constexpr std::string_view kUsdjpyTickerPath = "/public/v1/ticker";
inline constexpr std::string_view kUsdjpySymbol = "USD_JPY";
inline constexpr std::string_view kUsdjpyLogTarget = "tolvek_core::usdjpy";
// Whole-request time-out of the feed's REST read: a hung read would otherwise hold the feed before
// it ever reaches its stream.
inline stream::Timing kUsdjpyRequestTimeout{"usdjpy request timeout", stream::Millis(10000)};

// The last positive rate of the process, 0 at start: written by fetch_usdjpy_rate and by the feed,
// read directly by others (the funding-rate comparison). Relaxed loads and stores: it orders
// nothing else.
extern std::atomic<double> last_usdjpy_rate;

// Stores the rate into last_usdjpy_rate when it is above 0 and finite; anything else is ignored.
void store_last_usdjpy_rate(double rate) noexcept;
// last_usdjpy_rate when it is positive and finite; none otherwise (not yet known).
std::optional<double> usable_last_usdjpy_rate() noexcept;

// The mid of one quote: (ask + bid) * 0.5 when the symbol is exactly "USD_JPY" and ask and bid are
// both decimal texts of finite numbers above 0; none otherwise.
std::optional<double> usdjpy_quote_mid(std::string_view symbol, std::optional<std::string_view> ask,
                                       std::optional<std::string_view> bid);

// GET base + "/public/v1/ticker": no query, no header of its own.
net::HttpRequest build_usdjpy_ticker_request(std::string_view base);

// The rate of a ticker answer: the first element of `data` that is an accepted quote. Errors:
// "error decoding response body: {}" for a body that is not JSON; "USD_JPY not found in GMO FX
// response" when `data` is missing, not an array or holds no accepted quote.
std::expected<double, std::string> usdjpy_rate_from_body(std::string_view body);

// One REST read with the caller's client, whatever the HTTP status; on success the rate is also
// stored into last_usdjpy_rate. Writes nothing else, logs nothing.
boost::asio::awaitable<std::expected<double, std::string>> fetch_usdjpy_rate(net::HttpClient client);

// Sets usdjpy_rate and usdjpy_updated_ms under the engine lock held by the caller.
void apply_usdjpy_rate(EngineState& state, double rate, std::uint64_t now);

// The feed's first phase, once per process: fetch_usdjpy_rate with its own client (request
// time-out kUsdjpyRequestTimeout unless one is given). On success the rate and the time are
// written and "USD/JPY initial rate: {:.3f}" is logged (info); on failure "USD/JPY REST fetch
// failed: {}" (warning) and the engine state is left alone. The lock is released before the line is
// logged. Gives the read's result.
boost::asio::awaitable<std::expected<double, std::string>> usdjpy_initial_read(
    EngineStateHandle state, std::chrono::milliseconds request_timeout = kUsdjpyRequestTimeout.get());

}  // namespace tolvek
