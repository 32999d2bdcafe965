// GRVT's public market stream: the address, the subscribe / unsubscribe frames of the "v1.ticker.s"
// feed, the client ping, the handler that writes one ticker frame into the subscribed tab sides,
// and the shared stream task that runs them on the stream kit.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace stream {
class SharedStreamInput;
struct ConnectError;
}  // namespace stream

inline constexpr std::string_view kGrvtWsPath = "/ws";
inline constexpr std::string_view kGrvtTickerStream = "v1.ticker.s";
// Both GRVT streams ping every 20 s and give up a connection silent for more than 30 s, checked at
// the ping ticks (so a silent connection goes at the tick between 30 and 50 s after its last frame).
inline stream::Timing kGrvtPingInterval{"grvt ping interval", stream::Millis(20000)};
inline stream::Timing kGrvtSilenceLimit{"grvt silence limit", stream::Millis(30000)};
// The first wait before the market stream connects again (the backoff starts here).
inline stream::Timing kGrvtReconnectDelay{"grvt reconnect delay", stream::Millis(3000)};

// The market-data stream address: the GRVT_MARKET_WS entry + "/ws".
std::string grvt_market_stream_url();

// "{instrument}@500", the ticker feed of one instrument.
std::string grvt_ticker_feed(std::string_view instrument);

// {"feed":[...],"is_full":..,"method":..,"request_id":1,"stream":..}, compact, members in this order.
std::string grvt_stream_frame(std::string_view method, std::string_view stream, const std::vector<std::string>& feeds,
                              bool is_full);
// The ticker feeds of the instruments, subscribed / unsubscribed in one frame (is_full false).
std::string grvt_ticker_subscribe_frame(const std::vector<std::string>& instruments);
std::string grvt_ticker_unsubscribe_frame(const std::vector<std::string>& instruments);

// A WebSocket Ping with an empty payload, the client ping of both GRVT streams.
net::WsFrame grvt_ping_frame();

// Applies GRVT ticker frames ({"f": {...}} with the values as JSON texts) to the subscribed tab
// sides. Holds one reusable parser, so it belongs to one stream task. The engine lock is taken once
// per frame whose instrument has subscribers; a frame without an instrument name is applied to the
// only instrument subscribed, and otherwise warned about after the frame was read, with no lock.
class GrvtMarketHandler {
public:
    GrvtMarketHandler();
    ~GrvtMarketHandler();
    GrvtMarketHandler(const GrvtMarketHandler&) = delete;
    GrvtMarketHandler& operator=(const GrvtMarketHandler&) = delete;

    void handle_text(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    void handle_padded_text(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The text of a failed connect of either GRVT stream to `url`: "no host in URI", "no IPv4 address
// found for {host}" (both streams connect to the host's first IPv4 address only), otherwise the
// transport's own text.
std::string grvt_connect_error(const stream::ConnectError& error, std::string_view url);

// The shared market stream of every GRVT tab side: one connection to the market-data host that
// subscribes every instrument of the registry in one frame at connect and each joining or leaving
// one as it comes, pings every 20 s, gives up after 30 s without a frame and connects again after
// the backoff. Returns once the command channel has closed while connected, or on the input's
// stop. `extra_ca_pem` is trusted beside the system store (a test's stand-in).
boost::asio::awaitable<void> run_grvt_shared_stream(EngineStateHandle state, stream::SharedStreamInput input);
boost::asio::awaitable<void> run_grvt_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                                    std::string extra_ca_pem);

}  // namespace tolvek
