// HTTP/1.1 server core on Beast: a listener, one coroutine per connection with keep-alive, a request
// handler that sees the peer address, and WebSocket upgrades on the same port. Routing lives above.
//
// The server faces the local network, so every connection is bounded: deadlines for the TLS
// handshake, the request head, the body and the keep-alive wait (a slow sender is dropped), a cap
// on connections per peer address and in all (the last few slots kept for the local user's own
// loopback address, the few before them for loopback and private-network peers), a body cap (413
// beyond it), caps on the request line (414) and the header block (431), a refusal (400) of paths
// that decode to a NUL byte or a ".." segment before any handler sees them, a refusal (400) of a
// request the parser cannot frame, each of these answered with a one-line text and the connection
// then closed, and on WebSocket connections a cap on incoming messages, a short queue of outgoing
// frames and pings that end a connection whose peer went silent.
#pragma once

#include "net/http_types.hpp"
#include "net/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tolvek::net {

class ContextThreads;

struct ServerRequest {
    std::string method;  // "GET", "POST" ...
    std::string target;  // path and query as sent
    std::string path;    // percent-decoded path
    std::string query;   // raw query, without "?"
    HttpHeaders headers;
    std::string body;
    std::string peer_address;  // "127.0.0.1"
    std::uint16_t peer_port = 0;
    bool websocket_upgrade = false;
    // TLS only: the ALPN protocols the client offered, in its order (none are chosen: the server
    // speaks HTTP/1.1 whatever was offered).
    std::vector<std::string> alpn_offered;
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(ServerRequest)>;

// A request the server refuses itself, before any handler sees it: the status and reason, a
// one-line English text of what is wrong ("unsupported HTTP version"), and the request's target
// path as far as it was read (before any "?", not decoded; empty when the request line was not).
struct ServerRefusal {
    int status = 400;
    std::string_view reason;
    std::string_view text;
    std::string_view path;
};
// Builds the answer to such a refusal; the server adds `Connection: close` and closes after it.
using RefusalAnswer = std::function<HttpResponse(const ServerRefusal&)>;
// The text as text/plain, on one line: the answer when no RefusalAnswer is set.
HttpResponse plain_refusal_answer(const ServerRefusal& refusal);
// Decides about an upgrade request: none accepts it, a response refuses it with that answer.
// Without a filter no upgrade is accepted (each gets 404), so a path is only ever upgraded when
// the filter has looked at it.
using WsFilter = std::function<boost::asio::awaitable<std::optional<HttpResponse>>(const ServerRequest&)>;
// Runs one accepted WebSocket connection; the connection closes when it returns. The handler keeps
// reading while it runs: the peer's pongs (and its Close) are seen by reads.
using WsHandler = std::function<boost::asio::awaitable<void>(ServerRequest, std::shared_ptr<WsConnection>)>;

inline constexpr std::size_t kHttpServerBodyLimit = 2u << 20;
inline constexpr std::size_t kHttpServerMaxConnections = 512;
inline constexpr std::size_t kHttpServerMaxConnectionsPerPeer = 64;
inline constexpr std::size_t kHttpServerLoopbackReserve = 16;
inline constexpr std::size_t kHttpServerPrivateReserve = 64;
inline constexpr std::size_t kHttpServerRequestLineLimit = 8192;
inline constexpr std::size_t kHttpServerHeaderBlockLimit = 8192;
inline constexpr std::size_t kHttpServerMaxHeaderFields = 100;
inline constexpr std::size_t kWsServerMaxMessageBytes = 1u << 20;
inline constexpr std::size_t kWsServerWriteQueue = 64;

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;    // 0: any free port
    std::string tls_cert_pem;  // both set: serve HTTPS / WSS
    std::string tls_key_pem;
    // A request body beyond this is answered with 413 and the connection is closed.
    std::size_t body_limit = kHttpServerBodyLimit;
    // The answers to the requests the server refuses itself (400, 404 to an upgrade nothing takes,
    // 413, 414, 431); unset: plain_refusal_answer.
    RefusalAnswer refusal_answer;

    // Deadlines per connection: the TLS handshake; the request head (from the connection's start,
    // or from the first byte of a later request on a kept-alive connection); the rest of the body
    // after the head; the wait for the next request on a kept-alive connection; writing an answer.
    std::chrono::milliseconds tls_handshake_timeout{10000};
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds body_timeout{30000};
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds write_timeout{30000};

    // Beyond either cap a new connection is closed at once, before anything is read from it. The
    // last `loopback_reserve` slots of the total only take connections from 127.0.0.1 or ::1, so
    // peers on the network that fill the rest never lock the local user out; the
    // `private_reserve` slots before them only take those and other peers of the loopback and
    // private ranges (connection_cap_for), so a few addresses from afar holding idle connections
    // never keep the trader's own devices on the LAN out.
    std::size_t max_connections = kHttpServerMaxConnections;
    std::size_t max_connections_per_peer = kHttpServerMaxConnectionsPerPeer;
    std::size_t loopback_reserve = kHttpServerLoopbackReserve;
    std::size_t private_reserve = kHttpServerPrivateReserve;

    // A request line beyond its cap gets 414; header fields beyond their bytes or their number
    // get 431. Both close the connection.
    std::size_t request_line_limit = kHttpServerRequestLineLimit;
    std::size_t header_block_limit = kHttpServerHeaderBlockLimit;
    std::size_t max_header_fields = kHttpServerMaxHeaderFields;

    // WebSocket connections: a message from the peer beyond the cap ends the connection (what the
    // server sends is not capped); frames queued for sending beyond the queue fail at once.
    std::size_t ws_max_message_bytes = kWsServerMaxMessageBytes;
    std::size_t ws_write_queue = kWsServerWriteQueue;
    // A connection on which nothing arrived for an interval gets a ping; after this many pings in
    // a row without anything arriving it is closed.
    std::chrono::milliseconds ws_ping_interval{30000};
    unsigned ws_max_unanswered_pings = 3;
};

// The steps of a connection that a deadline of HttpServerOptions (or the short linger after a
// refusal) bounds.
enum class DeadlineStep : std::uint8_t { TlsHandshake, Head, Body, Idle, Write, Linger };

// A connection some server closed at a deadline: the step it was in and the time that deadline was
// armed for.
struct DeadlineClose {
    DeadlineStep step = DeadlineStep::Head;
    std::chrono::milliseconds armed{0};
};

// Tests only: while alive, every connection that any server of the process closes at a deadline is
// noted, in order, so that a test reads which deadline acted and for how long it was set instead of
// judging that from when the close arrived on a loaded machine.
class ScopedDeadlineRecord {
public:
    ScopedDeadlineRecord();
    ~ScopedDeadlineRecord();
    ScopedDeadlineRecord(const ScopedDeadlineRecord&) = delete;
    ScopedDeadlineRecord& operator=(const ScopedDeadlineRecord&) = delete;

    std::vector<DeadlineClose> closes() const;
};

// How many connections may be open in all when one from `peer` (an address as text) is admitted:
// the whole total for 127.0.0.1 and ::1; less the loopback reserve for the rest of 127.0.0.0/8,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7 (also IPv4-mapped); less both reserves
// for every other peer.
std::size_t connection_cap_for(const HttpServerOptions& options, std::string_view peer);

class HttpServer {
public:
    // Listens and serves every connection on `context`, each connection on a strand of its own.
    HttpServer(boost::asio::io_context& context, HttpServerOptions options);
    // Listens on `context` and hands every accepted connection to the one of `connections`'
    // contexts with the fewest of this server's connections open: all of a connection's reads,
    // writes, deadlines and handler steps then stay on that one thread, with no hop between
    // threads and no lock shared with other connections. Handlers run there too, and what they
    // spawn on their own executor. `connections` must outlive the server.
    HttpServer(boost::asio::io_context& context, HttpServerOptions options, ContextThreads& connections);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void set_handler(HttpHandler handler);
    void set_ws_handler(WsHandler handler, WsFilter filter = nullptr);

    // Binds and starts accepting; gives the bound port.
    std::expected<std::uint16_t, std::string> start();
    // Stops accepting and closes every open connection.
    void stop();

    std::uint16_t port() const;
    // TCP connections accepted since start (those closed at once for a connection cap included).
    std::uint64_t connections_accepted() const;
    // Connections open now.
    std::size_t connections_open() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvek::net
