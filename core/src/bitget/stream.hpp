// Bitget's shared market stream, which both Bitget venues run (one connection each, every product
// type on it): the subscribe and unsubscribe frames of stream keys ("USDT-FUTURES:BTCUSDT"), the
// handler that writes "books1" and "ticker" pushes into the subscribed tab sides, the one-shot
// REST ticker read that fills books no push has reached, and the stream task on the stream kit.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// The kind a key without one stands for, and the instType of a message that names none.
inline constexpr std::string_view kBitgetDefaultKind = "USDT-FUTURES";
// Keep-alive text the stream sends, and the venue's text ping with its answer.
inline constexpr std::string_view kBitgetPing = "ping";
inline constexpr std::string_view kBitgetPong = "pong";
inline constexpr std::string_view kBitgetV3TickersPath = "/api/v3/market/tickers";
// Interval of the "ping" text on the public and both private streams; the first goes out one
// interval after the subscriptions.
inline stream::Timing kBitgetPingInterval{"bitget ping interval", stream::Millis(25000)};
// The silence limit of the Bitget streams in log lines: three default ping intervals (75), whatever
// a test override makes of the wait itself.
std::int64_t bitget_silence_seconds();
// Keys per subscribe or unsubscribe frame (two channels each). The venue takes 240 subscribe
// requests an hour per connection, so a reconnect with many keys sends them in a few frames.
inline constexpr std::size_t kBitgetKeysPerFrame = 25;
// Control frames per second on one connection, pings and pongs included: the venue drops a
// connection that sends more than 10, so keep a margin for frames bunched up on the way.
inline constexpr std::size_t kBitgetFramesPerSecond = 8;

// The upper-case kind of a stream key, "USDT-FUTURES" when it has none (the ticker read's category).
std::string bitget_key_category(std::string_view key);
// The instType a key is sent with: its category in lower case ("usdt-futures", "spot").
std::string bitget_key_inst_type(std::string_view key);

// {"args":[{"instType":..,"symbol":..,"topic":"books1"},{"instType":..,"symbol":..,"topic":"ticker"}],
//  "op":"subscribe"} for a key, and the same with "unsubscribe".
std::string bitget_subscribe_frame(std::string_view key);
std::string bitget_unsubscribe_frame(std::string_view key);
// One frame for several keys, their two arguments each in the keys' order: the venue takes a few
// control frames a second per connection, so a reconnect with many keys sends them in batches.
std::string bitget_subscribe_frame(const std::vector<std::string>& keys);
std::string bitget_unsubscribe_frame(const std::vector<std::string>& keys);

// Applies Bitget public pushes to the engine state. Holds one reusable parser, so it belongs to one
// stream task. A message counts when its `action` is "snapshot" or "update" and its topic
// "books1" or "ticker"; its key is the upper-cased instType ("usdt-futures" when it names none)
// joined with its symbol. The engine lock is taken once per counted message whose key has
// subscribers, after the message has been read. Nothing is logged.
class BitgetMarketHandler {
public:
    BitgetMarketHandler();
    ~BitgetMarketHandler();
    BitgetMarketHandler(const BitgetMarketHandler&) = delete;
    BitgetMarketHandler& operator=(const BitgetMarketHandler&) = delete;

    // The text to send back, when the frame asks for one (the venue's text "ping" gets "pong").
    std::optional<std::string> handle_text(std::string_view frame, const SubscriptionRegistry& registry,
                                           Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    std::optional<std::string> handle_padded_text(std::string_view frame, const SubscriptionRegistry& registry,
                                                  Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Best prices of a v3 ticker answer's first `data` element.
struct BitgetTickerTop {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    bool operator==(const BitgetTickerTop&) const = default;
};

// base + "/api/v3/market/tickers?category=..&symbol=..", both values percent-encoded.
std::string bitget_initial_ticker_url(std::string_view base, std::string_view category, std::string_view symbol);

// bid1Price, bid1Size, ask1Price, ask1Size of the first `data` element (0 for what is missing or
// unreadable); none when the body is not JSON, `data` is no non-empty array, or the bid or the ask
// price is not above 0.
std::optional<BitgetTickerTop> read_bitget_initial_ticker(std::string_view body);

// Writes the prices into each listed subscriber's book that no push has written yet (`updated_ms`
// 0), stamping it with `now`; gives the number of books written. Call under the engine lock.
std::size_t apply_bitget_initial_ticker(EngineState& state, const std::vector<Subscriber>& subscribers,
                                        const BitgetTickerTop& top, std::uint64_t now);

// The REST fallback of one newly subscribed key: one unsigned ticker read, then the write above and
// "Bitget initial ticker (REST fallback): {category}/{symbol} bid={} ask={}" per book written. A
// failed request is logged at debug level ("Bitget initial ticker fetch error ({}/{}): {}"); any
// other failure ends it silently. A client without a time-out of its own gets 30 s for the read.
boost::asio::awaitable<void> fetch_bitget_initial_ticker(std::string category, std::string symbol,
                                                         std::vector<Subscriber> subscribers, net::HttpClient client,
                                                         std::shared_ptr<Shared<EngineState>> state);

// How the Bitget streams connect. The defaults (system trust store with host-name checks, the
// transport's handshake time-out, the house HTTP time-outs) are what the venues need; tests add a
// CA of their own.
struct BitgetStreamConnect {
    net::WsConnectOptions ws;
    net::HttpClientOptions http;  // the REST ticker reads of the public stream
};

// The shared market stream of one Bitget venue (`bitget` and `bitget_uta` each run one), every
// product type on one connection to bitget_ws_public_url(). Keeps the registry, the handler and
// the ticker-read client across reconnects; subscribes every key after connecting (in frames of
// kBitgetKeysPerFrame keys) with a REST ticker read per key, and each key that gains its first
// subscriber while connected; unsubscribes keys that lose their last one; sends "ping" every
// kBitgetPingInterval; answers the venue's text "ping". A failure or an end of the connection
// reconnects after the kit's backoff (3 s first); three ping intervals without a frame count as
// a failed read. Commands that arrive while disconnected are applied before the next attempt. The
// task ends when the command channel is closed and the stream is connected (a closed channel seen
// while connecting still lets the attempt finish), or on the input's stop. Log target
// `tolvek_core::bitget`.
// The first form connects with the defaults.
boost::asio::awaitable<void> run_bitget_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                      stream::SharedStreamInput input);
boost::asio::awaitable<void> run_bitget_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                      stream::SharedStreamInput input, BitgetStreamConnect connect);

}  // namespace tolvek
