// Bitbank's public depth stream: Socket.IO (Engine.IO protocol 4) over one WebSocket for every
// Bitbank pair a tab side subscribed. This header holds the pure parts: the frames of the protocol
// (open packet, namespace connect, ping and pong, room joins and leaves) and the handler that keeps
// each pair's book from the depth rooms and writes the best bid and ask, in US dollars, into the
// subscribers' LegBook.
#pragma once

#include "base/shared.hpp"
#include "bitbank/depth_book.hpp"
#include "exchange/subscriptions.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// Endpoint-table entry of the public stream service.
inline constexpr std::string_view kBitbankStreamEndpoint = "BITBANK_WS_PUBLIC";
inline constexpr std::string_view kBitbankSocketPath = "/socket.io/?EIO=4&transport=websocket";

// The server's ping interval and time-out when its open packet does not name them, and the limit
// without the server's "2" while no valid open packet was read.
inline constexpr std::uint64_t kBitbankDefaultPingIntervalMs = 25000;
inline constexpr std::uint64_t kBitbankDefaultPingTimeoutMs = 20000;
inline constexpr std::chrono::milliseconds kBitbankDefaultPingLimit{60000};
// How often a live connection checks the time since the last "2".
inline stream::Timing kBitbankPingCheckInterval{"bitbank ping check interval", stream::Millis(5000)};
// Factor on the wait for the server's "2" (tests shorten it; the log line keeps the server's limit).
inline stream::Ratio kBitbankPingLimitScale{"bitbank ping limit scale", 1.0};

// Frames of the protocol, as text messages.
inline constexpr std::string_view kBitbankNamespaceConnect = "40";  // client -> server
inline constexpr std::string_view kBitbankPing = "2";               // server -> client
inline constexpr std::string_view kBitbankPong = "3";               // client -> server

// The stream address: the endpoint base followed by the Socket.IO path and query.
std::string bitbank_stream_url();

// The Engine.IO open packet: a text beginning "0{" or "0 {" followed by a JSON object.
struct BitbankOpenPacket {
    // False when the text after "0" is not valid JSON: the limit stays at 60000 ms.
    bool valid = false;
    std::uint64_t ping_interval_ms = kBitbankDefaultPingIntervalMs;
    std::uint64_t ping_timeout_ms = kBitbankDefaultPingTimeoutMs;

    // pingInterval + pingTimeout (saturating) when valid, else 60000 ms: how long the connection
    // may go without the server's "2".
    std::chrono::milliseconds ping_limit() const noexcept;
};

// None when the text is not an open packet (the handshake failed). Each value is read as an
// unsigned JSON integer; a missing member or one of another type keeps its default.
std::optional<BitbankOpenPacket> read_bitbank_open_packet(std::string_view text);

// The server's namespace acknowledgement: a text beginning "40".
bool is_bitbank_namespace_ack(std::string_view text) noexcept;

// The room names of a pair: "depth_whole_{pair}" and "depth_diff_{pair}".
std::string bitbank_whole_room(std::string_view pair);
std::string bitbank_diff_room(std::string_view pair);

// 42["join-room","depth_whole_{pair}"] and 42["join-room","depth_diff_{pair}"], in the order they
// are sent (the whole room first); leave frames likewise with "leave-room".
std::array<std::string, 2> bitbank_join_frames(std::string_view pair);
std::array<std::string, 2> bitbank_leave_frames(std::string_view pair);

// What a live frame asked of the connection.
struct BitbankFrameOutcome {
    // The server's Engine.IO ping "2": the connection is alive (restart the no-ping clock).
    bool server_ping = false;
    // Text to send back ("3" for a ping); none for every other frame.
    std::optional<std::string> reply;
};

// Turns the text frames of a live connection into book updates and LegBook writes. Holds the pair
// books of the connection and one reusable parser, so it belongs to one stream task. Only pairs
// with subscribers are read and kept; the engine lock is taken once per event of such a pair whose
// book has had its snapshot and shows a price, after the event has been read; nothing is logged.
class BitbankDepthHandler {
public:
    BitbankDepthHandler();
    ~BitbankDepthHandler();
    BitbankDepthHandler(const BitbankDepthHandler&) = delete;
    BitbankDepthHandler& operator=(const BitbankDepthHandler&) = delete;

    // One text frame of a live connection: "2" is answered with "3", "42" events go through
    // handle_event, every other text ("41", a repeated "40") is ignored.
    BitbankFrameOutcome handle_text(std::string_view text, const SubscriptionRegistry& registry,
                                    Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): the event
    // is read where it lies, without the copy.
    BitbankFrameOutcome handle_padded_text(std::string_view text, const SubscriptionRegistry& registry,
                                           Shared<EngineState>& state);

    // One Socket.IO event (the text after "42"): ["message",{"room_name":..., "message":{"data":
    // ...}}]. A whole snapshot of "depth_whole_{pair}" or a difference of "depth_diff_{pair}" updates
    // the pair's book (created when missing); then, once the book has had its snapshot and holds a
    // best bid or ask above 0, every subscriber's LegBook gets the best bid and ask divided by the
    // engine's USD/JPY rate, their sizes and the time. While that rate is not above 0 nothing is
    // written: a yen price must not pass for dollars. Unreadable events, levels and sequence ids
    // are skipped; unknown rooms and pairs without subscribers are ignored.
    void handle_event(std::string_view event, const SubscriptionRegistry& registry, Shared<EngineState>& state);

    // Drops every pair book (a new connection starts without any).
    void reset();
    // Drops one pair's book (its rooms were left).
    void remove_pair(std::string_view pair);
    // The pair's book, or null.
    const BitbankDepthBook* book(std::string_view pair) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The shared depth stream: one Socket.IO connection carrying every subscribed pair (the key is
// the pair, "btc_jpy"). Each connection opens with the Engine.IO open packet and the namespace
// connect, joins both depth rooms of every pair, answers the server's "2" with "3" and reconnects
// when no "2" came within the limit the open packet named. Returns when the command channel is
// closed while connected, or on the stop.
boost::asio::awaitable<void> run_bitbank_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                       stream::SharedStreamInput input);

}  // namespace tolvek
