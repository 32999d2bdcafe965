// The fixed durations of the BingX connector as named constants, with one process-wide override
// that tests use to shorten them. Every job reads the current values when it needs one.
#pragma once

#include "stream/timing.hpp"

#include <chrono>

namespace tolvek {

// The private stream extends its listen key this long after connecting, and again every period
// (a stream timing: tests shorten it with stream::ScopedTiming).
inline stream::Timing kBingxListenKeyKeepAlive{"bingx listen key keepalive", stream::Millis(1'800'000)};
// Premium-index poller: first pass after the start delay, then one pass per period counted from the
// first pass, and a pause after each symbol so that the public API sees one request at a time.
inline constexpr std::chrono::milliseconds kBingxPiFirstDelay{20'000};
inline constexpr std::chrono::milliseconds kBingxPiPeriod{300'000};
inline constexpr std::chrono::milliseconds kBingxPiSymbolSpacing{150};
// Whole-request time-out of the public reads (book-ticker fallback, premium index), which would
// otherwise wait as long as the peer keeps the connection open.
inline constexpr std::chrono::milliseconds kBingxPublicRequestTimeout{10'000};

struct BingxTimings {
    std::chrono::milliseconds pi_first_delay = kBingxPiFirstDelay;
    std::chrono::milliseconds pi_period = kBingxPiPeriod;
    std::chrono::milliseconds pi_symbol_spacing = kBingxPiSymbolSpacing;
    std::chrono::milliseconds public_request_timeout = kBingxPublicRequestTimeout;
};

// The values in force (the constants above unless a ScopedBingxTimings is alive).
BingxTimings bingx_timings();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedBingxTimings {
public:
    explicit ScopedBingxTimings(BingxTimings timings);
    ~ScopedBingxTimings();
    ScopedBingxTimings(const ScopedBingxTimings&) = delete;
    ScopedBingxTimings& operator=(const ScopedBingxTimings&) = delete;

private:
    BingxTimings previous_;
};

}  // namespace tolvek
