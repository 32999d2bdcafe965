// The USD/TWD reference rate (Taiwan dollars per US dollar) from the finance chart service's
// TWDUSD=X quote, and the background job that keeps the engine's usdtwd_rate current with it.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entry of the finance chart service.
inline constexpr std::string_view kYahooFinanceEndpoint = "YAHOO_FINANCE";
inline constexpr std::string_view kUsdtwdChartPath = "/v8/finance/chart/TWDUSD=X";
inline constexpr std::string_view kUsdtwdChartQuery = "interval=1m&range=1d";
inline constexpr std::string_view kUsdtwdUserAgent = "Mozilla/5.0";
// Used when the first read fails, until a read succeeds.
inline constexpr double kUsdtwdFallbackRate = 32.0;
// The refresh job: fixed rate, first refresh a period after the first read.
inline constexpr std::chrono::milliseconds kUsdtwdRefreshPeriod{10000};
// Whole-request time-out of the job's client: a hung read would otherwise stall the job for ever.
inline constexpr std::chrono::milliseconds kUsdtwdRequestTimeout{10000};

// GET base + "/v8/finance/chart/TWDUSD=X?interval=1m&range=1d" with the one header
// User-Agent "Mozilla/5.0" and no body.
net::HttpRequest build_usdtwd_request(std::string_view base);

// The rate of a chart answer: 1 / chart.result[0].meta.regularMarketPrice, which must be a JSON
// number. Errors: "error decoding response body: {}" for a body that is not JSON;
// "USD/TWD rate not found in Yahoo Finance response" when a step of the path is missing or the
// price is not a JSON number; "USD/TWD rate is zero or negative" for a price not above 0.
std::expected<double, std::string> usdtwd_rate_from_body(std::string_view body);

// One read with the caller's client (whatever the HTTP status, the body decides).
boost::asio::awaitable<std::expected<double, std::string>> fetch_usdtwd_rate(net::HttpClient client);

// The first read's outcome written under the engine lock held by the caller: a rate sets
// usdtwd_rate and usdtwd_updated_ms (now); a failure sets usdtwd_rate to 32.0 and leaves the time
// as it was.
void apply_usdtwd_first_read(EngineState& state, const std::expected<double, std::string>& rate, std::uint64_t now);
// A later read: a rate sets both fields; a failure changes nothing.
void apply_usdtwd_refresh(EngineState& state, const std::expected<double, std::string>& rate, std::uint64_t now);

// Durations of the job; tests shorten them. Not an aggregate on purpose: a default argument may
// end up inside a co_await expression, where g++ 12 mis-destroys aggregate temporaries.
struct UsdtwdRefreshTimings {
    UsdtwdRefreshTimings() = default;
    UsdtwdRefreshTimings(std::chrono::milliseconds p, std::chrono::milliseconds t) : period(p), request_timeout(t) {}
    std::chrono::milliseconds period = kUsdtwdRefreshPeriod;
    std::chrono::milliseconds request_timeout = kUsdtwdRequestTimeout;
};

// The job: one client (request time-out as given) for its whole life. The first read is logged
// "USD/TWD initial rate: {:.4f} (Yahoo Finance)" (info) or "USD/TWD initial fetch failed: {}. Using
// fallback 32.0" (warning); then a read on every tick of a fixed-rate timer of the period whose
// first tick is consumed at once, so the first refresh comes one period after the first read ended
// and a tick missed during a slow read fires as soon as the read is done. A failed refresh logs
// "USD/TWD update failed: {}" (warning); failures in a row go through one FailureLog (the first
// line, then at most one a minute, then "USD/TWD recovered after {n} failures"). Log target tolvek_core::bitopro; the
// engine lock is never held across a read or a log line. Runs until the stop is requested, ending within a moment
// wherever it waits (a read still in flight is left to finish and its result is dropped).
boost::asio::awaitable<void> run_usdtwd_refresh(EngineStateHandle state, std::stop_token stop = {},
                                                UsdtwdRefreshTimings timings = {});

}  // namespace tolvek
