#include "testkit/h2_server.hpp"

#include "net/tls.hpp"
#include "testkit/pki.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace testkit {

namespace {

// No connection of a test waits longer on a silent client.
constexpr int kReadWaitSeconds = 30;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(fmt::format("H2Server: {} failed", what));
}

// The project's server context for the test certificate, answering ALPN with "h2" only: a client
// that does not offer it gets no protocol and is closed after the handshake.
std::shared_ptr<boost::asio::ssl::context> make_tls(const TestPki& pki) {
    auto ctx = tolvek::net::tls::server_context(pki.server_cert_pem, pki.server_key_pem);
    check(ctx.has_value(), "loading the test certificate");
    SSL_CTX_set_alpn_select_cb(
        (*ctx)->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
            static const unsigned char kH2[] = {2, 'h', '2'};
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
                return SSL_TLSEXT_ERR_NOACK;
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return *ctx;
}

struct Stream {
    H2Request request;
    std::string answer;
    std::size_t sent = 0;
};

}  // namespace

// One accepted connection: its nghttp2 session state, fed from the TLS reads.
struct H2Server::Connection {
    H2Server* server = nullptr;
    std::size_t number = 0;
    std::map<std::int32_t, Stream> streams;
    std::int32_t last_answered = 0;
    bool going_away = false;
};

namespace {

using Connection = H2Server::Connection;

ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->answer.size() - s->sent);
    std::copy_n(s->answer.data() + s->sent, n, buf);
    s->sent += n;
    if (s->sent == s->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace

H2Server::H2Server(Rule rule) : rule_(std::move(rule)) {
    const TestPki pki = make_test_pki({"localhost"}, true);
    ca_pem_ = pki.ca_cert_pem;
    tls_ = make_tls(pki);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(fd_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

H2Server::~H2Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
        // The client keeps its last connection open: end the read waiting on it. Under the lock,
        // so that the server thread cannot close the descriptor (and the number go to another
        // file) in between.
        std::lock_guard lock(mutex_);
        if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
}

std::string H2Server::url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::vector<H2Request> H2Server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t H2Server::count(std::string_view method, std::string_view path) const {
    return static_cast<std::size_t>(std::count_if(
        requests_.begin(), requests_.end(), [&](const H2Request& r) { return r.method == method && r.path == path; }));
}

std::size_t H2Server::arrived(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    return count(method, path);
}

bool H2Server::wait_arrived(std::string_view method, std::string_view path, std::size_t n,
                            std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return arrival_.wait_for(lock, wait, [&] { return count(method, path) >= n; });
}

std::size_t H2Server::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void H2Server::record(const H2Request& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    arrival_.notify_all();
}

void H2Server::run() {
    // OpenSSL writes to the socket with write(): a client that has closed its end would raise
    // SIGPIPE and end the test process; blocked on this thread, the write fails instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
            std::lock_guard lock(mutex_);
            current_ = c;
        }
        if (stop_) ::shutdown(c, SHUT_RDWR);
        timeval wait{kReadWaitSeconds, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        std::size_t number = 0;
        {
            std::lock_guard lock(mutex_);
            number = ++connections_;
        }
        serve(c, number);
        {
            std::lock_guard lock(mutex_);
            current_ = -1;
        }
        ::close(c);
    }
}

void H2Server::serve(int fd, std::size_t number) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->native_handle()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") return;

    Connection conn{this, number, {}, 0, false};
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            auto* c = static_cast<Connection*>(user);
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                Stream& s = c->streams[frame->hd.stream_id];
                s.request.connection = c->number;
                s.request.stream = frame->hd.stream_id;
            }
            return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
            auto* c = static_cast<Connection*>(user);
            auto it = c->streams.find(frame->hd.stream_id);
            if (it == c->streams.end()) return 0;
            const std::string_view n(reinterpret_cast<const char*>(name), namelen);
            const std::string v(reinterpret_cast<const char*>(value), valuelen);
            if (n == ":method") it->second.request.method = v;
            if (n == ":path") it->second.request.path = v;
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                      void* user) {
            auto* c = static_cast<Connection*>(user);
            auto it = c->streams.find(stream_id);
            if (it != c->streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, [](nghttp2_session* session,
                                                                       const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Connection*>(user);
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        auto it = c->streams.find(frame->hd.stream_id);
        if (it == c->streams.end()) return 0;
        Stream& s = it->second;
        c->server->record(s.request);
        if (c->going_away) return 0;
        const H2Act act = c->server->rule_(s.request);
        if (act == H2Act::Hold) return 0;
        if (act == H2Act::GoAway) {
            c->going_away = true;
            return nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, c->last_answered, NGHTTP2_NO_ERROR, nullptr, 0);
        }
        s.answer = "ok";
        const nghttp2_nv headers[] = {
            {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
             const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("200")), 7, 3, NGHTTP2_NV_FLAG_NONE},
            {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("content-type")),
             const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("text/plain")), 12, 10,
             NGHTTP2_NV_FLAG_NONE},
        };
        nghttp2_data_provider body{};
        body.source.ptr = &s;
        body.read_callback = read_answer;
        c->last_answered = std::max(c->last_answered, frame->hd.stream_id);
        return nghttp2_submit_response(session, frame->hd.stream_id, headers, 2, &body);
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
            static_cast<Connection*>(user)->streams.erase(stream_id);
            return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &conn);
    nghttp2_session_callbacks_del(callbacks);
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owned(session, nghttp2_session_del);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    const auto flush = [&] {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session, &data);
            if (n < 0) return false;
            if (n == 0) return true;
            if (SSL_write(ssl.get(), data, static_cast<int>(n)) != n) return false;
        }
    };
    while (!stop_ && flush() && !conn.going_away) {
        if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) return;
        std::uint8_t buf[16384];
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        if (nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0) return;
    }
    if (!conn.going_away) return;
    // A graceful end: the GOAWAY is out, then the TLS close and the end of the sending side; what
    // the client still sends is read and dropped until it closes too, so that no unread byte turns
    // the close into a reset that could overtake the GOAWAY.
    SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
}

}  // namespace testkit
