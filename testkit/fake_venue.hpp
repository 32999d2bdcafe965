// A scripted stand-in for a venue's REST and WebSocket services on 127.0.0.1 (optionally over TLS
// with a generated CA). Tests script answers per method and path, then read back every request and
// frame that arrived. All methods are thread-safe and may be called from the test's thread while
// the code under test runs elsewhere.
#pragma once

#include "net/http_types.hpp"
#include "net/ws_client.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

// How long the waits below give an event by default: only an event that never comes reaches it,
// however loaded the machine is.
inline constexpr std::chrono::milliseconds kEventWait = 30s;

struct RecordedRequest {
    std::string method;
    std::string path;    // decoded path without query
    std::string query;   // raw query text, without "?"
    std::string target;  // as sent
    tolvek::net::HttpHeaders headers;
    std::string body;
    std::uint64_t arrival_ms = 0;  // tolvek::now_ms() at arrival
    std::chrono::steady_clock::time_point arrived;
    // TLS only: the ALPN protocols the client offered on this connection, in its order.
    std::vector<std::string> alpn_offered;
};

struct Reply {
    int status = 200;
    tolvek::net::HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool withhold = false;  // never answer (the connection stays open until the client gives up)
    std::string reason;
    // Polled every millisecond after `delay`: the answer waits while it gives false.
    std::function<bool()> hold_until;
    // Called right before the answer goes out.
    std::function<void()> on_answer;

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200);
    static Reply no_answer();
};

using Responder = std::function<Reply(const RecordedRequest&)>;

// The raw (not decoded) value of the first `key=` pair of a query text; empty when there is none.
std::string query_param(std::string_view query, std::string_view key);

// Server-to-client WebSocket text frames (unmasked, uncompressed), encoded once, to be pushed in
// one go with FakeWsSession::send_raw.
std::string encode_ws_text_frames(const std::vector<std::string>& texts);

class FakeVenue;

// One accepted WebSocket connection.
class FakeWsSession {
public:
    const RecordedRequest& upgrade() const { return upgrade_; }
    // The ALPN protocols the client offered (TLS only).
    const std::vector<std::string>& alpn_offered() const { return upgrade_.alpn_offered; }
    // Every frame received, of every type, in order.
    std::vector<tolvek::net::WsFrame> frames() const;
    std::vector<std::string> texts() const;
    // Waits until at least n text frames arrived.
    bool wait_for_texts(std::size_t n, std::chrono::milliseconds timeout = kEventWait) const;
    // Waits until a frame matching the predicate arrived.
    bool wait_for(const std::function<bool(const tolvek::net::WsFrame&)>& pred,
                  std::chrono::milliseconds timeout = kEventWait) const;

    bool send_text(std::string text);
    bool send_binary(std::string bytes);
    bool send_gzip_text(const std::string& text);
    bool ping(std::string payload = {});
    bool pong(std::string payload = {});
    bool close(std::uint16_t code = 1000, std::string reason = {});
    // Writes bytes to the socket as they are (e.g. encode_ws_text_frames), in one write.
    bool send_raw(std::string bytes);
    // Drops the TCP connection without a Close frame.
    void drop();
    // The venue hangs: it reads nothing more (so no pong and no Close answer goes back) and sends
    // nothing more, while the TCP connection stays open (the kernel still acknowledges) until
    // drop() or the venue's end. Sends fail from then on.
    void stall();
    bool stalled() const;

    bool closed() const;
    bool wait_closed(std::chrono::milliseconds timeout = kEventWait) const;

private:
    friend class FakeVenue;
    bool send(tolvek::net::WsFrame frame);

    FakeVenue* venue_ = nullptr;
    RecordedRequest upgrade_;
    std::shared_ptr<tolvek::net::WsConnection> conn_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<tolvek::net::WsFrame> frames_;
    bool closed_ = false;
    bool stalled_ = false;
    bool reading_ended_ = false;  // the session's reader stopped after a stall
};

struct FakeVenueOptions {
    bool tls = false;
    // Certificate names when serving TLS (the URL host is "localhost").
    std::vector<std::string> cert_names = {"localhost"};
};

class FakeVenue {
public:
    explicit FakeVenue(FakeVenueOptions options = {});
    ~FakeVenue();
    FakeVenue(const FakeVenue&) = delete;
    FakeVenue& operator=(const FakeVenue&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://localhost:<port>" with TLS), no trailing slash.
    std::string http_url() const;
    // The same origin with ws:// or wss://.
    std::string ws_url() const;
    std::string url(std::string_view path) const { return http_url() + std::string(path); }
    // The CA that signed the server certificate (TLS only).
    const std::string& ca_pem() const { return ca_pem_; }

    // The same answer to every request of this method and path (exact path, query ignored).
    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, Responder responder);
    // One answer per request in turn; the last one repeats.
    void on_sequence(const std::string& method, const std::string& path, std::vector<Reply> replies);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kEventWait) const;
    void clear_requests();
    // TCP connections accepted so far.
    std::uint64_t connections() const;

    // Texts answered to every text frame received on a WebSocket path (for subscribe acks, pongs).
    void on_ws_text(const std::string& path, std::function<std::vector<std::string>(const std::string&)> reply);
    // Texts sent right after a connection on the path was accepted.
    void on_ws_connect(const std::string& path, std::function<std::vector<std::string>()> greet);
    // Upgrade requests on the path are refused with this answer (e.g. 403, 429) instead of accepted.
    void refuse_ws(const std::string& path, Reply reply);
    // The index-th connection accepted on the path (0 = first), waiting for it.
    std::shared_ptr<FakeWsSession> wait_ws(const std::string& path, std::size_t index = 0,
                                           std::chrono::milliseconds timeout = kEventWait) const;
    std::vector<std::shared_ptr<FakeWsSession>> ws_sessions(const std::string& path) const;

    struct Impl;

private:
    friend class FakeWsSession;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    std::string ca_pem_;
};

}  // namespace testkit
