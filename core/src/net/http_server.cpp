#include "net/http_server.hpp"

#include "base/log.hpp"
#include "base/test_record.hpp"
#include "base/text.hpp"
#include "net/runtime.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "net/ws_core.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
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
    std::size_t thread = 0;  // its thread among the server's connection threads, when it has them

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

    // The threads connections are handed to, and how many of ours are open on each (under
    // slots_mutex); none: connections stay on `context`.
    ContextThreads* connection_threads = nullptr;
    std::vector<std::size_t> open_per_thread;

    Impl(asio::io_context& c, HttpServerOptions o, ContextThreads* threads)
        : context(c),
          options(std::move(o)),
          acceptor_strand(asio::make_strand(c)),
          acceptor(acceptor_strand),
          connection_threads(threads),
          open_per_thread(threads ? threads->size() : 0, 0) {}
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

// A field value without the blanks (spaces and tabs) around it, as a Beast message keeps it.
std::string_view without_blanks(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// Reads one request straight into the handlers' record: Beast's parser (its limits, its errors,
// chunked bodies) with callbacks that copy the method, target, fields and body once, where a
// parsed Beast message would have been copied again field by field.
class RequestReader final : public http::basic_parser<true> {
public:
    explicit RequestReader(ServerRequest& out) : out_(out) {}

    http::verb verb() const { return verb_; }
    unsigned version() const { return version_; }
    std::size_t field_count() const { return fields_; }
    // As a parsed Beast message answers them: the first Connection field decides.
    bool keep_alive() const {
        const auto connection = out_.headers.get("connection");
        if (version_ < 11) return connection && http::token_list(*connection).exists("keep-alive");
        return !connection || !http::token_list(*connection).exists("close");
    }
    bool websocket_upgrade() const {
        if (version_ < 11 || verb_ != http::verb::get) return false;
        const auto connection = out_.headers.get("connection");
        const auto upgrade = out_.headers.get("upgrade");
        return connection && upgrade && http::token_list(*connection).exists("upgrade") &&
               http::token_list(*upgrade).exists("websocket");
    }

private:
    void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target, int version,
                         error_code&) override {
        verb_ = method;
        version_ = static_cast<unsigned>(version);
        out_.method.assign(method_text.data(), method_text.size());
        out_.target.assign(target.data(), target.size());
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
        ++fields_;
        // Blanks around the value go, as a Beast message drops them.
        const std::string_view v = without_blanks(std::string_view(value.data(), value.size()));
        const std::string_view n(name.data(), name.size());
        if (!regroup_) {
            for (const auto& [seen, v] : out_.headers)
                if (iequals(seen, n)) regroup_ = true;
        }
        out_.headers.add(std::string(n), std::string(v));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (!length) return;
        if (*length > out_.body.max_size()) {
            ec = http::error::buffer_overflow;
            return;
        }
        out_.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view piece, error_code&) override {
        out_.body.append(piece.data(), piece.size());
        return piece.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code& ec) override {
        return on_body_impl(piece, ec);
    }
    // Trailer fields of a chunked body come last, so the order is settled here.
    void on_finish_impl(error_code&) override {
        if (regroup_) group_repeated_fields();
    }

    // A field repeated further down is kept right after the last one of its name, in the order a
    // Beast message lists them (handlers have always seen them so).
    void group_repeated_fields() {
        std::vector<HttpHeaders::Item> grouped;
        grouped.reserve(out_.headers.size());
        for (const auto& item : out_.headers.items()) {
            auto at = grouped.end();
            for (auto it = grouped.begin(); it != grouped.end(); ++it)
                if (iequals(it->first, item.first)) at = it + 1;
            grouped.insert(at, item);
        }
        HttpHeaders headers;
        for (auto& [name, value] : grouped) headers.add(std::move(name), std::move(value));
        out_.headers = std::move(headers);
    }

    ServerRequest& out_;
    http::verb verb_ = http::verb::unknown;
    unsigned version_ = 11;
    std::size_t fields_ = 0;
    bool regroup_ = false;
};

// The request a WebSocket accept reads its handshake from, rebuilt from the record (upgrades are
// rare; plain requests never need one).
Request beast_request(const ServerRequest& sreq, http::verb verb, unsigned version) {
    Request req;
    if (verb == http::verb::unknown)
        req.method_string(sreq.method);
    else
        req.method(verb);
    req.target(sreq.target);
    req.version(version);
    for (const auto& [name, value] : sreq.headers) req.insert(name, value);
    req.body() = sreq.body;
    return req;
}

TestRecord<DeadlineClose>& deadline_record() {
    static TestRecord<DeadlineClose> record;
    return record;
}
void note_deadline_close(const DeadlineClose& close) {
    deadline_record().note(close);
}

// The deadline of a connection's current step (handshake, head, body, idle wait, write) kept by one
// timer: moving the deadline is a store, and the timer wakes at most once per `horizon` (the
// shortest time-out in use), sleeping again until the deadline when it has moved. So a deadline is
// never late, and a request re-arms no timer. At the deadline the connection is closed, which ends
// whatever read or write it waits on. Runs on the connection's strand; the deadline is atomic so
// that a step on another thread may move it too.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    using Clock = std::chrono::steady_clock;

    Watchdog(const asio::any_io_executor& ex, Clock::duration horizon, std::shared_ptr<ConnectionSlot> slot)
        : timer_(ex),
          horizon_(std::max<Clock::duration>(horizon, std::chrono::milliseconds(1))),
          slot_(std::move(slot)) {}

    void start(DeadlineStep step, Clock::duration first) {
        expires_after(step, first);
        arm(Clock::now());
    }
    void expires_after(DeadlineStep step, Clock::duration d) {
        step_.store(step, std::memory_order_relaxed);
        armed_.store(d.count(), std::memory_order_relaxed);
        deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void expires_never() { deadline_.store(kNever, std::memory_order_relaxed); }
    // Ends the watch (from any thread; the timer is touched on its strand only).
    void stop() {
        asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            self->timer_.cancel();
        });
    }

private:
    static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

    void arm(Clock::time_point now) {
        const Clock::rep deadline = deadline_.load(std::memory_order_relaxed);
        const Clock::time_point latest = now + horizon_;
        timer_.expires_at(deadline < latest.time_since_epoch().count() ? Clock::time_point(Clock::duration(deadline))
                                                                       : latest);
        timer_.async_wait([self = shared_from_this()](error_code ec) { self->wake(ec); });
    }
    void wake(error_code ec) {
        if (ec || stopped_) return;
        const auto now = Clock::now();
        if (now.time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed)) {
            stopped_ = true;
            note_deadline_close(
                {step_.load(std::memory_order_relaxed), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            Clock::duration(armed_.load(std::memory_order_relaxed)))});
            slot_->run_close();
            return;
        }
        arm(now);
    }

    asio::steady_timer timer_;
    Clock::duration horizon_;
    std::shared_ptr<ConnectionSlot> slot_;
    std::atomic<Clock::rep> deadline_{kNever};
    // What the deadline bounds and the time it was armed for, for the deadline record.
    std::atomic<DeadlineStep> step_{DeadlineStep::Head};
    std::atomic<Clock::rep> armed_{0};
    bool stopped_ = false;
};

// What makes a decoded path one that must never reach a handler, or none: a NUL byte (cuts C
// strings short) or a ".." segment (climbs out of a folder). Backslashes count as separators too,
// as on Windows.
std::optional<std::string_view> unsafe_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return "path contains a NUL byte";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return "path contains a \"..\" segment";
        start = end + 1;
    }
    return std::nullopt;
}

// The target's path as the refusal hook sees it: before any "?", not decoded.
std::string_view target_path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

HttpResponse refusal(const HttpServerOptions& o, int status, std::string_view text, std::string_view target) {
    const ServerRefusal r{status, std::string_view(http::obsolete_reason(static_cast<http::status>(status))), text,
                          target_path_of(target)};
    return o.refusal_answer ? o.refusal_answer(r) : plain_refusal_answer(r);
}

// Whether the parser refused the request's framing (as opposed to the peer going away or a cap
// that has an answer of its own): the request cannot be answered by a handler, but the client
// can still be told why before the close.
bool parser_refused(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    switch (static_cast<http::error>(ec.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
        case http::error::need_more:
        case http::error::header_limit:
        case http::error::body_limit:
        case http::error::short_read:
            return false;
        default:
            return true;
    }
}

// What the parser found wrong, as the one line of its refusal.
struct ParserRefusalText {
    http::error error;
    std::string_view what;
};
constexpr ParserRefusalText kParserRefusalTexts[] = {
    {http::error::bad_method, "invalid method"},
    {http::error::bad_target, "invalid request target"},
    {http::error::bad_version, "unsupported HTTP version"},
    {http::error::bad_line_ending, "invalid line ending"},
    {http::error::bad_field, "invalid header field name"},
    {http::error::bad_value, "invalid header field value"},
    {http::error::bad_content_length, "invalid Content-Length"},
    {http::error::multiple_content_length, "conflicting Content-Length fields"},
    {http::error::bad_transfer_encoding, "invalid Transfer-Encoding, or Transfer-Encoding with Content-Length"},
    {http::error::bad_chunk, "invalid chunked body"},
    {http::error::bad_chunk_extension, "invalid chunked body"},
    {http::error::bad_obs_fold, "folded header line"},
};

std::string parser_refusal_text(const error_code& ec) {
    for (const ParserRefusalText& t : kParserRefusalTexts)
        if (ec == t.error) return fmt::format("malformed request: {}", t.what);
    return fmt::format("malformed request: {}", ec.message());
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

http::response<http::string_body> to_beast_response(HttpResponse&& r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    if (!r.reason.empty()) res.reason(r.reason);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    add_browser_safety_headers(res);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// The head of an answer of the common kind written straight into `head`, byte for byte as the
// Beast message of to_beast_response serializes it, without building one: fields with distinct
// names, none of the fields the server sets or weighs itself, a status that carries a body. Any
// other answer goes through the Beast message (false).
bool write_plain_head(const HttpResponse& r, unsigned version, bool keep_alive, std::string& head) {
    if (r.status < 200 || r.status > 999 || r.status == 204 || r.status == 304) return false;
    static constexpr std::array<std::string_view, 6> kOwnFields{
        "Connection",      "Content-Length",          "Transfer-Encoding", "X-Content-Type-Options",
        "X-Frame-Options", "Content-Security-Policy",
    };
    constexpr std::size_t kLongest = 65000;  // Beast's own cap on a field is a little beyond
    const auto& items = r.headers.items();
    bool html = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view name = items[i].first;
        if (name.size() > kLongest || items[i].second.size() > kLongest) return false;
        for (const std::string_view own : kOwnFields)
            if (ascii_iequals(name, own)) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (ascii_iequals(name, items[j].first)) return false;
        if (ascii_iequals(name, "Content-Type"))
            html = ascii_iequals(without_blanks(items[i].second).substr(0, 9), "text/html");
    }
    const auto code = static_cast<unsigned>(r.status);
    const std::string_view reason =
        r.reason.empty() ? std::string_view(http::obsolete_reason(static_cast<http::status>(code))) : r.reason;
    head.clear();
    const char line[] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         static_cast<char>('0' + version / 10),
                         '.',
                         static_cast<char>('0' + version % 10),
                         ' ',
                         static_cast<char>('0' + code / 100),
                         static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10),
                         ' '};
    head.append(line, sizeof line);
    head.append(reason);
    head.append("\r\n");
    for (const auto& [name, value] : items) {
        head.append(name);
        head.append(": ");
        head.append(without_blanks(value));
        head.append("\r\n");
    }
    head.append("X-Content-Type-Options: nosniff\r\n");
    if (html) head.append("X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n");
    if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
    if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
    head.append("Content-Length: ");
    const fmt::format_int length(r.body.size());
    head.append(length.data(), length.size());
    head.append("\r\n\r\n");
    return true;
}

// The answer's head as Beast writes it, into `head` (one per connection, so its room is reused);
// the body goes out beside it without being copied.
void serialize_head(const http::response<http::string_body>& res, std::string& head) {
    head.clear();
    http::response_serializer<http::string_body> serializer(res);
    serializer.split(true);
    error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                head.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            serializer.consume(n);
        });
    }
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
asio::awaitable<error_code> write_answer(const HttpServerOptions& o, Stream& stream, Watchdog& watchdog,
                                         std::string& head, HttpResponse answer, unsigned version, bool keep_alive,
                                         Body body = Body::sent) {
    std::string payload;
    if (write_plain_head(answer, version, keep_alive, head)) {
        payload = std::move(answer.body);
    } else {
        auto res = to_beast_response(std::move(answer), version, keep_alive);
        serialize_head(res, head);
        payload = std::move(res.body());
    }
    const std::array<asio::const_buffer, 2> bytes{asio::buffer(head),
                                                  body == Body::sent ? asio::buffer(payload) : asio::const_buffer()};
    error_code ec;
    std::array<asio::const_buffer, 2> rest = bytes;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // A plain socket in non-blocking mode takes a small answer at once: written here, with no
        // wait and no hop through the executor; what it does not take is written below.
        std::size_t written = stream.socket().write_some(bytes, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            written = 0;
        }
        if (ec) co_return ec;
        for (auto& b : rest) {
            const std::size_t skip = std::min(written, b.size());
            b += skip;
            written -= skip;
        }
        if (asio::buffer_size(rest) == 0) co_return ec;
    }
    watchdog.expires_after(DeadlineStep::Write, o.write_timeout);
    for (const auto& b : rest) {
        if (b.size() == 0) continue;
        co_await asio::async_write(stream, b, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    co_return ec;
}

// After an answer sent while the client may still be sending its body: a close with unread bytes
// would reset the connection, and the client could lose the answer with it. So the sending side
// is shut (plain TCP) and what still comes is read and dropped for a short while.
inline constexpr std::chrono::milliseconds kLingerAfterRefusal{1000};
inline constexpr std::size_t kLingerBytes = 16u << 20;

template <class Stream>
asio::awaitable<void> linger(Stream& stream, Watchdog& watchdog) {
    error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    watchdog.expires_after(DeadlineStep::Linger, kLingerAfterRefusal);
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    while (!ec && dropped < kLingerBytes) {
        dropped +=
            co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
    watchdog.expires_never();
}

// The refusal of a request head beyond a cap, or none. `head_bytes` is what the parser took for a
// whole head; none when the head outgrew the parser's limit (its request line is known then only
// when the parser got that far).
std::optional<HttpResponse> refuse_head(const HttpServerOptions& o, const ServerRequest& req,
                                        const RequestReader& reader, std::optional<std::size_t> head_bytes) {
    // Built only for a refusal: every request passes through here.
    const auto too_long = [&] { return refusal(o, 414, "request line too long", req.target); };
    const auto too_large = [&] { return refusal(o, 431, "request header fields too large", req.target); };
    if (!head_bytes && req.target.empty()) return too_long();
    // Method, target and version, with the two spaces between them.
    const std::size_t line = req.method.size() + req.target.size() + 10;
    if (line > o.request_line_limit) return too_long();
    if (!head_bytes) return too_large();
    if (reader.field_count() > o.max_header_fields || *head_bytes > line + 2 + o.header_block_limit + 2)
        return too_large();
    return std::nullopt;
}

// The shortest time-out a connection's watchdog must see through.
std::chrono::steady_clock::duration deadline_horizon(const HttpServerOptions& o) {
    return std::chrono::steady_clock::duration(std::min({o.tls_handshake_timeout, o.header_timeout, o.body_timeout,
                                                         o.idle_timeout, o.write_timeout, kLingerAfterRefusal}));
}

// Beast's read loop (parse what is buffered, read more while the parser needs it), until the head
// or the whole request is in; no hop through the executor when the buffer already holds it.
// Gives the bytes the parser took.
enum class Until { head, end };

template <class Stream>
asio::awaitable<std::size_t> read_request(Stream& stream, beast::flat_buffer& buffer, RequestReader& reader,
                                          Until until, error_code& ec) {
    const auto reached = [&] { return until == Until::head ? reader.is_header_done() : reader.is_done(); };
    std::size_t taken = 0;
    ec = {};
    while (!reached()) {
        if (buffer.size() > 0) {
            const std::size_t used = reader.put(buffer.data(), ec);
            taken += used;
            buffer.consume(used);
            if (ec == http::error::need_more)
                ec = {};
            else if (ec || reached())
                break;
            else if (used > 0 && buffer.size() > 0)
                continue;
        }
        const std::size_t room = beast::read_size(buffer, 65536);
        const std::size_t n =
            co_await stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec == asio::error::eof) {
            if (!reader.got_some()) {
                ec = http::error::end_of_stream;
                break;
            }
            // What came before the end is the whole request (a body read to the end of the stream).
            ec = {};
            reader.put_eof(ec);
            break;
        }
        if (ec) break;
    }
    co_return taken;
}

template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnectionSlot> slot,
                                 Stream& stream, const tcp::endpoint& peer,
                                 const std::vector<std::string>& alpn_offered, Watchdog& watchdog) {
    const auto& o = impl->options;
    const std::string peer_address = address_text(peer.address());
    beast::flat_buffer buffer;
    std::string head;  // the heads of the answers on this connection
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Kept alive: the next request may take its time to start, not to arrive.
            watchdog.expires_after(DeadlineStep::Idle, o.idle_timeout);
            error_code ec;
            const std::size_t n =
                co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            buffer.commit(n);
        }
        ServerRequest sreq;
        RequestReader reader(sreq);
        reader.body_limit(o.body_limit);
        // Room for the longest allowed line and header block; refuse_head tells the two apart.
        reader.header_limit(static_cast<std::uint32_t>(o.request_line_limit + o.header_block_limit + 4));
        watchdog.expires_after(DeadlineStep::Head, o.header_timeout);
        error_code ec;
        const std::size_t head_bytes = co_await read_request(stream, buffer, reader, Until::head, ec);
        std::optional<HttpResponse> head_refusal;
        // The version the refusal is written in: a framing the parser refused is answered in the
        // server's own version, since what the request said of its own cannot be trusted.
        unsigned refusal_version = reader.version();
        if (ec == http::error::header_limit) {
            head_refusal = refuse_head(o, sreq, reader, std::nullopt);
        } else if (!ec) {
            head_refusal = refuse_head(o, sreq, reader, head_bytes);
        } else if (parser_refused(ec)) {
            head_refusal = refusal(o, 400, parser_refusal_text(ec), sreq.target);
            refusal_version = 11;
        }
        if (head_refusal) {
            watchdog.expires_never();
            if (!co_await write_answer(o, stream, watchdog, head, std::move(*head_refusal), refusal_version, false))
                co_await linger(stream, watchdog);
            co_return;
        }
        if (!ec && !reader.is_done()) {
            watchdog.expires_after(DeadlineStep::Body, o.body_timeout);
            co_await read_request(stream, buffer, reader, Until::end, ec);
        }
        watchdog.expires_never();
        std::optional<HttpResponse> body_refusal;
        if (ec == http::error::body_limit) {
            body_refusal = refusal(o, 413, fmt::format("request body larger than {} bytes", o.body_limit), sreq.target);
            refusal_version = reader.version();
        } else if (parser_refused(ec)) {
            body_refusal = refusal(o, 400, parser_refusal_text(ec), sreq.target);
            refusal_version = 11;
        }
        if (body_refusal) {
            if (!co_await write_answer(o, stream, watchdog, head, std::move(*body_refusal), refusal_version, false))
                co_await linger(stream, watchdog);
            co_return;
        }
        if (ec) co_return;
        const unsigned version = reader.version();
        const http::verb verb = reader.verb();
        const bool keep_alive = reader.keep_alive();
        const auto q = sreq.target.find('?');
        sreq.path = percent_decode(std::string_view(sreq.target).substr(0, q));
        if (q != std::string::npos) sreq.query = sreq.target.substr(q + 1);
        sreq.peer_address = peer_address;
        sreq.peer_port = peer.port();
        sreq.websocket_upgrade = reader.websocket_upgrade();
        sreq.alpn_offered = alpn_offered;
        if (const auto problem = unsafe_path(sreq.path)) {
            co_await write_answer(o, stream, watchdog, head, refusal(o, 400, *problem, sreq.target), version, false);
            co_return;
        }
        if (sreq.websocket_upgrade) {
            std::optional<HttpResponse> refused;
            if (impl->ws_handler && impl->ws_filter)
                refused = co_await impl->ws_filter(sreq);
            else
                refused = refusal(o, 404, "not found", sreq.target);
            if (!refused) {
                // The WebSocket keeps its own deadlines from here on.
                watchdog.stop();
                Request req = beast_request(sreq, verb, version);
                co_await serve_websocket(impl, slot, stream, std::move(req), std::move(sreq));
                co_return;
            }
            co_await write_answer(o, stream, watchdog, head, std::move(*refused), version, false);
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
        const Body body = verb == http::verb::head ? Body::left_out : Body::sent;
        auto wec = co_await write_answer(o, stream, watchdog, head, std::move(answer), version, keep_alive, body);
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
    if (impl.connection_threads) --impl.open_per_thread[slot->thread];
    if (auto it = impl.per_peer.find(slot->peer_address); it != impl.per_peer.end() && --it->second == 0)
        impl.per_peer.erase(it);
}

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> impl, std::shared_ptr<ConnectionSlot> slot,
                                       tcp::socket socket, tcp::endpoint peer) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto watchdog = std::make_shared<Watchdog>(socket.get_executor(), deadline_horizon(impl->options), slot);
    beast::tcp_stream tcp_stream(std::move(socket));
    slot->set_close(closer_for(tcp_stream));
    // Destroyed before the stream, however the frame ends (also when it is destroyed unfinished).
    struct Release {
        HttpServer::Impl& impl;
        const std::shared_ptr<ConnectionSlot>& slot;
        Watchdog& watchdog;
        ~Release() {
            watchdog.stop();
            slot->set_close(nullptr);
            release_slot(impl, slot);
        }
    } release{*impl, slot, *watchdog};
    if (impl->tls) {
        beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *impl->tls);
        slot->set_close(closer_for(tls_stream));
        struct ClearClose {
            const std::shared_ptr<ConnectionSlot>& slot;
            ~ClearClose() { slot->set_close(nullptr); }
        } clear_close{slot};
        std::vector<std::string> alpn_offered;
        SSL_set_ex_data(tls_stream.native_handle(), alpn_slot(), &alpn_offered);
        watchdog->start(DeadlineStep::TlsHandshake, impl->options.tls_handshake_timeout);
        error_code hec;
        co_await tls_stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, hec));
        SSL_set_ex_data(tls_stream.native_handle(), alpn_slot(), nullptr);
        if (!hec) co_await serve_http(impl, slot, tls_stream, peer, alpn_offered, *watchdog);
    } else {
        // Answers are first written without waiting (write_answer); reads stay asynchronous.
        tcp_stream.socket().non_blocking(true, ec);
        const std::vector<std::string> no_alpn;
        watchdog->start(DeadlineStep::Head, impl->options.header_timeout);
        co_await serve_http(impl, slot, tcp_stream, peer, no_alpn, *watchdog);
    }
}

// The addresses the local user's own browser connects from.
bool is_owner_address(std::string_view peer) {
    return peer == "127.0.0.1" || peer == "::1";
}

bool is_loopback_or_private(std::string_view peer) {
    error_code ec;
    auto addr = asio::ip::make_address(std::string(peer), ec);
    if (ec) return false;
    if (addr.is_v6()) {
        const auto v6 = addr.to_v6();
        if (v6.is_loopback()) return true;
        if (!v6.is_v4_mapped()) return (v6.to_bytes()[0] & 0xFE) == 0xFC;
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    }
    const auto b = addr.to_v4().to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

// Registers a fresh connection, or none when a cap is reached or the server is stopping.
std::shared_ptr<ConnectionSlot> admit(HttpServer::Impl& impl, tcp::socket& socket, const std::string& peer) {
    std::lock_guard lock(impl.slots_mutex);
    if (impl.stopping) return nullptr;
    if (impl.slots.size() >= connection_cap_for(impl.options, peer)) return nullptr;
    auto it = impl.per_peer.find(peer);
    const std::size_t from_peer = it == impl.per_peer.end() ? 0 : it->second;
    if (from_peer >= impl.options.max_connections_per_peer) return nullptr;
    impl.per_peer[peer] = from_peer + 1;
    auto slot = std::make_shared<ConnectionSlot>();
    slot->peer_address = peer;
    if (impl.connection_threads) {
        // The thread with the fewest of our connections open, the first of equals.
        std::size_t best = 0;
        for (std::size_t i = 1; i < impl.open_per_thread.size(); ++i)
            if (impl.open_per_thread[i] < impl.open_per_thread[best]) best = i;
        ++impl.open_per_thread[best];
        slot->thread = best;
        slot->executor = impl.connection_threads->context(best).get_executor();
    } else {
        slot->executor = socket.get_executor();
    }
    impl.slots.insert(slot);
    return slot;
}

// The accepted socket moved onto the context of its connection's thread (its descriptor leaves the
// listener's context for that one's); without connection threads it stays as it is.
std::optional<tcp::socket> onto_connection_thread(HttpServer::Impl& impl, const ConnectionSlot& slot,
                                                  tcp::socket socket, const tcp& protocol) {
    if (!impl.connection_threads) return socket;
    error_code ec;
    const auto native = socket.release(ec);
    if (ec) return std::nullopt;
    tcp::socket moved(impl.connection_threads->context(slot.thread));
    moved.assign(protocol, native, ec);
    if (ec) {
        ::close(native);
        return std::nullopt;
    }
    return moved;
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
    for (;;) {
        // On a strand of the listener's context, or on that context only until it is moved onto
        // its connection's thread.
        tcp::socket socket =
            impl->connection_threads ? tcp::socket(impl->context) : tcp::socket(asio::make_strand(impl->context));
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
        auto moved = onto_connection_thread(*impl, *slot, std::move(socket), peer.protocol());
        if (!moved) {
            release_slot(*impl, slot);
            continue;
        }
        auto ex = moved->get_executor();
        asio::co_spawn(ex, serve_connection(impl, std::move(slot), std::move(*moved), peer), asio::detached);
    }
}

}  // namespace

HttpResponse plain_refusal_answer(const ServerRefusal& refusal) {
    return HttpResponse(refusal.status, std::string(refusal.reason),
                        HttpHeaders{{"Content-Type", "text/plain; charset=utf-8"}}, std::string(refusal.text) + "\n");
}

std::size_t connection_cap_for(const HttpServerOptions& options, std::string_view peer) {
    std::size_t reserve = 0;
    if (!is_owner_address(peer)) reserve += options.loopback_reserve;
    if (!is_loopback_or_private(peer)) reserve += options.private_reserve;
    return options.max_connections > reserve ? options.max_connections - reserve : 0;
}

HttpServer::HttpServer(asio::io_context& context, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(context, std::move(options), nullptr)) {}

HttpServer::HttpServer(asio::io_context& context, HttpServerOptions options, ContextThreads& connections)
    : impl_(std::make_shared<Impl>(context, std::move(options), &connections)) {}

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

ScopedDeadlineRecord::ScopedDeadlineRecord() {
    deadline_record().begin();
}

ScopedDeadlineRecord::~ScopedDeadlineRecord() {
    deadline_record().end();
}

std::vector<DeadlineClose> ScopedDeadlineRecord::closes() const {
    return deadline_record().copy();
}

}  // namespace tolvek::net
