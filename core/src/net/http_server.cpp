#include "net/http_server.hpp"

#include "base/log.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "net/ws_core.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <mutex>
#include <set>

namespace tolvek::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// One open connection; `close` is only read and replaced on the connection's strand.
struct ConnectionSlot {
    asio::any_io_executor executor;
    std::function<void()> close;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    asio::io_context& context;
    HttpServerOptions options;
    std::shared_ptr<asio::ssl::context> tls;
    tcp::acceptor acceptor;
    HttpHandler handler;
    WsHandler ws_handler;
    WsFilter ws_filter;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<bool> stopped{false};
    std::uint16_t port = 0;

    std::mutex slots_mutex;
    std::set<std::shared_ptr<ConnectionSlot>> slots;

    Impl(asio::io_context& c, HttpServerOptions o) : context(c), options(std::move(o)), acceptor(c) {}
};

namespace {

using Request = http::request<http::string_body>;

// Where an SSL object keeps the list its ALPN callback fills (a list owned by the connection).
int alpn_slot() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Notes the protocols the client offered and chooses none, so the handshake goes on without ALPN.
int note_alpn(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen, void*) {
    auto* offered = static_cast<std::vector<std::string>*>(SSL_get_ex_data(ssl, alpn_slot()));
    if (offered) {
        offered->clear();
        unsigned int i = 0;
        while (i < inlen) {
            const unsigned int n = in[i++];
            if (n == 0 || i + n > inlen) break;
            offered->emplace_back(reinterpret_cast<const char*>(in + i), n);
            i += n;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

ServerRequest to_server_request(const Request& req, const tcp::endpoint& peer) {
    ServerRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    auto q = out.target.find('?');
    out.path = percent_decode(q == std::string::npos ? out.target : out.target.substr(0, q));
    out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
    for (const auto& field : req) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.body = req.body();
    auto addr = peer.address();
    out.peer_address = addr.is_v6() && addr.to_v6().is_v4_mapped()
                           ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                           : addr.to_string();
    out.peer_port = peer.port();
    out.websocket_upgrade = websocket::is_upgrade(req);
    return out;
}

http::response<http::string_body> to_beast_response(const HttpResponse& r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    if (!r.reason.empty()) res.reason(r.reason);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

template <class Stream>
asio::awaitable<void> serve_websocket(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnectionSlot> slot,
                                      Stream& stream, Request req, ServerRequest sreq) {
    auto ex = stream.get_executor();
    auto core = std::make_shared<detail::WsCoreImpl<Stream>>(ex, std::move(stream));
    slot->close = [weak = std::weak_ptr<detail::WsCoreImpl<Stream>>(core)] {
        if (auto c = weak.lock()) c->drop();
    };
    auto ec = co_await core->server_accept(req, sreq.headers);
    if (ec) co_return;
    core->start();
    auto connection = std::make_shared<WsConnection>(core);
    if (impl->ws_handler) co_await impl->ws_handler(std::move(sreq), connection);
}

template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnectionSlot> slot,
                                 Stream& stream, tcp::endpoint peer, std::vector<std::string> alpn_offered) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(impl->options.body_limit);
        error_code ec;
        auto n = co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        (void)n;
        if (ec) co_return;
        Request req = parser.release();
        ServerRequest sreq = to_server_request(req, peer);
        sreq.alpn_offered = alpn_offered;
        if (sreq.websocket_upgrade && impl->ws_handler) {
            std::optional<HttpResponse> refusal;
            if (impl->ws_filter) refusal = co_await impl->ws_filter(sreq);
            if (!refusal) {
                co_await serve_websocket(impl, slot, stream, std::move(req), std::move(sreq));
                co_return;
            }
            auto res = to_beast_response(*refusal, req.version(), false);
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        HttpResponse answer;
        if (impl->handler) {
            try {
                answer = co_await impl->handler(std::move(sreq));
            } catch (const std::exception& e) {
                log::error("tolvek_core::net", "HTTP handler failed: {}", e.what());
                answer = HttpResponse{500, "Internal Server Error", {}, ""};
            }
        } else {
            answer = HttpResponse{404, "Not Found", {}, ""};
        }
        const bool keep_alive = req.keep_alive();
        auto res = to_beast_response(answer, req.version(), keep_alive);
        error_code wec;
        auto wn = co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, wec));
        (void)wn;
        if (wec || !keep_alive) co_return;
    }
}

template <class Stream>
std::function<void()> closer_for(Stream& stream) {
    auto* lowest = &beast::get_lowest_layer(stream);
    return [lowest] {
        error_code ignored;
        lowest->socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest->socket().close(ignored);
    };
}

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> impl, tcp::socket socket) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    socket.set_option(tcp::no_delay(true), ec);
    auto slot = std::make_shared<ConnectionSlot>();
    slot->executor = socket.get_executor();
    beast::tcp_stream tcp_stream(std::move(socket));
    slot->close = closer_for(tcp_stream);
    {
        std::lock_guard lock(impl->slots_mutex);
        impl->slots.insert(slot);
    }
    if (impl->tls) {
        beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *impl->tls);
        slot->close = closer_for(tls_stream);
        std::vector<std::string> alpn_offered;
        SSL_set_ex_data(tls_stream.native_handle(), alpn_slot(), &alpn_offered);
        error_code hec;
        co_await tls_stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, hec));
        SSL_set_ex_data(tls_stream.native_handle(), alpn_slot(), nullptr);
        if (!hec) co_await serve_http(impl, slot, tls_stream, peer, std::move(alpn_offered));
    } else {
        std::vector<std::string> no_alpn;
        co_await serve_http(impl, slot, tcp_stream, peer, std::move(no_alpn));
    }
    slot->close = nullptr;
    std::lock_guard lock(impl->slots_mutex);
    impl->slots.erase(slot);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
    for (;;) {
        tcp::socket socket(asio::make_strand(impl->context));
        error_code ec;
        co_await impl->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (impl->stopped.load() || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        impl->accepted.fetch_add(1);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_connection(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& context, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(context, std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::set_handler(HttpHandler handler) {
    impl_->handler = std::move(handler);
}

void HttpServer::set_ws_handler(WsHandler handler, WsFilter filter) {
    impl_->ws_handler = std::move(handler);
    impl_->ws_filter = std::move(filter);
}

std::expected<std::uint16_t, std::string> HttpServer::start() {
    if (!impl_->options.tls_cert_pem.empty() || !impl_->options.tls_key_pem.empty()) {
        auto ctx = tls::server_context(impl_->options.tls_cert_pem, impl_->options.tls_key_pem);
        if (!ctx) return std::unexpected(ctx.error());
        impl_->tls = *ctx;
        SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), note_alpn, nullptr);
    }
    error_code ec;
    auto address = asio::ip::make_address(impl_->options.address, ec);
    if (ec) return std::unexpected("invalid listen address " + impl_->options.address + ": " + ec.message());
    tcp::endpoint endpoint(address, impl_->options.port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected("listen socket: " + ec.message());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl_->acceptor.bind(endpoint, ec);
    if (ec)
        return std::unexpected(
            fmt::format("bind {}:{}: {}", impl_->options.address, impl_->options.port, ec.message()));
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("listen: " + ec.message());
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->context, accept_loop(impl_), asio::detached);
    return impl_->port;
}

void HttpServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    auto impl = impl_;
    asio::post(impl->context, [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
    std::lock_guard lock(impl->slots_mutex);
    for (const auto& slot : impl->slots)
        asio::post(slot->executor, [slot] {
            if (slot->close) slot->close();
        });
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

std::uint64_t HttpServer::connections_accepted() const {
    return impl_->accepted.load();
}

}  // namespace tolvek::net
