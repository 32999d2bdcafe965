// GRVT's public market stream: the address, the subscribe / unsubscribe frames of the "v1.ticker.s"
// feed, the client ping, and the handler that writes one ticker frame into the subscribed tab
// sides. The connection loop itself runs on the stream kit.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kGrvtWsPath = "/ws";
inline constexpr std::string_view kGrvtTickerStream = "v1.ticker.s";
// Both GRVT streams ping every 20 s and give up a connection silent for more than 30 s, checked at
// the ping ticks.
inline constexpr std::chrono::seconds kGrvtPingInterval{20};
inline constexpr std::chrono::seconds kGrvtSilenceLimit{30};
inline constexpr std::chrono::seconds kGrvtReconnectDelay{3};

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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvek
