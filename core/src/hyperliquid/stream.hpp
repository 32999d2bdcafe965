// Hyperliquid's market streams, the parts that need no socket: the address, the subscribe,
// unsubscribe and ping frames, and the two frame handlers. The perpetual handler turns "l2Book" and
// "activeAssetCtx" messages into writes of the subscribed sides' LegBook and FundingInfo; the spot
// handler turns "l2Book" messages of "@N" coins into LegBook writes of every token name that maps to
// the coin (hyperliquid/spot_coins.hpp).
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "hyperliquid/spot_coins.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// The endpoint-table entry of the stream host; every stream connects to it with kHyperliquidWsPath.
inline constexpr std::string_view kHyperliquidWsEndpoint = "HYPERLIQUID_WS";
inline constexpr std::string_view kHyperliquidWsPath = "/ws";
// Every Hyperliquid stream sends hyperliquid_ping_frame() this often, the first one a full interval
// after subscribing.
inline stream::Timing kHyperliquidPingInterval{"hyperliquid ping interval", stream::Millis(30000)};
// Time-outs of the spot stream's spotMeta requests.
inline stream::Timing kHyperliquidSpotMetaTimeout{"hyperliquid spotMeta timeout", stream::Millis(30000)};
inline stream::Timing kHyperliquidSpotMetaConnectTimeout{"hyperliquid spotMeta connect timeout", stream::Millis(10000)};
// The subscription types of the market streams.
inline constexpr std::string_view kHyperliquidBookType = "l2Book";
inline constexpr std::string_view kHyperliquidAssetCtxType = "activeAssetCtx";
// Bytes of a message without a channel that the perpetual handler's debug line shows.
inline constexpr std::size_t kHyperliquidNoChannelLogBytes = 200;
// Funding of a perpetual settles at every whole hour.
inline constexpr std::uint64_t kHyperliquidFundingIntervalMs = 3'600'000;

// The stream address: the HYPERLIQUID_WS entry followed by /ws.
std::string hyperliquid_ws_url();

// {"method":"subscribe","subscription":{"coin":C,"type":T}} and the same with "unsubscribe". The
// perpetual stream sends the l2Book frame of a coin, then its activeAssetCtx frame; the spot stream
// sends the l2Book frame of the coin's "@N" name.
std::string hyperliquid_subscribe_frame(std::string_view coin, std::string_view type);
std::string hyperliquid_unsubscribe_frame(std::string_view coin, std::string_view type);
// {"method":"ping"}
std::string hyperliquid_ping_frame();

// The start of the next whole hour after `now_ms` (a whole hour itself gives the hour after it).
std::uint64_t hyperliquid_next_settlement_ms(std::uint64_t now_ms) noexcept;

// At most `max_bytes` bytes of the text, ending at a character edge: a well-formed UTF-8 character
// is never split (a malformed byte counts as one character).
std::string_view hyperliquid_cut_utf8(std::string_view text, std::size_t max_bytes) noexcept;

// Applies perpetual market messages to the engine state. Holds one reusable parser, so it belongs
// to one stream task. The coin is looked up in the registry first: a message without subscribers
// costs no further reading and no lock; otherwise the lock is taken once for all its subscribers.
// Texts that are not JSON and every other channel ("pong", "subscriptionResponse") change nothing;
// a JSON message without a channel text is logged at debug level, cut to 200 bytes, outside any lock.
class HyperliquidMarketHandler {
public:
    HyperliquidMarketHandler();
    ~HyperliquidMarketHandler();
    HyperliquidMarketHandler(const HyperliquidMarketHandler&) = delete;
    HyperliquidMarketHandler& operator=(const HyperliquidMarketHandler&) = delete;

    void handle_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    void handle_padded_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Applies spot "l2Book" messages to the engine state: a book of coin C is written to the
// subscribers of every registry key whose coin is C (coins.names_by_coin), or of the key C itself
// when no name maps to it. Other channels and texts that are not JSON change nothing and log
// nothing. One parser, one stream task; the lock is taken once per message that has subscribers.
class HyperliquidSpotHandler {
public:
    HyperliquidSpotHandler();
    ~HyperliquidSpotHandler();
    HyperliquidSpotHandler(const HyperliquidSpotHandler&) = delete;
    HyperliquidSpotHandler& operator=(const HyperliquidSpotHandler&) = delete;

    void handle_text(std::string_view text, const SubscriptionRegistry& registry, const HyperliquidSpotCoins& coins,
                     Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How the Hyperliquid stream tasks reach the venue beyond the endpoint table. Callers name it before
// the call: it is an aggregate, and g++ 12 mishandles aggregate temporaries built inside a co_await.
struct HyperliquidStreamOptions {
    // PEM certificates trusted beside the system store, for the WebSocket and the spot stream's
    // spotMeta requests (tests give their own CA).
    std::string extra_ca_pem;
};

// The perpetual market stream on the stream kit: one connection to hyperliquid_ws_url() for every
// coin a tab side subscribed (the registry key is the coin), an l2Book and an activeAssetCtx
// subscription per coin (one per frame), a ping every kHyperliquidPingInterval, and reconnects
// with every current coin after the kit's backoff. Ends when the command channel is closed or on
// the input's stop.
boost::asio::awaitable<void> run_hyperliquid_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                           stream::SharedStreamInput input,
                                                           HyperliquidStreamOptions options);

// The spot market stream: the registry key is the token name a tab side uses; its book is the
// l2Book of the token's "@N" coin (HyperliquidSpotCoins). spotMeta is asked once when the task
// starts and again before subscribing keys that join while connected without a known coin; a key
// without a coin gets no frame (the connect warns about it). Same pings, reconnects and ends as the
// perpetual stream.
boost::asio::awaitable<void> run_hyperliquid_spot_stream(std::shared_ptr<Shared<EngineState>> state,
                                                         stream::SharedStreamInput input,
                                                         HyperliquidStreamOptions options);

}  // namespace tolvek
