// The Binance spot shared market stream: one connection carrying the book-ticker stream of every
// symbol that a tab side subscribed (binance_spot, binance_japan and the spot sides of
// binance_pm), with yen prices turned into US dollars at the engine's USD/JPY rate.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entry of the spot stream service (port 9443: "/stream" and "/ws").
inline constexpr std::string_view kBinanceSpotWsEndpoint = "BINANCE_SPOT_WS";

// "{base}/stream?streams=a@bookTicker/b@bookTicker" for the registry's keys in its order, or the
// placeholder "{base}/ws/dummy" while the registry is empty.
std::string binance_spot_stream_url(std::string_view base, const SubscriptionRegistry& registry);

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
// binance_pm): one connection for every registered symbol, SUBSCRIBE / UNSUBSCRIBE frames for
// symbols added or dropped while connected, every text frame through BinanceSpotBookHandler, and
// after any failure the reconnect delay and a new connection. Ends only when the command channel
// is found closed while connected.
boost::asio::awaitable<void> run_binance_spot_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                            net::UnboundedReceiver<StreamCommand> commands);

}  // namespace tolvek
