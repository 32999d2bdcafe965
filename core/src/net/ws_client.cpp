#include "net/ws_client.hpp"

#include "base/text.hpp"
#include "net/socket_options.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "net/ws_core.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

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

std::string_view connect_failure_name(WsConnectFailure kind) noexcept {
    switch (kind) {
        case WsConnectFailure::BadUrl:
            return "bad URL";
        case WsConnectFailure::NoHost:
            return "no host";
        case WsConnectFailure::NoIpv4Address:
            return "no IPv4 address";
        case WsConnectFailure::Resolve:
            return "resolve";
        case WsConnectFailure::Connect:
            return "connect";
        case WsConnectFailure::Tls:
            return "TLS";
        case WsConnectFailure::Handshake:
            return "handshake";
        case WsConnectFailure::Timeout:
            return "timeout";
    }
    return "?";
}

WsConnection::WsConnection(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}

WsConnection::~WsConnection() {
    if (core_) core_->drop();
}

asio::awaitable<WsReadResult> WsConnection::read() {
    // The caller holds the connection while it awaits; the transport read holds the core.
    auto initiation = [core = core_.get()](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler, core->executor());
        core->async_read(detail::ReadHandler(std::move(handler)), std::move(ex), slot, core->next_read_seq());
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(WsReadResult)>(std::move(initiation),
                                                                                   asio::use_awaitable);
}

asio::awaitable<std::expected<std::optional<WsFrame>, std::string>> WsConnection::next() {
    using Result = std::expected<std::optional<WsFrame>, std::string>;
    auto view = co_await read();
    if (!view) co_return Result(std::unexpected(std::move(view.error())));
    if (view->end) co_return Result(std::nullopt);
    co_return Result(WsFrame(view->type, std::string(view->data), view->close_code));
}

std::chrono::steady_clock::time_point WsConnection::last_frame_at() const {
    return core_->last_frame_at();
}

asio::any_io_executor WsConnection::executor() const {
    return core_->executor();
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send(WsFrame frame) {
    co_return co_await core_->write(std::move(frame));
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_raw(std::string bytes) {
    WsFrame frame(WsFrameType::Binary, std::move(bytes));
    co_return co_await core_->write(std::move(frame), true);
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

void WsConnection::stall() {
    core_->stall();
}

const HttpHeaders& WsConnection::handshake_headers() const {
    return core_->handshake_headers;
}

namespace {

using Clock = std::chrono::steady_clock;

WsConnectError failure(WsConnectFailure kind, std::string message) {
    return WsConnectError(kind, std::move(message));
}

std::string timed_out(std::chrono::milliseconds limit) {
    return fmt::format("timed out after {} ms", limit.count());
}

std::string handshake_error(const error_code& ec, const websocket::response_type& res, const std::string& where) {
    if (res.result_int() != 0 && res.result_int() != 101)
        return fmt::format("WebSocket handshake with {} failed: HTTP error: {} {}", where, res.result_int(),
                           std::string(res.reason()));
    return fmt::format("WebSocket handshake with {} failed: {}", where, ec.message());
}

// A ws:// or wss:// URL whose authority names no host ("wss:///swap-market").
bool names_no_host(std::string_view url) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
    if (!parsed) return false;
    const std::string scheme = to_ascii_lower(parsed->scheme());
    return (scheme == "ws" || scheme == "wss") && parsed->encoded_host().empty();
}

// The resolver with a deadline of its own: a resolve that hangs is cancelled when the connect's
// time is up.
struct Resolve {
    explicit Resolve(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool timed_out = false;
};

bool expired(const error_code& ec, Clock::time_point deadline) {
    return ec == beast::error::timeout || Clock::now() >= deadline;
}

struct Upgrade {
    std::string host_header;
    std::string target;
    HttpHeaders headers;
    Clock::time_point deadline;
    std::chrono::milliseconds limit;
    std::size_t max_message_bytes = 0;
    std::string where;
};

// The opening handshake on a standing TCP (and TLS) connection; the writer starts when it is done.
template <class Impl>
asio::awaitable<std::optional<WsConnectError>> upgrade(Impl& impl, const Upgrade& u) {
    websocket::response_type res;
    const auto left = std::max<Clock::duration>(u.deadline - Clock::now(), std::chrono::milliseconds(1));
    auto ec = co_await impl.client_handshake(res, u.host_header, u.target, u.headers, left, u.max_message_bytes);
    if (ec) {
        if (expired(ec, u.deadline))
            co_return failure(WsConnectFailure::Timeout,
                              fmt::format("WebSocket handshake with {} failed: {}", u.where, timed_out(u.limit)));
        co_return failure(WsConnectFailure::Handshake, handshake_error(ec, res, u.where));
    }
    beast::get_lowest_layer(impl.ws).expires_never();
    impl.start();
    co_return std::nullopt;
}

// The whole connect, run on the connection's strand, so that the deadline's handlers and the
// operations never run at the same time.
asio::awaitable<WsConnectResult> connect_on_strand(std::string url, WsConnectOptions options) {
    using Result = WsConnectResult;
    const auto limit = options.handshake_timeout;
    const auto deadline = Clock::now() + limit;
    auto strand = co_await asio::this_coro::executor;

    auto parts = split_url(url);
    if (!parts) {
        const auto kind = names_no_host(url) ? WsConnectFailure::NoHost : WsConnectFailure::BadUrl;
        co_return Result(std::unexpected(failure(kind, "WebSocket URL error: " + parts.error())));
    }
    if (parts->scheme != "ws" && parts->scheme != "wss")
        co_return Result(std::unexpected(
            failure(WsConnectFailure::BadUrl, "WebSocket URL error: unsupported scheme " + parts->scheme)));
    const std::string where = redact_url(url);

    auto resolve = std::make_shared<Resolve>(strand);
    resolve->timer.expires_at(deadline);
    resolve->timer.async_wait([resolve](const error_code& ec) {
        if (ec) return;
        resolve->timed_out = true;
        resolve->resolver.cancel();
    });
    error_code rec;
    auto resolved = co_await resolve->resolver.async_resolve(parts->host, std::to_string(parts->port),
                                                             asio::redirect_error(asio::use_awaitable, rec));
    resolve->timer.cancel();
    if (resolve->timed_out)
        co_return Result(std::unexpected(failure(
            WsConnectFailure::Timeout, fmt::format("WebSocket connect to {} failed: {}", where, timed_out(limit)))));
    if (rec)
        co_return Result(std::unexpected(failure(
            WsConnectFailure::Resolve, fmt::format("WebSocket connect to {} failed: {}", where, rec.message()))));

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
        co_return Result(
            std::unexpected(failure(options.ipv4_first ? WsConnectFailure::NoIpv4Address : WsConnectFailure::Resolve,
                                    fmt::format("WebSocket connect to {} failed: no usable address", where))));

    // The lowest layer's expiry bounds TCP connect, TLS and the opening handshake together.
    beast::tcp_stream tcp_stream(strand);
    tcp_stream.expires_at(deadline);
    error_code cec;
    auto connected = co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, cec));
    (void)connected;
    if (cec) {
        if (expired(cec, deadline))
            co_return Result(
                std::unexpected(failure(WsConnectFailure::Timeout,
                                        fmt::format("WebSocket connect to {} failed: {}", where, timed_out(limit)))));
        co_return Result(std::unexpected(failure(
            WsConnectFailure::Connect, fmt::format("WebSocket connect to {} failed: {}", where, cec.message()))));
    }
    error_code oec;
    tcp_stream.socket().set_option(tcp::no_delay(true), oec);
    if (auto kept = set_tcp_keepalive(tcp_stream.socket().native_handle(), tcp_keepalive()); !kept)
        co_return Result(std::unexpected(failure(
            WsConnectFailure::Connect, fmt::format("WebSocket connect to {} failed: {}", where, kept.error()))));

    const bool default_port = (parts->tls() && parts->port == 443) || (!parts->tls() && parts->port == 80);
    Upgrade u;
    u.host_header = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    if (!default_port) u.host_header += ":" + std::to_string(parts->port);
    u.target = parts->target;
    u.headers = options.headers;
    u.deadline = deadline;
    u.limit = limit;
    u.max_message_bytes = options.max_message_bytes;
    u.where = where;

    if (!parts->tls()) {
        auto impl = std::make_shared<detail::WsCoreImpl<detail::PlainStream>>(strand, std::move(tcp_stream));
        auto failed = co_await upgrade(*impl, u);
        if (failed) co_return Result(std::unexpected(std::move(*failed)));
        co_return Result(std::make_shared<WsConnection>(impl));
    }

    auto ctx = tls::client_context(options.extra_ca_pem);
    detail::TlsStream tls_stream(std::move(tcp_stream), *ctx);
    auto impl = std::make_shared<detail::WsCoreImpl<detail::TlsStream>>(strand, std::move(tls_stream));
    auto tls = co_await detail::tls_client_handshake(*impl, parts->host, options.alpn);
    if (!tls)
        co_return Result(std::unexpected(failure(
            WsConnectFailure::Tls, fmt::format("WebSocket TLS set-up for {} failed: {}", where, tls.error().message))));
    if (const error_code tec = *tls) {
        if (expired(tec, deadline))
            co_return Result(std::unexpected(
                failure(WsConnectFailure::Timeout,
                        fmt::format("WebSocket TLS handshake with {} failed: {}", where, timed_out(limit)))));
        co_return Result(std::unexpected(failure(
            WsConnectFailure::Tls, fmt::format("WebSocket TLS handshake with {} failed: {}", where, tec.message()))));
    }
    auto failed = co_await upgrade(*impl, u);
    if (failed) co_return Result(std::unexpected(std::move(*failed)));
    co_return Result(std::make_shared<WsConnection>(impl));
}

}  // namespace

namespace {

// The connection's strand: the caller's own when it runs on a strand of an io_context (a reader
// there then never changes executor), else a new one, on the concrete io_context executor when
// there is one (the cheaper kind).
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (ex.target<asio::strand<IoExecutor>>()) return ex;
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

}  // namespace

asio::awaitable<WsConnectResult> ws_connect(std::string url, WsConnectOptions options) {
    auto strand = connection_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(url), std::move(options)),
                                      asio::use_awaitable);
}

}  // namespace tolvek::net
