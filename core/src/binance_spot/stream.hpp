// The Binance spot shared market stream: one connection carrying the book-ticker stream of every
// symbol that a tab side subscribed (binance_spot, binance_japan and the spot sides of
// binance_pm), with yen prices turned into US dollars at the engine's USD/JPY rate.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// The spot stream servers ping every 20 s; a connection takes at most 5 incoming messages per
// second, pongs included.
inline stream::Timing kBinanceSpotServerPing{"binance spot server ping", stream::Millis(20000)};
inline constexpr std::size_t kBinanceSpotFramesPerSecond = 5;

// Endpoint-table entry of the spot stream service (port 9443: "/stream" and "/ws").
inline constexpr std::string_view kBinanceSpotWsEndpoint = "BINANCE_SPOT_WS";

// "{base}/stream?streams=a@bookTicker/b@bookTicker" for the registry's keys in its order, or the
// placeholder "{base}/ws/dummy" while the registry is empty.
std::string binance_spot_stream_url(std::string_view base, const SubscriptionRegistry& registry);
std::string binance_spot_stream_url(std::string_view base, const std::vector<std::string>& keys);

// Applies spot book-ticker frames (envelopes or bare payloads) to the subscribers' books. The
// symbol is taken in upper case. A symbol ending in "JPY" is written in US dollars, divided by the
// engine's USD/JPY rate; while that rate is not above 0 such a frame writes nothing. Holds one
// reusable parser, so it belongs to one stream task.
class BinanceSpotBookHandler {
public:
    BinanceSpotBookHandler();
    ~BinanceSpotBookHandler();
    BinanceSpotBookHandler(const BinanceSpotBookHandler&) = delete;
    BinanceSpotBookHandler& operator=(const BinanceSpotBookHandler&) = delete;

    void handle(std::string_view text, Shared<EngineState>& state, const SubscriptionRegistry& registry);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The stream task of one spot instance (binance_spot, binance_japan or the spot sides of
// binance_pm), on the stream kit: one connection whose address lists every registered symbol;
// symbols that join or leave while connected go out in SUBSCRIBE / UNSUBSCRIBE frames of up to 200
// names, paced to 5 frames per second counting the pongs; every text frame goes through
// BinanceSpotBookHandler. Reconnects with backoff; ends only when the command channel is found
// closed while connected, or on the input's stop.
boost::asio::awaitable<void> run_binance_spot_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                            stream::SharedStreamInput input);

}  // namespace tolvek
