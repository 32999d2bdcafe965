#include "net/http_server.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "net/ws_core.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>

namespace tolvek::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// One open connection. Its `close` is replaced and run under the slot's mutex: a connection's
// frame can also be destroyed off its strand (when what it waits on goes away), and its guard
// then clears the close before the stream it points at is destroyed, while a close posted by
// stop() that runs meanwhile finishes first.
struct ConnectionSlot {
    asio::any_io_executor executor;
    std::string peer_address;

    void set_close(std::function<void()> f) {
        std::lock_guard lock(close_mutex);
        close = std::move(f);
    }
    void run_close() {
        std::lock_guard lock(close_mutex);
        if (close) close();
    }

private:
    std::mutex close_mutex;
    std::function<void()> close;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    asio::io_context& context;
    HttpServerOptions options;
    std::shared_ptr<asio::ssl::context> tls;
    // The acceptor lives on a strand of its own: the accept loop and stop() (called from any
    // thread of a multi-threaded context) never touch it at the same time.
    asio::strand<asio::io_context::executor_type> acceptor_strand;
    tcp::acceptor acceptor;
    HttpHandler handler;
    WsHandler ws_handler;
    WsFilter ws_filter;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<bool> stopped{false};
    std::uint16_t port = 0;

    // The open connections and their count per peer address; `stopping` is set under the same
    // lock, so a connection is either closed by stop() or sees the stop itself.
    std::mutex slots_mutex;
    std::set<std::shared_ptr<ConnectionSlot>> slots;
    std::map<std::string, std::size_t, std::less<>> per_peer;
    bool stopping = false;

    Impl(asio::io_context& c, HttpServerOptions o)
        : context(c), options(std::move(o)), acceptor_strand(asio::make_strand(c)), acceptor(acceptor_strand) {}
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

std::string address_text(const asio::ip::address& addr) {
    return addr.is_v6() && addr.to_v6().is_v4_mapped()
               ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
               : addr.to_string();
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
    out.peer_address = address_text(peer.address());
    out.peer_port = peer.port();
    out.websocket_upgrade = websocket::is_upgrade(req);
    return out;
}

// A decoded path that must never reach a handler: a NUL byte (cuts C strings short) or a ".."
// segment (climbs out of a folder). Backslashes count as separators too, as on Windows.
bool unsafe_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Every answer tells the browser not to guess another media type than the one named; an HTML page
// may not be framed by another site (the pages place orders: no click-jacking).
void add_browser_safety_headers(http::response<http::string_body>& res) {
    if (res.find("X-Content-Type-Options") == res.end()) res.set("X-Content-Type-Options", "nosniff");
    const auto type = res.find(http::field::content_type);
    if (type == res.end()) return;
    const std::string_view media(type->value().data(), type->value().size());
    if (!ascii_iequals(media.substr(0, 9), "text/html")) return;
    if (res.find(http::field::x_frame_options) == res.end()) res.set(http::field::x_frame_options, "DENY");
    if (res.find("Content-Security-Policy") == res.end()) res.set("Content-Security-Policy", "frame-ancestors 'none'");
}

http::response<http::string_body> to_beast_response(const HttpResponse& r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    if (!r.reason.empty()) res.reason(r.reason);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    add_browser_safety_headers(res);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// Pings a server-side WebSocket whose peer went quiet and drops it when the quiet outlasts the
// allowed pings. Runs on the connection's strand until stop().
struct WsPinger {
    WsPinger(const asio::any_io_executor& ex, std::chrono::milliseconds i, unsigned m)
        : timer(ex), interval(i), max_unanswered(m) {}

    asio::steady_timer timer;
    std::chrono::milliseconds interval;
    unsigned max_unanswered;
    bool stopped = false;

    void stop() {
        stopped = true;
        timer.cancel();
    }

    static asio::awaitable<void> run(std::shared_ptr<WsPinger> self, std::weak_ptr<WsConnection> weak) {
        unsigned unanswered = 0;
        auto seen = std::chrono::steady_clock::time_point::min();
        if (auto connection = weak.lock()) seen = connection->last_frame_at();  // the handshake
        for (;;) {
            self->timer.expires_after(self->interval);
            co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (self->stopped) co_return;
            auto connection = weak.lock();
            if (!connection) co_return;
            const auto last = connection->last_frame_at();
            if (last != seen) {
                // Something arrived during the interval: the peer is alive, no ping needed.
                seen = last;
                unanswered = 0;
                continue;
            }
            if (unanswered >= self->max_unanswered) {
                connection->drop();
                co_return;
            }
            ++unanswered;
            // Not awaited: a peer that reads nothing would hold the ping's write, and with it
            // this loop, for ever.
            auto ping = connection->send_ping();
            asio::co_spawn(self->timer.get_executor(), std::move(ping), asio::detached);
        }
    }
};

template <class Stream>
asio::awaitable<void> serve_websocket(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnectionSlot> slot,
                                      Stream& stream, Request req, ServerRequest sreq) {
    auto ex = stream.get_executor();
    const auto& o = impl->options;
    auto core = std::make_shared<detail::WsCoreImpl<Stream>>(ex, std::move(stream), o.ws_write_queue);
    slot->set_close([weak = std::weak_ptr<detail::WsCoreImpl<Stream>>(core)] {
        if (auto c = weak.lock()) c->drop();
    });
    auto ec = co_await core->server_accept(req, sreq.headers, o.ws_max_message_bytes);
    if (ec) co_return;
    core->start();
    auto connection = std::make_shared<WsConnection>(core);
    std::shared_ptr<WsPinger> pinger;
    if (o.ws_ping_interval.count() > 0) {
        pinger = std::make_shared<WsPinger>(ex, o.ws_ping_interval, o.ws_max_unanswered_pings);
        asio::co_spawn(ex, WsPinger::run(pinger, std::weak_ptr<WsConnection>(connection)), asio::detached);
    }
    co_await impl->ws_handler(std::move(sreq), connection);
    // The handler may have moved on to another executor; the timer belongs to the strand.
    if (pinger) asio::dispatch(ex, [pinger] { pinger->stop(); });
}

// The answer to a HEAD request is its head alone: the length the body would have, and no body, so
// the next request on the connection is read where it starts.
enum class Body { sent, left_out };

template <class Stream>
asio::awaitable<error_code> write_answer(std::shared_ptr<HttpServer::Impl> impl, Stream& stream,
                                         const HttpResponse& answer, unsigned version, bool keep_alive,
                                         Body body = Body::sent) {
    auto res = to_beast_response(answer, version, keep_alive);
    beast::get_lowest_layer(stream).expires_after(impl->options.write_timeout);
    error_code ec;
    if (body == Body::left_out) {
        http::response_serializer<http::string_body> head(res);
        auto n = co_await http::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
        (void)n;
    } else {
        auto n = co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        (void)n;
    }
    beast::get_lowest_layer(stream).expires_never();
    co_return ec;
}

// After an answer sent while the client may still be sending its body: a close with unread bytes
// would reset the connection, and the client could lose the answer with it. So the sending side
// is shut (plain TCP) and what still comes is read and dropped for a short while.
inline constexpr std::chrono::milliseconds kLingerAfterRefusal{1000};
inline constexpr std::size_t kLingerBytes = 16u << 20;

template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.expires_after(kLingerAfterRefusal);
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    while (!ec && dropped < kLingerBytes) {
        dropped +=
            co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
    lowest.expires_never();
}

// The refusal of a request head beyond a cap, or none. `head_bytes` is what the parser took for a
// whole head; none when the head outgrew the parser's limit (its request line is known then only
// when the parser got that far).
std::optional<HttpResponse> refuse_head(const HttpServerOptions& o, const Request& req,
                                        std::optional<std::size_t> head_bytes) {
    const HttpResponse too_long(414, "URI Too Long", {}, "");
    const HttpResponse too_large(431, "Request Header Fields Too Large", {}, "");
    if (!head_bytes && req.target().empty()) return too_long;
    // Method, target and version, with the two spaces between them.
    const std::size_t line = req.method_string().size() + req.target().size() + 10;
    if (line > o.request_line_limit) return too_long;
    if (!head_bytes) return too_large;
    const auto fields = static_cast<std::size_t>(std::distance(req.begin(), req.end()));
    if (fields > o.max_header_fields || *head_bytes > line + 2 + o.header_block_limit + 2) return too_large;
    return std::nullopt;
}

template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnectionSlot> slot,
                                 Stream& stream, tcp::endpoint peer, std::vector<std::string> alpn_offered) {
    const auto& o = impl->options;
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Kept alive: the next request may take its time to start, not to arrive.
            lowest.expires_after(o.idle_timeout);
            error_code ec;
            const std::size_t n =
                co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            buffer.commit(n);
        }
        http::request_parser<http::string_body> parser;
        parser.body_limit(o.body_limit);
        // Room for the longest allowed line and header block; refuse_head tells the two apart.
        parser.header_limit(static_cast<std::uint32_t>(o.request_line_limit + o.header_block_limit + 4));
        lowest.expires_after(o.header_timeout);
        error_code ec;
        auto hn =
            co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        std::optional<HttpResponse> head_refusal;
        if (ec == http::error::header_limit)
            head_refusal = refuse_head(o, parser.get(), std::nullopt);
        else if (!ec)
            head_refusal = refuse_head(o, parser.get(), hn);
        if (head_refusal) {
            lowest.expires_never();
            if (!co_await write_answer(impl, stream, *head_refusal, parser.get().version(), false))
                co_await linger(stream);
            co_return;
        }
        if (!ec && !parser.is_done()) {
            lowest.expires_after(o.body_timeout);
            auto bn = co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            (void)bn;
        }
        lowest.expires_never();
        if (ec == http::error::body_limit) {
            const HttpResponse too_large(413, "Payload Too Large", {}, "");
            if (!co_await write_answer(impl, stream, too_large, parser.get().version(), false)) co_await linger(stream);
            co_return;
        }
        if (ec) co_return;
        Request req = parser.release();
        ServerRequest sreq = to_server_request(req, peer);
        sreq.alpn_offered = alpn_offered;
        if (unsafe_path(sreq.path)) {
            const HttpResponse bad(400, "Bad Request", {}, "");
            co_await write_answer(impl, stream, bad, req.version(), false);
            co_return;
        }
        if (sreq.websocket_upgrade) {
            std::optional<HttpResponse> refusal = HttpResponse(404, "Not Found", {}, "");
            if (impl->ws_handler && impl->ws_filter) refusal = co_await impl->ws_filter(sreq);
            if (!refusal) {
                co_await serve_websocket(impl, slot, stream, std::move(req), std::move(sreq));
                co_return;
            }
            co_await write_answer(impl, stream, *refusal, req.version(), false);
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
        const Body body = req.method() == http::verb::head ? Body::left_out : Body::sent;
        auto wec = co_await write_answer(impl, stream, answer, req.version(), keep_alive, body);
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

void release_slot(HttpServer::Impl& impl, const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(impl.slots_mutex);
    if (impl.slots.erase(slot) == 0) return;
    if (auto it = impl.per_peer.find(slot->peer_address); it != impl.per_peer.end() && --it->second == 0)
        impl.per_peer.erase(it);
}

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnectionSlot> slot,
                                       tcp::socket socket, tcp::endpoint peer) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream tcp_stream(std::move(socket));
    slot->set_close(closer_for(tcp_stream));
    // Destroyed before the stream, however the frame ends (also when it is destroyed unfinished).
    struct Release {
        HttpServer::Impl& impl;
        const std::shared_ptr<ConnectionSlot>& slot;
        ~Release() {
            slot->set_close(nullptr);
            release_slot(impl, slot);
        }
    } release{*impl, slot};
    if (impl->tls) {
        beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *impl->tls);
        slot->set_close(closer_for(tls_stream));
        struct ClearClose {
            const std::shared_ptr<ConnectionSlot>& slot;
            ~ClearClose() { slot->set_close(nullptr); }
        } clear_close{slot};
        std::vector<std::string> alpn_offered;
        SSL_set_ex_data(tls_stream.native_handle(), alpn_slot(), &alpn_offered);
        beast::get_lowest_layer(tls_stream).expires_after(impl->options.tls_handshake_timeout);
        error_code hec;
        co_await tls_stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, hec));
        SSL_set_ex_data(tls_stream.native_handle(), alpn_slot(), nullptr);
        if (!hec) co_await serve_http(impl, slot, tls_stream, peer, std::move(alpn_offered));
    } else {
        std::vector<std::string> no_alpn;
        co_await serve_http(impl, slot, tcp_stream, peer, std::move(no_alpn));
    }
}

// The addresses the local user's own browser connects from.
bool is_owner_address(std::string_view peer) {
    return peer == "127.0.0.1" || peer == "::1";
}

// Registers a fresh connection, or none when a cap is reached or the server is stopping.
std::shared_ptr<ConnectionSlot> admit(HttpServer::Impl& impl, tcp::socket& socket, const std::string& peer) {
    std::lock_guard lock(impl.slots_mutex);
    if (impl.stopping) return nullptr;
    const std::size_t reserve = is_owner_address(peer) ? 0 : impl.options.loopback_reserve;
    const std::size_t cap = impl.options.max_connections > reserve ? impl.options.max_connections - reserve : 0;
    if (impl.slots.size() >= cap) return nullptr;
    auto it = impl.per_peer.find(peer);
    const std::size_t from_peer = it == impl.per_peer.end() ? 0 : it->second;
    if (from_peer >= impl.options.max_connections_per_peer) return nullptr;
    impl.per_peer[peer] = from_peer + 1;
    auto slot = std::make_shared<ConnectionSlot>();
    slot->executor = socket.get_executor();
    slot->peer_address = peer;
    impl.slots.insert(slot);
    return slot;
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
        error_code pec;
        const tcp::endpoint peer = socket.remote_endpoint(pec);
        if (pec) continue;  // gone already; the socket closes with its object
        auto slot = admit(*impl, socket, address_text(peer.address()));
        if (!slot) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            log::debug("tolvek_core::net", "connection from {} closed: connection limit reached",
                       address_text(peer.address()));
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_connection(impl, std::move(slot), std::move(socket), peer), asio::detached);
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
    asio::co_spawn(impl_->acceptor_strand, accept_loop(impl_), asio::detached);
    return impl_->port;
}

void HttpServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    auto impl = impl_;
    asio::post(impl->acceptor_strand, [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
    std::lock_guard lock(impl->slots_mutex);
    impl->stopping = true;
    for (const auto& slot : impl->slots) asio::post(slot->executor, [slot] { slot->run_close(); });
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

std::uint64_t HttpServer::connections_accepted() const {
    return impl_->accepted.load();
}

std::size_t HttpServer::connections_open() const {
    std::lock_guard lock(impl_->slots_mutex);
    return impl_->slots.size();
}

}  // namespace tolvek::net
