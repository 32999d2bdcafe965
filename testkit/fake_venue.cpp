#include "testkit/fake_venue.hpp"

#include "base/clock.hpp"
#include "net/async.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"
#include "testkit/pki.hpp"

#include <stdexcept>

namespace testkit {

namespace net = tolvek::net;
namespace asio = boost::asio;
using tolvek::net::WsFrame;
using tolvek::net::WsFrameType;

Reply Reply::json(std::string body, int status) {
    Reply r;
    r.status = status;
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

Reply Reply::text(std::string body, int status) {
    Reply r;
    r.status = status;
    r.headers.add("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Reply Reply::no_answer() {
    Reply r;
    r.withhold = true;
    return r;
}

struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
    Responder responder;
};

struct FakeVenue::Impl {
    net::Runtime runtime{2};
    std::unique_ptr<net::HttpServer> server;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<RecordedRequest> log;
    std::map<std::string, std::vector<std::shared_ptr<FakeWsSession>>> sessions;
    std::map<std::string, std::function<std::vector<std::string>(const std::string&)>> ws_replies;
    std::map<std::string, std::function<std::vector<std::string>()>> ws_greetings;
    std::map<std::string, Reply> ws_refusals;
};

namespace {

RecordedRequest record_of(const net::ServerRequest& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.query = req.query;
    r.target = req.target;
    r.headers = req.headers;
    r.body = req.body;
    r.arrival_ms = tolvek::now_ms();
    r.arrived = std::chrono::steady_clock::now();
    r.alpn_offered = req.alpn_offered;
    return r;
}

}  // namespace

std::string encode_ws_text_frames(const std::vector<std::string>& texts) {
    std::size_t total = 0;
    for (const auto& t : texts) total += t.size() + 10;
    std::string out;
    out.reserve(total);
    for (const auto& t : texts) {
        out.push_back(static_cast<char>(0x81));  // FIN, text
        const std::uint64_t n = t.size();
        if (n < 126) {
            out.push_back(static_cast<char>(n));
        } else if (n <= 0xFFFF) {
            out.push_back(static_cast<char>(126));
            out.push_back(static_cast<char>(n >> 8));
            out.push_back(static_cast<char>(n & 0xFF));
        } else {
            out.push_back(static_cast<char>(127));
            for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
        }
        out += t;
    }
    return out;
}

FakeVenue::FakeVenue(FakeVenueOptions options) : impl_(std::make_unique<Impl>()), tls_(options.tls) {
    net::HttpServerOptions server_options;
    server_options.address = "127.0.0.1";
    if (options.tls) {
        const TestPki pki = options.cert_names == std::vector<std::string>{"localhost"}
                                ? default_pki()
                                : make_test_pki(options.cert_names);
        server_options.tls_cert_pem = pki.server_cert_pem;
        server_options.tls_key_pem = pki.server_key_pem;
        ca_pem_ = pki.ca_cert_pem;
    }
    impl_->server = std::make_unique<net::HttpServer>(impl_->runtime.context(), server_options);
    Impl* impl = impl_.get();

    impl_->server->set_handler([impl](net::ServerRequest req) -> asio::awaitable<net::HttpResponse> {
        RecordedRequest rec = record_of(req);
        Reply reply = Reply::text("no route for " + rec.method + " " + rec.path, 404);
        Responder responder;
        {
            std::lock_guard lock(impl->mutex);
            impl->log.push_back(rec);
            auto it = impl->routes.find({rec.method, rec.path});
            if (it != impl->routes.end()) {
                Route& route = it->second;
                if (route.responder) {
                    responder = route.responder;
                } else if (!route.replies.empty()) {
                    reply = route.replies[std::min(route.next, route.replies.size() - 1)];
                    if (route.next < route.replies.size()) ++route.next;
                }
            }
        }
        impl->cv.notify_all();
        if (responder) reply = responder(rec);
        if (reply.delay.count() > 0) co_await net::sleep_for(reply.delay);
        if (reply.withhold) {
            for (;;) co_await net::sleep_for(std::chrono::hours(1));
        }
        if (reply.hold_until)
            while (!reply.hold_until()) co_await net::sleep_for(std::chrono::milliseconds(1));
        if (reply.on_answer) reply.on_answer();
        co_return net::HttpResponse{reply.status, reply.reason, reply.headers, reply.body};
    });

    auto refusals = [impl](const net::ServerRequest& req) -> asio::awaitable<std::optional<net::HttpResponse>> {
        std::optional<net::HttpResponse> refusal;
        {
            // A refused upgrade is an ordinary request of the log; an accepted one becomes a session.
            std::lock_guard lock(impl->mutex);
            if (auto it = impl->ws_refusals.find(req.path); it != impl->ws_refusals.end()) {
                const Reply& r = it->second;
                refusal = net::HttpResponse{r.status, r.reason, r.headers, r.body};
                impl->log.push_back(record_of(req));
            }
        }
        if (refusal) impl->cv.notify_all();
        co_return refusal;
    };
    impl_->server->set_ws_handler(
        [this, impl](net::ServerRequest req, std::shared_ptr<net::WsConnection> conn) -> asio::awaitable<void> {
            auto session = std::make_shared<FakeWsSession>();
            session->venue_ = this;
            session->upgrade_ = record_of(req);
            session->conn_ = conn;
            std::function<std::vector<std::string>(const std::string&)> replier;
            std::function<std::vector<std::string>()> greeter;
            {
                std::lock_guard lock(impl->mutex);
                impl->sessions[req.path].push_back(session);
                if (auto it = impl->ws_replies.find(req.path); it != impl->ws_replies.end()) replier = it->second;
                if (auto it = impl->ws_greetings.find(req.path); it != impl->ws_greetings.end()) greeter = it->second;
            }
            impl->cv.notify_all();
            if (greeter)
                for (auto& text : greeter()) co_await conn->send_text(std::move(text));
            for (;;) {
                auto frame = co_await conn->next();
                if (!frame || !*frame) break;
                if (session->stalled()) break;
                const bool is_text = (*frame)->type == WsFrameType::Text;
                std::string text = is_text ? (*frame)->data : std::string{};
                {
                    std::lock_guard lock(session->mutex_);
                    session->frames_.push_back(std::move(**frame));
                }
                session->cv_.notify_all();
                if (is_text && replier)
                    for (auto& answer : replier(text)) co_await conn->send_text(std::move(answer));
            }
            {
                // A stalled session keeps its connection (and so the TCP connection) until drop().
                std::lock_guard lock(session->mutex_);
                if (session->stalled_)
                    session->reading_ended_ = true;
                else {
                    session->closed_ = true;
                    session->conn_.reset();
                }
            }
            session->cv_.notify_all();
        },
        std::move(refusals));

    auto port = impl_->server->start();
    if (!port) throw std::runtime_error("FakeVenue: " + port.error());
    port_ = *port;
}

FakeVenue::~FakeVenue() {
    impl_->server->stop();
    {
        // Sessions hold connections whose coroutines run on this runtime.
        std::lock_guard lock(impl_->mutex);
        for (auto& [path, list] : impl_->sessions)
            for (auto& s : list) s->drop();
    }
    impl_->runtime.stop();
    impl_->server.reset();
}

std::string FakeVenue::http_url() const {
    return tls_ ? "https://localhost:" + std::to_string(port_) : "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeVenue::ws_url() const {
    return tls_ ? "wss://localhost:" + std::to_string(port_) : "ws://127.0.0.1:" + std::to_string(port_);
}

void FakeVenue::on(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{{std::move(reply)}, 0, nullptr};
}

void FakeVenue::on(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{{}, 0, std::move(responder)};
}

void FakeVenue::on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{std::move(replies), 0, nullptr};
}

std::vector<RecordedRequest> FakeVenue::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> FakeVenue::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

bool FakeVenue::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

void FakeVenue::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

std::uint64_t FakeVenue::connections() const {
    return impl_->server->connections_accepted();
}

void FakeVenue::on_ws_text(const std::string& path, std::function<std::vector<std::string>(const std::string&)> reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_replies[path] = std::move(reply);
}

void FakeVenue::on_ws_connect(const std::string& path, std::function<std::vector<std::string>()> greet) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_greetings[path] = std::move(greet);
}

void FakeVenue::refuse_ws(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_refusals[path] = std::move(reply);
}

std::shared_ptr<FakeWsSession> FakeVenue::wait_ws(const std::string& path, std::size_t index,
                                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    const bool ok = impl_->cv.wait_for(lock, timeout, [&] {
        auto it = impl_->sessions.find(path);
        return it != impl_->sessions.end() && it->second.size() > index;
    });
    if (!ok) return nullptr;
    return impl_->sessions[path][index];
}

std::vector<std::shared_ptr<FakeWsSession>> FakeVenue::ws_sessions(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sessions.find(path);
    return it == impl_->sessions.end() ? std::vector<std::shared_ptr<FakeWsSession>>{} : it->second;
}

std::vector<WsFrame> FakeWsSession::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::string> FakeWsSession::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& f : frames_)
        if (f.type == WsFrameType::Text) out.push_back(f.data);
    return out;
}

bool FakeWsSession::wait_for_texts(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t count = 0;
        for (const auto& f : frames_)
            if (f.type == WsFrameType::Text) ++count;
        return count >= n;
    });
}

bool FakeWsSession::wait_for(const std::function<bool(const WsFrame&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& f : frames_)
            if (pred(f)) return true;
        return false;
    });
}

bool FakeWsSession::send(WsFrame frame) {
    std::shared_ptr<tolvek::net::WsConnection> conn;
    {
        std::lock_guard lock(mutex_);
        if (stalled_) return false;
        conn = conn_;
    }
    if (!conn) return false;
    auto result = tolvek::net::block_on(venue_->impl_->runtime.context(), conn->send(std::move(frame)));
    return result.has_value();
}

bool FakeWsSession::send_text(std::string text) {
    return send(WsFrame{WsFrameType::Text, std::move(text), 0});
}
bool FakeWsSession::send_binary(std::string bytes) {
    return send(WsFrame{WsFrameType::Binary, std::move(bytes), 0});
}
bool FakeWsSession::send_gzip_text(const std::string& text) {
    return send_binary(gzip(text));
}
bool FakeWsSession::ping(std::string payload) {
    return send(WsFrame{WsFrameType::Ping, std::move(payload), 0});
}
bool FakeWsSession::pong(std::string payload) {
    return send(WsFrame{WsFrameType::Pong, std::move(payload), 0});
}
bool FakeWsSession::close(std::uint16_t code, std::string reason) {
    return send(WsFrame{WsFrameType::Close, std::move(reason), code});
}

bool FakeWsSession::send_raw(std::string bytes) {
    std::shared_ptr<tolvek::net::WsConnection> conn;
    {
        std::lock_guard lock(mutex_);
        if (stalled_) return false;
        conn = conn_;
    }
    if (!conn) return false;
    auto result = tolvek::net::block_on(venue_->impl_->runtime.context(), conn->send_raw(std::move(bytes)));
    return result.has_value();
}

void FakeWsSession::stall() {
    std::shared_ptr<tolvek::net::WsConnection> conn;
    {
        std::lock_guard lock(mutex_);
        stalled_ = true;
        conn = conn_;
    }
    if (!conn) return;
    conn->stall();
    // The stall is in force once the session's reader has stopped.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kEventWait, [&] { return reading_ended_ || closed_; });
}

bool FakeWsSession::stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

void FakeWsSession::drop() {
    std::shared_ptr<tolvek::net::WsConnection> conn;
    {
        std::lock_guard lock(mutex_);
        conn = conn_;
        if (stalled_) {
            // Nothing reads a stalled connection any more: the session ends here.
            closed_ = true;
            conn_.reset();
        }
    }
    if (conn) conn->drop();
    cv_.notify_all();
}

bool FakeWsSession::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool FakeWsSession::wait_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string query_param(std::string_view query, std::string_view key) {
    for (std::size_t at = 0; at <= query.size();) {
        std::size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(at, end - at);
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        at = end + 1;
    }
    return {};
}

}  // namespace testkit
