#include "net/ws_client.hpp"

#include "net/tls.hpp"
#include "net/url.hpp"
#include "net/ws_core.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <boost/asio/strand.hpp>

namespace tolvek::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace detail {
std::string describe_read_error(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return "Connection reset without closing handshake (" + ec.message() + ")";
    return "WebSocket read failed: " + ec.message();
}
}  // namespace detail

std::string_view frame_type_name(WsFrameType type) noexcept {
    switch (type) {
        case WsFrameType::Text:
            return "text";
        case WsFrameType::Binary:
            return "binary";
        case WsFrameType::Ping:
            return "ping";
        case WsFrameType::Pong:
            return "pong";
        case WsFrameType::Close:
            return "close";
    }
    return "?";
}

WsConnection::WsConnection(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}

WsConnection::~WsConnection() {
    if (core_) core_->drop();
}

asio::awaitable<std::expected<std::optional<WsFrame>, std::string>> WsConnection::next() {
    co_return co_await core_->next();
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send(WsFrame frame) {
    co_return co_await core_->write(std::move(frame));
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_text(std::string text) {
    co_return co_await core_->write(WsFrame{WsFrameType::Text, std::move(text), 0});
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_binary(std::string bytes) {
    co_return co_await core_->write(WsFrame{WsFrameType::Binary, std::move(bytes), 0});
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_ping(std::string payload) {
    co_return co_await core_->write(WsFrame{WsFrameType::Ping, std::move(payload), 0});
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_pong(std::string payload) {
    co_return co_await core_->write(WsFrame{WsFrameType::Pong, std::move(payload), 0});
}

asio::awaitable<std::expected<void, std::string>> WsConnection::close(std::uint16_t code, std::string reason) {
    co_return co_await core_->write(WsFrame{WsFrameType::Close, std::move(reason), code});
}

void WsConnection::drop() {
    core_->drop();
}

const HttpHeaders& WsConnection::handshake_headers() const {
    return core_->handshake_headers;
}

namespace {

std::string handshake_error(const error_code& ec, const websocket::response_type& res, const std::string& where) {
    if (res.result_int() != 0 && res.result_int() != 101)
        return fmt::format("WebSocket handshake with {} failed: HTTP error: {} {}", where, res.result_int(),
                           std::string(res.reason()));
    return fmt::format("WebSocket handshake with {} failed: {}", where, ec.message());
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> ws_connect(std::string url,
                                                                                      WsConnectOptions options) {
    using Result = std::expected<std::shared_ptr<WsConnection>, std::string>;
    auto parts = split_url(url);
    if (!parts) co_return std::unexpected("WebSocket URL error: " + parts.error());
    if (parts->scheme != "ws" && parts->scheme != "wss")
        co_return std::unexpected("WebSocket URL error: unsupported scheme " + parts->scheme);
    const std::string where = redact_url(url);

    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    tcp::resolver resolver(strand);
    error_code rec;
    auto resolved = co_await resolver.async_resolve(parts->host, std::to_string(parts->port),
                                                    asio::redirect_error(asio::use_awaitable, rec));
    if (rec) co_return std::unexpected(fmt::format("WebSocket connect to {} failed: {}", where, rec.message()));

    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : resolved) {
        if (options.ipv4_first) {
            if (entry.endpoint().address().is_v4()) {
                endpoints.push_back(entry.endpoint());
                break;
            }
        } else {
            endpoints.push_back(entry.endpoint());
        }
    }
    if (endpoints.empty())
        co_return std::unexpected(fmt::format("WebSocket connect to {} failed: no usable address", where));

    beast::tcp_stream tcp_stream(strand);
    tcp_stream.expires_after(options.handshake_timeout);
    error_code cec;
    auto connected = co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, cec));
    (void)connected;
    if (cec) co_return std::unexpected(fmt::format("WebSocket connect to {} failed: {}", where, cec.message()));
    tcp_stream.socket().set_option(tcp::no_delay(true));

    const bool default_port = (parts->tls() && parts->port == 443) || (!parts->tls() && parts->port == 80);
    std::string host_header = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    if (!default_port) host_header += ":" + std::to_string(parts->port);

    websocket::response_type res;
    if (!parts->tls()) {
        beast::get_lowest_layer(tcp_stream).expires_never();
        auto impl = std::make_shared<detail::WsCoreImpl<detail::PlainStream>>(strand, std::move(tcp_stream));
        auto hec = co_await impl->client_handshake(res, host_header, parts->target, options.headers,
                                                   options.handshake_timeout, options.max_message_bytes);
        if (hec) co_return std::unexpected(handshake_error(hec, res, where));
        impl->start();
        co_return Result(std::make_shared<WsConnection>(impl));
    }

    auto ctx = tls::client_context(options.extra_ca_pem);
    detail::TlsStream tls_stream(std::move(tcp_stream), *ctx);
    auto impl = std::make_shared<detail::WsCoreImpl<detail::TlsStream>>(strand, std::move(tls_stream));
    auto tec = co_await detail::tls_client_handshake(*impl, parts->host);
    if (tec) co_return std::unexpected(fmt::format("WebSocket TLS handshake with {} failed: {}", where, tec.message()));
    auto hec = co_await impl->client_handshake(res, host_header, parts->target, options.headers,
                                               options.handshake_timeout, options.max_message_bytes);
    if (hec) co_return std::unexpected(handshake_error(hec, res, where));
    impl->start();
    co_return Result(std::make_shared<WsConnection>(impl));
}

}  // namespace tolvek::net
