// WebSocket connections (client and server side) over plain TCP or TLS, on Beast.
// Every frame the peer sends reaches the caller in arrival order: text, binary, ping, pong and close
// (pings are also answered by the transport itself). Reading and writing may happen from separate
// coroutines on any executor; writes are queued and go out one at a time.
#pragma once

#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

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

struct WsConnectOptions {
    // Extra header lines of the opening handshake.
    HttpHeaders headers;
    // Connect to the first IPv4 address of the host only; TLS still checks the host name.
    bool ipv4_first = false;
    // PEM certificates trusted in addition to the system store.
    std::string extra_ca_pem;
    // Time allowed for TCP connect, TLS and the opening handshake together.
    std::chrono::milliseconds handshake_timeout{30000};
    std::size_t max_message_bytes = 64u << 20;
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

    // The next frame; none once the stream has ended (after the peer's Close, or when it dropped
    // the connection); an error when reading failed, after which only none follows.
    boost::asio::awaitable<std::expected<std::optional<WsFrame>, std::string>> next();

    boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
    boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::string bytes);
    boost::asio::awaitable<std::expected<void, std::string>> send_ping(std::string payload = {});
    boost::asio::awaitable<std::expected<void, std::string>> send_pong(std::string payload = {});
    // Sends a Close frame; the peer's Close then ends the stream.
    boost::asio::awaitable<std::expected<void, std::string>> close(std::uint16_t code = 1000, std::string reason = {});
    boost::asio::awaitable<std::expected<void, std::string>> send(WsFrame frame);

    // Closes the TCP connection at once, without a Close frame. Safe from any thread.
    void drop();

    // Status and headers of the handshake answer (client side) or request headers (server side).
    const HttpHeaders& handshake_headers() const;

private:
    std::shared_ptr<detail::WsCore> core_;
};

using WsConnectResult = std::expected<std::shared_ptr<WsConnection>, std::string>;

// Connects to a ws:// or wss:// URL.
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
