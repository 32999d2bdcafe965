// One WebSocket connection as the stream kit uses it: connect with options, read one frame at a
// time where the transport read it (padded, so that simdjson parses it in place; no copy and no
// queue between the socket and the handler), the time of the last frame of any kind, and writes
// that go out through the connection's bounded write queue without the caller waiting. The only
// place that knows how the transport delivers frames.
#pragma once

#include "net/async.hpp"
#include "net/ws_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek::stream {

using Clock = std::chrono::steady_clock;

// Bytes readable past the end of every frame a Link hands out (simdjson's padding).
inline constexpr std::size_t kFramePadding = 64;

// Why a connect failed. A venue words NoHost and NoIpv4Address itself.
struct ConnectError {
    enum class Kind { Other, NoHost, NoIpv4Address };
    Kind kind = Kind::Other;
    std::string message;
};

// One frame, valid until the next read of its link. `data` is followed by kFramePadding readable
// bytes for text and binary frames.
struct Frame {
    net::WsFrameType type = net::WsFrameType::Text;
    std::string_view data;
    std::uint16_t close_code = 0;
    std::size_t link = 0;  // index of the connection in its stream's table
};

struct ReadResult {
    enum class Kind { Frame, End, Error };
    Kind kind = Kind::End;
    Frame frame;
    std::string error;  // Error only
};

// What a stream sends on its own account: pings, replies.
struct Outgoing {
    Outgoing() = default;
    Outgoing(net::WsFrameType t, std::string d) : type(t), data(std::move(d)) {}
    static Outgoing text(std::string d) { return Outgoing(net::WsFrameType::Text, std::move(d)); }
    static Outgoing binary(std::string d) { return Outgoing(net::WsFrameType::Binary, std::move(d)); }
    static Outgoing ws_ping(std::string d = {}) { return Outgoing(net::WsFrameType::Ping, std::move(d)); }
    static Outgoing ws_pong(std::string d = {}) { return Outgoing(net::WsFrameType::Pong, std::move(d)); }
    net::WsFrameType type = net::WsFrameType::Text;
    std::string data;
};

class Link : public std::enable_shared_from_this<Link> {
public:
    using ConnectResult = std::expected<std::shared_ptr<Link>, ConnectError>;
    // Connects; the handshake time-out of the options bounds the whole attempt.
    static net::awaitable<ConnectResult> connect(std::string url, net::WsConnectOptions options);

    // Posted writes start on `executor` (the stream's strand), in the order they were posted.
    Link(std::shared_ptr<net::WsConnection> connection, net::asio::any_io_executor executor);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The next frame of any type, an orderly end (the peer's Close, or EOF), or a read error. One
    // reader at a time; a frame stays valid until the next call.
    net::awaitable<ReadResult> read();

    // Time of the last frame of any kind (data, ping, pong), or of the connect.
    Clock::time_point last_frame_at() const noexcept;

    // Queues the frame and returns at once; a failed write calls the failure callback (on any
    // thread) once. Order is kept.
    void post(Outgoing frame);
    void post_text(std::string text) { post(Outgoing::text(std::move(text))); }
    // Sends and waits for the write to finish (log-in frames that must precede the rest).
    net::awaitable<std::expected<void, std::string>> send(Outgoing frame);

    // Called once with the error text of the first failed posted write.
    void on_write_failure(std::function<void(std::string)> callback);

    // Closes the TCP connection at once. Safe from any thread; a pending read ends.
    void drop();

    const std::string& url() const noexcept { return url_; }
    // The transport itself, for the kit's reader (its views are read() without the wrapping).
    net::WsConnection& connection() noexcept { return *connection_; }

private:
    std::shared_ptr<net::WsConnection> connection_;
    net::asio::any_io_executor executor_;
    std::string url_;
    std::function<void(std::string)> on_failure_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace tolvek::stream
