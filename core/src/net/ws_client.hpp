// WebSocket connections (client and server side) over plain TCP or TLS, on Beast.
// Frames are read by the consumer: read() runs the transport's read itself and gives a view into
// the connection's own buffer, with no queue and no copy in between (next() is the owning form of
// the same read). Pings are answered by the transport while a read is in progress; control frames
// (ping, pong, close) are reported too, before the data frame that follows them. Writes may come
// from any coroutine on any executor; they are queued (bounded) and go out one at a time.
#pragma once

#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::net {

enum class WsFrameType { Text, Binary, Ping, Pong, Close };

// Has constructors on purpose: g++ 12 mis-destroys aggregate temporaries written inside a co_await
// expression, and frames are built in exactly such places.
struct WsFrame {
    WsFrame() = default;
    WsFrame(WsFrameType t, std::string d = {}, std::uint16_t code = 0)
        : type(t), data(std::move(d)), close_code(code) {}

    WsFrameType type = WsFrameType::Text;
    std::string data;              // payload; the reason text of a Close frame
    std::uint16_t close_code = 0;  // Close frames only (0 when the frame carried none)

    bool operator==(const WsFrame&) const = default;
};

std::string_view frame_type_name(WsFrameType type) noexcept;

// Readable bytes that follow the data of every frame view (simdjson's SIMDJSON_PADDING), so that an
// on-demand parser can iterate the frame where it lies.
inline constexpr std::size_t kWsFramePadding = 64;

// One frame read in place. `data` lies in the connection's read buffer (text, binary) or in its
// small control-frame buffer (ping, pong payloads, a Close frame's reason) and stays valid until
// the next read() of the connection. At least kWsFramePadding readable bytes follow it:
// `simdjson::padded_string_view(view.data.data(), view.data.size(), view.capacity)`.
struct WsFrameView {
    WsFrameType type = WsFrameType::Text;
    std::string_view data;
    std::uint16_t close_code = 0;  // Close frames only (0 when the frame carried none)
    std::size_t capacity = 0;      // readable bytes from data.data(): data.size() + kWsFramePadding or more
    // The stream ended in order: the peer's Close handshake is done (or ours was answered). No
    // frame comes with it, and every later read reports the same.
    bool end = false;
};

// A read error is the error: the connection is finished (the next read reports the end).
using WsReadResult = std::expected<WsFrameView, std::string>;

struct WsConnectOptions {
    // Extra header lines of the opening handshake.
    HttpHeaders headers;
    // Connect to the first IPv4 address of the host only; TLS still checks the host name.
    bool ipv4_first = false;
    // PEM certificates trusted in addition to the system store.
    std::string extra_ca_pem;
    // ALPN protocols offered on a TLS connect, in order of preference ("http/1.1"); empty: none.
    std::vector<std::string> alpn;
    // Time allowed for resolving, TCP connect, TLS and the opening handshake together.
    std::chrono::milliseconds handshake_timeout{30000};
    std::size_t max_message_bytes = 64u << 20;
};

// Why a connect failed. Venues word some of them themselves, so they match the kind, not the text.
enum class WsConnectFailure {
    BadUrl,         // not a ws:// or wss:// URL
    NoHost,         // the URL names no host ("wss:///swap-market")
    NoIpv4Address,  // with ipv4_first: the host resolved, but to no IPv4 address
    Resolve,        // the host name did not resolve
    Connect,        // TCP connect (refused, unreachable)
    Tls,            // TLS set-up or handshake, certificate checks included
    Handshake,      // the opening handshake, an HTTP status other than 101 included
    Timeout,        // handshake_timeout ran out in any step
};

std::string_view connect_failure_name(WsConnectFailure kind) noexcept;

struct WsConnectError {
    WsConnectError() = default;
    WsConnectError(WsConnectFailure k, std::string m) : kind(k), message(std::move(m)) {}

    WsConnectFailure kind = WsConnectFailure::Connect;
    std::string message;  // English text with the URL redacted to scheme://host[:port]/
};

namespace detail {
class WsCore;
}

class WsConnection {
public:
    explicit WsConnection(std::shared_ptr<detail::WsCore> core);
    // Dropping the last handle closes the socket.
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Reads the next frame into the connection's buffer and gives a view of it, valid until the
    // next read (the previous view is released when this one starts). Control frames that arrived
    // come first, each as soon as it arrived, even while a data frame is still on its way (which
    // the next read then gives). After the end or an error every read reports the end.
    // Cancelling the awaiting operation (`co_await (c.read() || stop)`) completes a read that is
    // still waiting with the error "WebSocket read cancelled"; the connection and the transport's
    // read stay intact and the next read() goes on where it stood. A frame handed over just as the
    // cancellation came is dropped by the `||`: a loop that must see every frame keeps one
    // coroutine reading. One reader at a time. Fastest from a coroutine running on executor();
    // from elsewhere it completes through the caller's executor.
    boost::asio::awaitable<WsReadResult> read();

    // The next frame as an owned copy, on top of read(): none once the stream has ended in order;
    // an error when reading failed, after which only none follows.
    boost::asio::awaitable<std::expected<std::optional<WsFrame>, std::string>> next();

    // When the last frame of any kind (data, ping, pong, close) arrived; the end of the opening
    // handshake before the first. Safe from any thread.
    std::chrono::steady_clock::time_point last_frame_at() const;

    // The strand that the connection's transport runs on.
    boost::asio::any_io_executor executor() const;

    boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
    boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::string bytes);
    boost::asio::awaitable<std::expected<void, std::string>> send_ping(std::string payload = {});
    boost::asio::awaitable<std::expected<void, std::string>> send_pong(std::string payload = {});
    // Sends a Close frame; the peer's Close then ends the stream.
    boost::asio::awaitable<std::expected<void, std::string>> close(std::uint16_t code = 1000, std::string reason = {});
    boost::asio::awaitable<std::expected<void, std::string>> send(WsFrame frame);
    // Writes the bytes to the socket as they are, in turn with the queued frames: frames encoded
    // beforehand (a server pushing a prepared batch; tests and benchmarks). A pong that the
    // transport sends by itself during a read is not held back for it: push where the peer sends
    // no ping meanwhile.
    boost::asio::awaitable<std::expected<void, std::string>> send_raw(std::string bytes);

    // Closes the TCP connection at once, without a Close frame. Safe from any thread.
    void drop();
    // Stops reading and writing at once (no pong, no Close answer, pending reads and writes fail)
    // but keeps the TCP connection open until drop() or the last handle goes: a peer that hangs,
    // as the test kit plays it. Safe from any thread.
    void stall();

    // Status and headers of the handshake answer (client side) or request headers (server side).
    const HttpHeaders& handshake_headers() const;

private:
    std::shared_ptr<detail::WsCore> core_;
};

using WsConnectResult = std::expected<std::shared_ptr<WsConnection>, WsConnectError>;

// Connects to a ws:// or wss:// URL. The host is checked before anything is resolved; the TCP
// socket gets keep-alive (net/socket_options.hpp) and TLS connects check the host name (SNI set).
boost::asio::awaitable<WsConnectResult> ws_connect(std::string url, WsConnectOptions options);
// Overload instead of a default argument: the default would be an aggregate temporary inside the
// caller's co_await expression, which g++ 12 destroys wrongly.
inline boost::asio::awaitable<WsConnectResult> ws_connect(std::string url) {
    return ws_connect(std::move(url), WsConnectOptions());
}

struct WsClient {
    static boost::asio::awaitable<WsConnectResult> connect(std::string url, WsConnectOptions options) {
        return ws_connect(std::move(url), std::move(options));
    }
    static boost::asio::awaitable<WsConnectResult> connect(std::string url) { return ws_connect(std::move(url)); }
};

}  // namespace tolvek::net
