// HTTP/1.1 server core on Beast: a listener, one coroutine per connection with keep-alive, a request
// handler that sees the peer address, and WebSocket upgrades on the same port. Routing lives above.
#pragma once

#include "net/http_types.hpp"
#include "net/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tolvek::net {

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
// Decides about an upgrade request: none accepts it, a response refuses it with that answer.
using WsFilter = std::function<boost::asio::awaitable<std::optional<HttpResponse>>(const ServerRequest&)>;
// Runs one accepted WebSocket connection; the connection closes when it returns.
using WsHandler = std::function<boost::asio::awaitable<void>(ServerRequest, std::shared_ptr<WsConnection>)>;

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;    // 0: any free port
    std::string tls_cert_pem;  // both set: serve HTTPS / WSS
    std::string tls_key_pem;
    std::size_t body_limit = 16u << 20;
};

class HttpServer {
public:
    HttpServer(boost::asio::io_context& context, HttpServerOptions options);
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
    // TCP connections accepted since start.
    std::uint64_t connections_accepted() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvek::net
