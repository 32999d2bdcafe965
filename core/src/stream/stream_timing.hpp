// The fixed durations of the stream loops, as named constants, with one process-wide override
// that tests use to shorten them. Every loop reads the current values when it needs one, so an
// override takes effect from the next connection or wait on.
#pragma once

#include <chrono>

namespace tolvek {

// Wait after any end of a stream connection (or a failed attempt) before the next one.
inline constexpr std::chrono::milliseconds kStreamReconnectDelay{3000};
// Application-level ping of Bybit's public and private streams.
inline constexpr std::chrono::milliseconds kBybitPingInterval{20000};
// Binance spot private stream: the wait for the subscription answer, and its application-level ping.
inline constexpr std::chrono::milliseconds kBinanceSpotSubscribeTimeout{10000};
inline constexpr std::chrono::milliseconds kBinanceSpotPingInterval{30000};

struct StreamTimings {
    std::chrono::milliseconds reconnect_delay = kStreamReconnectDelay;
    std::chrono::milliseconds bybit_ping_interval = kBybitPingInterval;
    std::chrono::milliseconds binance_spot_subscribe_timeout = kBinanceSpotSubscribeTimeout;
    std::chrono::milliseconds binance_spot_ping_interval = kBinanceSpotPingInterval;
};

// The values in force (the constants above unless a ScopedStreamTimings is alive).
StreamTimings stream_timings();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedStreamTimings {
public:
    explicit ScopedStreamTimings(StreamTimings timings);
    ~ScopedStreamTimings();
    ScopedStreamTimings(const ScopedStreamTimings&) = delete;
    ScopedStreamTimings& operator=(const ScopedStreamTimings&) = delete;

private:
    StreamTimings previous_;
};

}  // namespace tolvek
