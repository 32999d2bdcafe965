#include "net/http_client.hpp"

#include "base/log.hpp"
#include "base/test_record.hpp"
#include "net/handoff.hpp"
#include "net/http_attempt_log.hpp"
#include "net/reason_phrases.hpp"
#include "net/socket_options.hpp"
#include "net/url.hpp"

#include <curl/curl.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvek::net {

namespace asio = boost::asio;

struct HttpClient::Shared {
    HttpClientOptions options;
    CURLSH* cookies = nullptr;

    explicit Shared(HttpClientOptions o) : options(std::move(o)) {
        if (options.cookie_store) {
            cookies = curl_share_init();
            curl_share_setopt(cookies, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
    }
    ~Shared() {
        if (cookies) curl_share_cleanup(cookies);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

namespace {

struct DefaultTimeouts {
    std::mutex mutex;
    HttpDefaultTimeouts values;
};

DefaultTimeouts& default_timeouts() {
    static DefaultTimeouts d;
    return d;
}

const std::string kCancelled = "HTTP request cancelled";

std::atomic<std::size_t> g_in_flight{0};
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_sent_together{0};

}  // namespace

HttpDefaultTimeouts http_default_timeouts() {
    auto& d = default_timeouts();
    std::lock_guard lock(d.mutex);
    return d.values;
}

ScopedHttpDefaultTimeouts::ScopedHttpDefaultTimeouts(HttpDefaultTimeouts values) {
    auto& d = default_timeouts();
    std::lock_guard lock(d.mutex);
    previous_ = d.values;
    d.values = values;
}

ScopedHttpDefaultTimeouts::~ScopedHttpDefaultTimeouts() {
    auto& d = default_timeouts();
    std::lock_guard lock(d.mutex);
    d.values = previous_;
}

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Shared by a transfer and whoever may cancel it; the flag covers a cancel that comes before the
// transfer thread has taken the transfer in.
struct TransferTicket {
    std::atomic<bool> cancelled{false};
};

class TransferEngine;
struct CallerWatch;

// The event loop of an io_context whose coroutines await transfers. An answer on a connection that
// carries one transfer at a time (HTTP/1.x) is waited for on the reactor of the loop whose
// coroutine awaits it: the kernel then wakes that loop's thread itself, which reads the answer
// with curl and resumes the coroutine, instead of the transfer thread reading it and waking the
// loop after. The loop lives as long as its context; once the context shuts down, its sockets go
// back to the transfer thread.
struct CallerLoop {
    explicit CallerLoop(asio::io_context& c) : context(c) {}
    asio::io_context& context;
    // Guards `open`, `watches` and the asio socket of every watch of this loop.
    std::mutex mutex;
    bool open = true;
    std::vector<CallerWatch*> watches;
};

// One of curl's connection sockets registered with a caller loop's reactor. The asio socket only
// borrows the descriptor: it is released (never closed) before curl closes the socket, before the
// socket moves to another loop or to the transfer thread, and when the loop's context shuts down.
struct CallerWatch : std::enable_shared_from_this<CallerWatch> {
    std::shared_ptr<CallerLoop> loop;
    std::weak_ptr<TransferEngine> engine;
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::optional<asio::generic::stream_protocol::socket> socket;  // under loop->mutex
    // Under the engine's drive lock: every wait started bumps the round, so that the completion of
    // a wait that was stopped or replaced is told apart and dropped.
    std::uint64_t round = 0;
    bool waiting = false;
    char peek = 0;

    CallerWatch() = default;
    CallerWatch(const CallerWatch&) = delete;
    CallerWatch& operator=(const CallerWatch&) = delete;
    ~CallerWatch() {
        if (!loop) return;
        std::lock_guard lock(loop->mutex);
        std::erase(loop->watches, this);
        release_socket();
    }

    // Under loop->mutex: the reactor forgets the descriptor and fails a pending wait with
    // operation_aborted; the descriptor itself stays open for curl.
    void release_socket() {
        if (!socket) return;
        boost::system::error_code ec;
        socket->release(ec);
        socket.reset();
    }
};

std::atomic<std::size_t> g_caller_reads{0};
std::atomic<std::size_t> g_caller_waits{0};

// Under the engine's drive lock: a pending wait is dropped (its completion, should it still come,
// is stale) and the loop's reactor lets go of the descriptor at once, while the socket is still
// open: a later release, after curl closed it, could hit another socket that took the number.
void end_watch(CallerWatch& w) {
    if (w.waiting) {
        w.waiting = false;
        ++w.round;
        g_caller_waits.fetch_sub(1);
    }
    std::lock_guard lock(w.loop->mutex);
    w.release_socket();
}

// The connection sockets that curl holds open: their local address once asked for, whether they
// carry one transfer at a time, what curl waits for on them and where that wait runs; and the
// ones corked in the drive in progress. Used under the transfer engine's drive lock only.
//
// When a batch of requests goes out together (both legs of a hedge order), each one's socket is
// corked (TCP_CORK) right before curl writes the request to it, and all of them are uncorked back
// to back once curl has written the last: the requests leave together instead of each one after
// the time curl takes to prepare the next.
struct SocketBook {
    struct Entry {
        // "address|port" once it was asked for; empty before.
        std::string local_end;
        // An answer in HTTP/1.x came over it: it never carries two transfers at once, so the one
        // transfer on it decides where its wait runs.
        bool one_at_a_time = false;
        // What curl waits for on it (CURL_POLL_IN, _OUT, _INOUT), or 0.
        int wanted = 0;
        // Its registration with a caller loop, if it has one.
        std::shared_ptr<CallerWatch> caller;
    };

    std::unordered_map<curl_socket_t, Entry> entries;
    std::vector<curl_socket_t>* corking = nullptr;

    Entry* entry(curl_socket_t fd) {
        auto it = entries.find(fd);
        return it == entries.end() ? nullptr : &it->second;
    }

    // The open socket whose local end is the one given, or CURL_SOCKET_BAD. A socket learns its
    // local end here, once.
    curl_socket_t find(std::string_view address, int port) {
        const std::string wanted_end = fmt::format("{}|{}", address, port);
        for (auto& [fd, e] : entries) {
            if (e.local_end.empty()) e.local_end = local_end_of(fd);
            if (e.local_end == wanted_end) return fd;
        }
        return CURL_SOCKET_BAD;
    }

    void closed(curl_socket_t fd) {
        auto it = entries.find(fd);
        if (it != entries.end()) {
            // The caller loop's reactor lets go of the descriptor before curl closes it.
            if (auto& w = it->second.caller) end_watch(*w);
            entries.erase(it);
        }
        if (corking) std::erase(*corking, fd);
    }

private:
    // Empty while the socket has no local end yet (not connected): it is asked again next time.
    static std::string local_end_of(curl_socket_t fd) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
        char text[INET6_ADDRSTRLEN] = {0};
        if (addr.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
            if (in->sin_port == 0) return {};
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            return fmt::format("{}|{}", text, ntohs(in->sin_port));
        }
        if (addr.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
            if (in6->sin6_port == 0) return {};
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            return fmt::format("{}|{}", text, ntohs(in6->sin6_port));
        }
        return {};
    }
};

struct Transfer {
    std::shared_ptr<HttpClient::Shared> client;
    HttpRequest request;
    std::move_only_function<void(HttpResult)> done;
    std::shared_ptr<TransferTicket> ticket;
    SocketBook* sockets = nullptr;
    // The loop of the coroutine that awaits the result, if it runs on an io_context: the answer is
    // waited for there when the connection allows it.
    std::shared_ptr<CallerLoop> loop;
    // Part of a batch whose requests leave together.
    bool cork = false;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    HttpResponse response;
    std::size_t max_body = kHttpDefaultMaxResponseBytes;
    bool body_too_large = false;
    int keepalive_probes = kTcpKeepAliveProbes;
    // Attempts to send the request, and whether any answer byte came back: curl sends a request
    // again on a fresh connection when a reused one closed without answering (over HTTP/2 the
    // transfer thread does it, see TransferEngine::finish).
    unsigned attempts = 0;
    bool answered = false;
    bool resend_refused = false;
    // Where the request's time-out ends, set when it is first handed to curl: a request sent again
    // gets what is left of it.
    std::chrono::steady_clock::time_point deadline;
    char error[CURL_ERROR_SIZE] = {0};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    if (bytes > t->max_body - t->response.body.size()) {
        // A short count makes curl end the transfer with a write error.
        t->body_too_large = true;
        return 0;
    }
    t->response.body.append(data, bytes);
    return bytes;
}

// Line breaks would end the header line and start lines of the sender's choosing; a NUL would cut
// the line short where curl reads it as a C string.
bool breaks_header_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->answered = true;
    std::string_view line = trim(std::string_view(data, size * n));
    if (line.starts_with("HTTP/")) {
        // A new status line (after a redirect or a 100 Continue) starts a new header block.
        t->response.headers = HttpHeaders{};
        t->response.reason.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto rest = line.substr(sp + 1);
            int status = 0;
            std::size_t i = 0;
            while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9')
                status = status * 10 + (rest[i++] - '0');
            t->response.status = status;
            if (i < rest.size()) t->response.reason = std::string(trim(rest.substr(i)));
        }
    } else if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t->response.headers.add(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
}

// curl sets keep-alive idle and interval itself; the probe count needs the socket (Debian's curl
// has no CURLOPT_TCP_KEEPCNT).
int on_socket_open(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    const auto* t = static_cast<const Transfer*>(user);
    const int probes = t->keepalive_probes;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) return CURL_SOCKOPT_ERROR;
    t->sockets->entries.emplace(fd, SocketBook::Entry{});
    return CURL_SOCKOPT_OK;
}

// curl closes a socket: it leaves the book first.
int on_socket_close(void* user, curl_socket_t fd) {
    static_cast<SocketBook*>(user)->closed(fd);
    return ::close(fd);
}

// Called right before each attempt to send the request. A POST changes something at the peer (an
// order, a transfer): when a reused connection closed after the request went out and before any
// answer came, the peer may have acted on it, so it is not sent a second time; the transfer fails
// instead and the caller decides. Other methods are sent again as curl does.
int on_before_send(void* user, char*, char* local_address, int, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cork && t->sockets->corking) {
        const curl_socket_t fd = t->sockets->find(local_address, local_port);
        const int on = 1;
        if (fd != CURL_SOCKET_BAD && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) {
            t->sockets->corking->push_back(fd);
            g_sent_together.fetch_add(1);
        }
    }
    ++t->attempts;
    if (t->attempts > 1 && !t->answered && t->request.method == HttpMethod::Post) {
        t->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

std::atomic<std::size_t> g_handles_created{0};
std::atomic<std::size_t> g_handles_idle{0};

// Easy handles of ended transfers, kept for the next ones: a new handle costs its allocation and
// the set-up of its caches on every request. A handle is emptied before it waits (the cookie share
// left, every option back to its default), so the next request sets all it needs anew and carries
// nothing of the previous one. Connections stay in the multi handle, not here. Used under the
// transfer engine's drive lock only.
class HandlePool {
public:
    static constexpr std::size_t kMaxIdle = 16;

    HandlePool() = default;
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;
    ~HandlePool() {
        for (CURL* e : idle_) curl_easy_cleanup(e);
        g_handles_idle.fetch_sub(idle_.size());
    }

    CURL* acquire() {
        if (idle_.empty()) {
            CURL* e = curl_easy_init();
            if (e) g_handles_created.fetch_add(1);
            return e;
        }
        CURL* e = idle_.back();
        idle_.pop_back();
        g_handles_idle.fetch_sub(1);
        return e;
    }

    // Takes back a handle that is in no multi handle.
    void release(CURL* e) {
        // The reset keeps the share: leaving it first also drops the cookie jar it points to.
        curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
        // The reset of Debian's curl (7.88) forgets the list of cookie files without freeing it,
        // one list entry lost per request with a cookie jar; clearing the list here frees it.
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
        curl_easy_reset(e);
        if (idle_.size() >= kMaxIdle) {
            curl_easy_cleanup(e);
            return;
        }
        idle_.push_back(e);
        g_handles_idle.fetch_add(1);
    }

private:
    std::vector<CURL*> idle_;
};

// The text of a request that got no answer to take: kHttpSendErrorPrefix, the redacted address,
// then what happened.
std::string send_error(std::string_view url, std::string_view detail) {
    return fmt::format("{}{}): {}", kHttpSendErrorPrefix, redact_url(url), detail);
}

// An error text when the request cannot be made at all.
std::optional<std::string> refusal(const Transfer& t) {
    const auto& o = t.client->options;
    const auto& r = t.request;
    if (breaks_header_line(o.user_agent)) return send_error(r.url, "the User-Agent holds CR, LF or NUL");
    for (const auto& [name, value] : r.headers)
        if (breaks_header_line(name) || breaks_header_line(value))
            return send_error(r.url, "a header name or value holds CR, LF or NUL");
    return std::nullopt;
}

TestRecord<HttpAttemptRecord>& attempt_log() {
    static TestRecord<HttpAttemptRecord> log;
    return log;
}

// Notes an attempt that is about to be handed to curl, while a ScopedHttpAttemptLog is alive.
void note_attempt(const Transfer& t, std::chrono::steady_clock::time_point started, std::chrono::milliseconds timeout) {
    auto& log = attempt_log();
    if (log.active()) log.note({redact_url(t.request.url), t.attempts + 1, started, timeout});
}

// Sets every option of the request on its (fresh or emptied) easy handle.
void configure(Transfer& t) {
    CURL* e = t.easy;
    const auto& o = t.client->options;
    const auto& r = t.request;
    t.max_body = o.max_response_bytes;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    const TcpKeepAlive keepalive = tcp_keepalive();
    t.keepalive_probes = keepalive.probes;
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(keepalive.idle.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(keepalive.interval.count()));
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.sockets);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_before_send);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    // Nothing but http and https, for the address and for every redirect target: curl would also
    // read file:// addresses and hand the file back as the body.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (r.follow_redirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    } else {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    // The request's own time-out first, then the client's, then the default: every transfer ends.
    const HttpDefaultTimeouts defaults = http_default_timeouts();
    const auto timeout = r.timeout ? *r.timeout : o.timeout ? *o.timeout : defaults.request;
    const auto connect_timeout = o.connect_timeout ? *o.connect_timeout : defaults.connect;
    const auto whole = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), timeout);
    const auto now = std::chrono::steady_clock::now();
    t.deadline = now + whole;
    note_attempt(t, now, whole);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connect_timeout.count())));
    if (o.ipv4_only) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (!o.local_address.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, o.local_address.c_str());
    if (t.client->cookies) {
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(e, CURLOPT_SHARE, t.client->cookies);
    }
    if (!o.extra_ca_pem.empty()) {
        // The blob takes the place of the CA bundle file while the system CA folder stays in use;
        // curl compares the blob before reusing a connection, so clients that trust less never
        // ride on a connection verified with it.
        curl_blob blob{const_cast<char*>(o.extra_ca_pem.data()), o.extra_ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    switch (r.method) {
        case HttpMethod::Get:
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Post:
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            break;
        case HttpMethod::Put:
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case HttpMethod::Delete:
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }
    if (r.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    } else if (r.method == HttpMethod::Post) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }

    bool has_content_type = false;
    for (const auto& [name, value] : r.headers) {
        if (iequals(name, "Content-Type")) has_content_type = true;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // curl would otherwise label every POST body as a form and wait for "100 Continue" on big ones.
    if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

// Runs every transfer of the process on one curl multi handle, driven through curl's socket
// interface. The thread that sends a request drives curl itself: it takes the drive lock, hands
// the request to curl and lets curl write it at once, so a request leaves without waiting for
// another thread to wake. The transfer thread waits on the sockets curl names (epoll, without the
// lock), reads the answers and runs curl's timers. Every call into curl holds the drive lock, so
// curl, its handles and the cookie shares are used by one thread at a time.
//
// On a connection that carries one transfer at a time, the answer to a coroutine's request is
// waited for on the coroutine's own loop instead (see CallerLoop): its thread reads the answer
// with curl when the kernel wakes it, and completes the transfer there.
//
// `done` callbacks never run under the drive lock (one may start the next request), and on the
// transfer thread, but for the transfers whose answer their own caller loop read: a transfer that
// ends while another thread drives curl (refused at once, say) is handed to the transfer thread to
// complete. Only a request that comes after shutdown fails on the sending thread.
class TransferEngine : public std::enable_shared_from_this<TransferEngine> {
public:
    TransferEngine() {
        global_init();
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { run(); });
    }
    ~TransferEngine() {
        stop();
        curl_multi_cleanup(multi_);
        ::close(wake_);
        ::close(epoll_);
    }

    void submit(std::unique_ptr<Transfer> t) {
        std::vector<std::unique_ptr<Transfer>> one;
        one.push_back(std::move(t));
        submit(std::move(one));
    }

    // Hands several transfers to curl at once and lets it write them in one pass, back to back, on
    // the calling thread.
    void submit(std::vector<std::unique_ptr<Transfer>> batch) {
        Completions ended;
        bool wake = false;
        {
            std::lock_guard drive(drive_);
            if (!stopping_) {
                const bool together = batch.size() > 1;
                for (auto& t : batch) {
                    t->cork = together;
                    take_in(std::move(t), ended);
                }
                batch.clear();
                std::vector<curl_socket_t> corked;
                if (together) sockets_.corking = &corked;
                int running = 0;  // curl's count of its transfers, not needed here
                curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
                sockets_.corking = nullptr;
                const int off = 0;
                for (const curl_socket_t fd : corked) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
                read_ended(ended);
                apply_socket_changes();
                // The transfer thread sleeps on what it knew; a sooner timer of curl's, or
                // transfers to complete, need it now.
                wake = !ended.empty() || (timer_ && *timer_ < sleeping_until_);
                if (!ended.empty()) {
                    std::lock_guard lock(mutex_);
                    for (auto& e : ended) deferred_.push_back(std::move(e));
                }
            }
        }
        if (wake) wake_up();
        for (auto& t : batch) t->done(std::unexpected(std::string("HTTP client shut down")));
    }

    // Aborts the ticket's transfer on the transfer thread; nothing when it already ended.
    void cancel(const std::shared_ptr<TransferTicket>& ticket) {
        if (ticket->cancelled.exchange(true)) return;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            cancels_.push_back(ticket);
        }
        wake_up();
    }

    // The open sockets with TCP_CORK set now.
    std::size_t corked_now() {
        std::lock_guard drive(drive_);
        std::size_t n = 0;
        for (const auto& [fd, entry] : sockets_.entries) {
            int value = 0;
            socklen_t len = sizeof value;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, &len) == 0 && value != 0) ++n;
        }
        return n;
    }

    // On a caller loop's thread: the socket of the watch is readable (or failed). Drops the
    // completion of a wait that was stopped or replaced since (`round`).
    void caller_readable(const std::shared_ptr<CallerWatch>& w, std::uint64_t round, boost::system::error_code ec) {
        Completions mine;
        bool wake = false;
        {
            std::lock_guard drive(drive_);
            if (stopping_ || w->round != round || !w->waiting) return;
            w->waiting = false;
            g_caller_waits.fetch_sub(1);
            const SocketBook::Entry* entry = sockets_.entry(w->fd);
            if (!entry || entry->caller != w || !(entry->wanted & CURL_POLL_IN)) return;
            int mask = CURL_CSELECT_IN;
            if (ec && ec != asio::error::eof) mask |= CURL_CSELECT_ERR;
            int running = 0;  // curl's count of its transfers, not needed here
            g_caller_reads.fetch_add(1);
            curl_multi_socket_action(multi_, w->fd, mask, &running);
            Completions ended;
            read_ended(ended);
            apply_socket_changes();
            // curl names a socket again only when what it waits for changes: an answer that has
            // not all come yet is waited for again here.
            entry = sockets_.entry(w->fd);
            if (entry && entry->caller == w && entry->wanted == CURL_POLL_IN && !w->waiting) wait_readable(w);
            Completions others;
            for (auto& e : ended) (e.first->loop == w->loop ? mine : others).push_back(std::move(e));
            if (!others.empty()) {
                std::lock_guard lock(mutex_);
                for (auto& e : others) deferred_.push_back(std::move(e));
            }
            wake = !others.empty() || (timer_ && *timer_ < sleeping_until_);
        }
        if (wake) wake_up();
        complete(mine);
    }

    // The watch's loop has shut down and let go of its socket: a wait still wanted on it moves to
    // the transfer thread.
    void caller_loop_ended(const std::shared_ptr<CallerWatch>& w) {
        std::lock_guard drive(drive_);
        SocketBook::Entry* entry = sockets_.entry(w->fd);
        if (!entry || entry->caller != w) return;
        stop_waiting(*w);
        entry->caller.reset();
        if (entry->wanted != 0 && !stopping_) engine_watch(w->fd, entry->wanted);
    }

    void stop() {
        {
            std::lock_guard drive(drive_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_up();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

private:
    // Ended transfers with their results, completed after the drive lock is released.
    using Completions = std::vector<std::pair<std::unique_ptr<Transfer>, HttpResult>>;

    void wake_up() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    // Under the drive lock: the transfer goes to curl, or ends at once.
    void take_in(std::unique_ptr<Transfer> t, Completions& ended) {
        if (t->ticket && t->ticket->cancelled.load()) {
            ended.emplace_back(std::move(t), std::unexpected(kCancelled));
            return;
        }
        if (auto err = refusal(*t)) {
            ended.emplace_back(std::move(t), std::unexpected(std::move(*err)));
            return;
        }
        t->easy = handles_.acquire();
        if (!t->easy) {
            ended.emplace_back(std::move(t), std::unexpected(std::string("curl_easy_init failed")));
            return;
        }
        t->sockets = &sockets_;
        configure(*t);
        CURL* easy = t->easy;
        active_.emplace(easy, std::move(t));
        curl_multi_add_handle(multi_, easy);
    }

    static void complete(Completions& ended) {
        for (auto& [t, result] : ended) t->done(std::move(result));
        ended.clear();
    }

    void run() {
        std::array<epoll_event, 64> events{};
        int wait_ms = 1000;
        for (;;) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
            Completions ended;
            std::vector<std::shared_ptr<TransferTicket>> cancels;
            bool stopping = false;
            {
                std::lock_guard drive(drive_);
                {
                    std::lock_guard lock(mutex_);
                    for (auto& e : deferred_) ended.push_back(std::move(e));
                    deferred_.clear();
                    cancels.swap(cancels_);
                    if (stopping_) closed_ = true;
                }
                stopping = stopping_;
                if (stopping) {
                    for (auto& [easy, t] : active_) {
                        curl_multi_remove_handle(multi_, easy);
                        give_back(*t);
                        ended.emplace_back(std::move(t), std::unexpected(std::string("HTTP client shut down")));
                    }
                    active_.clear();
                    apply_socket_changes();
                } else {
                    for (const auto& ticket : cancels) abort(ticket, ended);
                    int running = 0;  // curl's count of its transfers, not needed here
                    for (int i = 0; i < n; ++i) {
                        const int fd = events[i].data.fd;
                        if (fd == wake_) {
                            std::uint64_t count = 0;
                            [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                            continue;
                        }
                        int mask = 0;
                        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
                        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
                        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
                        curl_multi_socket_action(multi_, fd, mask, &running);
                    }
                    if (timer_ && *timer_ <= std::chrono::steady_clock::now())
                        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
                    read_ended(ended);
                    apply_socket_changes();
                    // Sleeps until curl's next timer, and at most a second.
                    const auto now = std::chrono::steady_clock::now();
                    sleeping_until_ = now + std::chrono::seconds(1);
                    if (timer_ && *timer_ < sleeping_until_) sleeping_until_ = std::max(now, *timer_);
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(sleeping_until_ - now);
                    wait_ms = static_cast<int>(left.count());
                }
            }
            complete(ended);
            if (stopping) break;
        }
        // Transfers handed over to complete after the last pass: none can come once closed_ is set
        // (the drive lock guards stopping_), but a cancel may have been queued.
        Completions rest;
        {
            std::lock_guard lock(mutex_);
            for (auto& e : deferred_) rest.push_back(std::move(e));
            deferred_.clear();
            cancels_.clear();
        }
        complete(rest);
    }

    // curl names a socket to wait on, with what to wait for, or one to forget. A socket to wait on
    // goes into the epoll set, or to a caller loop, when the drive in progress is over
    // (apply_socket_changes): no other thread acts on it before the drive lock is released, and a
    // sending thread writes every request of its batch before it spends a system call on a wait.
    // A socket to forget leaves the epoll set at once: curl closes it right after, and its number
    // may then be taken by a socket of another part of the process, which no later change must
    // touch. A caller loop keeps its registration of a forgotten socket (the connection waits in
    // curl's pool for the loop's next request) and only stops waiting on it.
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<TransferEngine*>(user);
        SocketBook::Entry* entry = self->sockets_.entry(fd);
        if (what != CURL_POLL_REMOVE) {
            if (entry) entry->wanted = what;
            self->socket_changes_.push_back({fd, what, easy});
            return 0;
        }
        std::erase_if(self->socket_changes_, [&](const SocketChange& change) { return change.fd == fd; });
        self->engine_unwatch(fd);
        if (entry) {
            entry->wanted = 0;
            if (entry->caller) self->stop_waiting(*entry->caller);
        }
        return 0;
    }

    struct SocketChange {
        curl_socket_t fd;
        int what;
        CURL* easy;
    };

    // The loop that waits for the answer on this socket: the awaiting coroutine's, when the
    // socket carries one transfer at a time and curl only waits to read. None: the transfer thread.
    std::shared_ptr<CallerLoop> caller_loop_for(const SocketBook::Entry& entry, CURL* easy) const {
        if (!entry.one_at_a_time || entry.wanted != CURL_POLL_IN) return nullptr;
        auto it = active_.find(easy);
        return it == active_.end() ? nullptr : it->second->loop;
    }

    // Under the drive lock, at the end of every drive.
    void apply_socket_changes() {
        for (const auto& change : socket_changes_) {
            SocketBook::Entry* entry = sockets_.entry(change.fd);
            if (!entry) {
                engine_watch(change.fd, change.what);
                continue;
            }
            if (entry->wanted == 0) continue;  // forgotten since
            auto loop = caller_loop_for(*entry, change.easy);
            if (entry->caller && entry->caller->loop != loop) {
                // Another loop's, or the transfer thread's, from now on.
                end_watch(*entry->caller);
                entry->caller.reset();
            }
            if (loop && !entry->caller) entry->caller = attach(loop, change.fd);
            if (entry->caller && (entry->caller->waiting || wait_readable(entry->caller))) {
                engine_unwatch(change.fd);
                continue;
            }
            if (entry->caller) {
                end_watch(*entry->caller);
                entry->caller.reset();
            }
            engine_watch(change.fd, entry->wanted);
        }
        socket_changes_.clear();
    }

    // Puts the socket in the transfer thread's epoll set with what curl waits for.
    void engine_watch(curl_socket_t fd, int what) {
        epoll_event ev{};
        if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
        if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
        ev.data.fd = fd;
        // Should the set and watched_ ever disagree (a socket closed without a word from curl),
        // the other call is made.
        const bool known = watched_.contains(fd);
        if (::epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 &&
            (errno == ENOENT || errno == EEXIST))
            ::epoll_ctl(epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
        watched_.insert(fd);
    }

    void engine_unwatch(curl_socket_t fd) {
        if (watched_.erase(fd) != 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }

    // Registers the socket with the loop's reactor; none when the loop's context is shutting down
    // or the reactor refuses the descriptor.
    std::shared_ptr<CallerWatch> attach(const std::shared_ptr<CallerLoop>& loop, curl_socket_t fd) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return nullptr;
        auto w = std::make_shared<CallerWatch>();
        w->engine = weak_from_this();
        w->fd = fd;
        std::lock_guard lock(loop->mutex);
        if (!loop->open) return nullptr;
        boost::system::error_code ec;
        w->socket.emplace(loop->context);
        w->socket->assign(asio::generic::stream_protocol(addr.ss_family, IPPROTO_TCP), fd, ec);
        if (ec) {
            w->socket.reset();  // nothing was assigned: nothing to release
            return nullptr;
        }
        w->loop = loop;
        loop->watches.push_back(w.get());
        return w;
    }

    // Starts a wait for the socket to be readable on the watch's loop. The first look is made at
    // once (asio's speculative read, with MSG_PEEK so that the bytes stay for curl): an answer
    // that came before the wait started is not missed, whichever thread of the loop took the
    // readiness event. False when the loop's context has shut down.
    bool wait_readable(const std::shared_ptr<CallerWatch>& w) {
        std::lock_guard lock(w->loop->mutex);
        if (!w->socket) return false;
        const std::uint64_t round = ++w->round;
        w->waiting = true;
        g_caller_waits.fetch_add(1);
        w->socket->async_receive(asio::buffer(&w->peek, 1), asio::socket_base::message_peek,
                                 [w, round](const boost::system::error_code& ec, std::size_t) {
                                     if (ec == asio::error::operation_aborted) return;
                                     if (auto e = w->engine.lock()) e->caller_readable(w, round, ec);
                                 });
        return true;
    }

    // Ends a pending wait; the registration stays. Under the drive lock.
    void stop_waiting(CallerWatch& w) {
        if (!w.waiting) return;
        w.waiting = false;
        ++w.round;
        g_caller_waits.fetch_sub(1);
        std::lock_guard lock(w.loop->mutex);
        if (w.socket) {
            boost::system::error_code ec;
            w.socket->cancel(ec);
        }
    }

    // curl wants to be called again after `ms` (-1: no timer).
    static int on_timer(CURLM*, long ms, void* user) {
        auto* self = static_cast<TransferEngine*>(user);
        if (ms < 0)
            self->timer_.reset();
        else
            self->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        return 0;
    }

    void read_ended(Completions& ended) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            finish(msg->easy_handle, msg->data.result, ended);
        }
    }

    void abort(const std::shared_ptr<TransferTicket>& ticket, Completions& ended) {
        auto it = std::find_if(active_.begin(), active_.end(),
                               [&](const auto& entry) { return entry.second->ticket == ticket; });
        if (it == active_.end()) return;  // ended already, or refused on arrival
        CURL* easy = it->first;
        auto t = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        give_back(*t);
        ended.emplace_back(std::move(t), std::unexpected(kCancelled));
    }

    void finish(CURL* easy, CURLcode code, Completions& ended) {
        auto it = active_.find(easy);
        if (it == active_.end()) return;
        const bool lost = lost_on_reused_http2(*it->second, code);
        if (code == CURLE_OK) note_protocol(easy);
        curl_multi_remove_handle(multi_, easy);
        if (lost) {
            if (it->second->request.method == HttpMethod::Post)
                it->second->resend_refused = true;
            else if (send_again(*it->second))
                return;
        }
        auto t = std::move(it->second);
        active_.erase(it);
        HttpResult result = outcome(*t, code);
        give_back(*t);
        ended.emplace_back(std::move(t), std::move(result));
    }

    // An answer in HTTP/1.x marks its connection as one that carries one transfer at a time. Asked
    // while the handle is still in the multi handle: the connection is found through it.
    void note_protocol(CURL* easy) {
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
        if (SocketBook::Entry* entry = sockets_.entry(fd)) entry->one_at_a_time = true;
    }

    // When an HTTP/2 peer ends a reused connection gracefully (GOAWAY) while a request on it has
    // no answer yet, curl 7.88 fails that request with a framing-layer error and, unlike over
    // HTTP/1.1 (see on_before_send), does not send it again. The same rule is applied here: a
    // request that went out once on a reused connection and got no answer byte is sent once more
    // on a fresh connection, except a POST.
    static bool lost_on_reused_http2(Transfer& t, CURLcode code) {
        if (code != CURLE_HTTP2 || t.answered || t.body_too_large || t.attempts != 1) return false;
        long connects = -1;
        curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
        return connects == 0;
    }

    // Hands the transfer, which is in no multi handle now, to curl again on a fresh connection,
    // with what is left of its time-out; the rest of its options stay as they were. False when
    // nothing is left of the time-out or curl refuses it: the transfer then ends with its error.
    bool send_again(Transfer& t) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - now);
        if (left < std::chrono::milliseconds(1)) return false;
        t.response = HttpResponse{};
        t.error[0] = 0;
        curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        note_attempt(t, now, left);
        return curl_multi_add_handle(multi_, t.easy) == CURLM_OK;
    }

    // Once the result is taken: the handle waits for the next transfer.
    void give_back(Transfer& t) {
        handles_.release(t.easy);
        t.easy = nullptr;
    }

    static HttpResult outcome(Transfer& t, CURLcode code) {
        if (t.body_too_large)
            return std::unexpected(
                send_error(t.request.url, fmt::format("response body larger than {} bytes", t.max_body)));
        if (t.resend_refused)
            return std::unexpected(
                send_error(t.request.url, "connection closed before any answer (a POST is not sent again)"));
        if (code != CURLE_OK) {
            std::string detail = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(code));
            return std::unexpected(send_error(t.request.url, detail));
        }
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = static_cast<int>(status);
        if (t.response.reason.empty()) t.response.reason = std::string(reason_phrase(t.response.status));
        return std::move(t.response);
    }

    CURLM* multi_ = nullptr;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    // Held for every call into curl and for what follows; the members below it up to mutex_ are
    // under it.
    std::mutex drive_;
    bool stopping_ = false;
    std::optional<std::chrono::steady_clock::time_point> timer_;
    // Until when the transfer thread sleeps at most; before its first pass, as far as is known, for
    // ever.
    std::chrono::steady_clock::time_point sleeping_until_ = std::chrono::steady_clock::time_point::max();
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    // Before the handle pool: a handle cleaned up at the end may still close a socket.
    SocketBook sockets_;
    HandlePool handles_;
    // What curl asked of the epoll set during the drive in progress, and the sockets in the set.
    std::vector<SocketChange> socket_changes_;
    std::unordered_set<curl_socket_t> watched_;
    // Taken inside the drive lock or alone, never the other way round.
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::shared_ptr<TransferTicket>> cancels_;
    Completions deferred_;
};

// The hand-over of one transfer's result to the coroutine that awaits it (net/handoff.hpp): the
// transfer thread posts the result to the coroutine's executor, and a context shut down first
// drops the waiting handler together with its other pending work.
using PendingCompletion = PendingHandoff<HttpResult>;

// Cancels one transfer: from a stop token's callback or an Asio cancellation slot. Holds the engine
// weakly: a transfer object (which owns this) may be the last thing to go on the transfer thread.
struct TransferCanceller {
    std::weak_ptr<TransferEngine> engine;
    std::shared_ptr<TransferTicket> ticket;

    void operator()() const {
        if (auto e = engine.lock()) e->cancel(ticket);
    }
    void operator()(asio::cancellation_type type) const {
        if (type != asio::cancellation_type::none) (*this)();
    }
};

// The caller loop of one io_context (see CallerLoop).
class CallerLoopService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit CallerLoopService(asio::io_context& context)
        : asio::execution_context::service(context), loop_(make_loop(context)) {}

    const std::shared_ptr<CallerLoop>& loop() const { return loop_; }

private:
    static std::shared_ptr<CallerLoop> make_loop(asio::io_context& context) {
        // A socket made first brings up the context's reactor before this service is registered:
        // services shut down newest first, so this one lets go of its sockets while the reactor
        // still runs.
        asio::generic::stream_protocol::socket reactor_first(context);
        return std::make_shared<CallerLoop>(context);
    }

    // The loop's sockets leave its reactor, and a wait still wanted on one of them moves to the
    // transfer thread.
    void shutdown() override {
        std::vector<std::shared_ptr<CallerWatch>> released;
        {
            std::lock_guard lock(loop_->mutex);
            loop_->open = false;
            for (CallerWatch* w : loop_->watches) {
                w->release_socket();
                // A watch whose last owner is letting it go is left to its destructor, which waits
                // for this lock and then finds nothing more to release.
                if (auto owned = w->weak_from_this().lock()) released.push_back(std::move(owned));
            }
        }
        for (const auto& w : released)
            if (auto e = w->engine.lock()) e->caller_loop_ended(w);
    }

    std::shared_ptr<CallerLoop> loop_;
};

using IoExecutor = asio::io_context::executor_type;

// The io_context an executor runs on, or none (another kind of context).
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<IoExecutor>()) return &io->context();
    if (const auto* s = ex.target<asio::strand<IoExecutor>>()) return &s->get_inner_executor().context();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(s->get_inner_executor());
    return nullptr;
}

std::mutex g_engine_mutex;
std::shared_ptr<TransferEngine> g_engine;

std::shared_ptr<TransferEngine> engine() {
    std::lock_guard lock(g_engine_mutex);
    if (!g_engine) g_engine = std::make_shared<TransferEngine>();
    return g_engine;
}

}  // namespace

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

const HttpClientOptions& HttpClient::options() const {
    return shared_->options;
}

namespace {

std::unique_ptr<Transfer> make_transfer(std::shared_ptr<HttpClient::Shared> client, HttpRequest request,
                                        std::move_only_function<void(HttpResult)> done,
                                        std::shared_ptr<TransferTicket> ticket) {
    auto t = std::make_unique<Transfer>();
    t->client = std::move(client);
    t->request = std::move(request);
    t->ticket = std::move(ticket);
    g_in_flight.fetch_add(1);
    t->done = [done = std::move(done)](HttpResult result) mutable {
        g_in_flight.fetch_sub(1);
        done(std::move(result));
    };
    return t;
}

void submit(TransferEngine& engine, std::shared_ptr<HttpClient::Shared> client, HttpRequest request,
            std::move_only_function<void(HttpResult)> done, std::shared_ptr<TransferTicket> ticket) {
    engine.submit(make_transfer(std::move(client), std::move(request), std::move(done), std::move(ticket)));
}

// The requests of one execution context held for a joint hand-off while a SendTogether of the
// context is alive (see the header). The first one held posts the hand-off to the context; it
// runs as soon as the context has finished what it was running, and takes every request held by
// then. A context shut down before it ran hands them over from its shutdown, as if they had gone
// out before: a request is never dropped here and never handed over twice.
class SendTogetherService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit SendTogetherService(asio::execution_context& context) : asio::execution_context::service(context) {}

    void open() {
        std::lock_guard lock(mutex_);
        ++open_;
    }
    void close() {
        std::lock_guard lock(mutex_);
        --open_;
    }

    // Holds the transfer when a SendTogether of the context is alive; else leaves it to the
    // caller. `ex` runs the hand-off.
    template <typename Executor>
    bool hold(std::unique_ptr<Transfer>& t, const Executor& ex) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            if (open_ == 0) return false;
            held_.push_back(std::move(t));
            g_held.fetch_add(1);
            post = !posted_;
            posted_ = true;
        }
        if (post) asio::post(ex, [this] { hand_over(); });
        return true;
    }

private:
    void hand_over() {
        std::vector<std::unique_ptr<Transfer>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(held_);
            posted_ = false;
        }
        g_held.fetch_sub(batch.size());
        if (!batch.empty()) engine()->submit(std::move(batch));
    }

    void shutdown() override { hand_over(); }

    std::mutex mutex_;
    std::size_t open_ = 0;
    bool posted_ = false;
    std::vector<std::unique_ptr<Transfer>> held_;
};

using StopCallback = std::stop_callback<TransferCanceller>;

}  // namespace

void HttpClient::start(HttpRequest request, std::move_only_function<void(HttpResult)> done) const {
    submit(*engine(), shared_, std::move(request), std::move(done), nullptr);
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
    co_return co_await send(std::move(request), std::stop_token());
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request, std::stop_token stop) const {
    auto ex = co_await asio::this_coro::executor;
    // A named initiation object: g++ 12 mis-destroys a capturing lambda written inside the
    // co_await expression itself.
    auto initiation = [shared = shared_, ex](auto handler, HttpRequest req, std::stop_token stop) {
        auto target = asio::get_associated_executor(handler, ex);
        auto tracked = asio::prefer(target, asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ticket = std::make_shared<TransferTicket>();
        auto pending = std::make_shared<PendingCompletion>();
        // The stop callback lives until the result is delivered (or dropped with the context).
        auto on_stop = std::make_shared<std::optional<StopCallback>>();
        // Dispatched: on a thread of the handler's own context (a caller loop that read the answer)
        // the coroutine resumes at once, elsewhere the result is posted to it.
        pending->deliver = [h = std::move(handler), tracked, slot, on_stop](HttpResult result) mutable {
            asio::dispatch(tracked, [h = std::move(h), slot, on_stop, result = std::move(result)]() mutable {
                // On the handler's executor, where a cancellation would be emitted from.
                if (slot.is_connected()) slot.clear();
                on_stop->reset();
                std::move(h)(std::move(result));
            });
        };
        auto& context = asio::query(target, asio::execution::context);
        track_handoff(context, pending);
        // Both ways of cancelling are in place before the transfer can complete; a token stopped
        // already cancels it at once, and the transfer thread then refuses it on arrival.
        auto transfers = engine();
        const TransferCanceller canceller{transfers, ticket};
        if (slot.is_connected()) slot.template emplace<TransferCanceller>(canceller);
        if (stop.stop_possible()) on_stop->emplace(std::move(stop), canceller);
        auto transfer = make_transfer(
            std::move(shared), std::move(req),
            // Under the hand-off's lock, so that the context cannot shut down between the check
            // and the post.
            [pending](HttpResult result) { pending->hand_over(std::move(result)); }, std::move(ticket));
        if (auto* io = io_context_of(asio::any_io_executor(target)))
            transfer->loop = asio::use_service<CallerLoopService>(*io).loop();
        if (asio::has_service<SendTogetherService>(context) &&
            asio::use_service<SendTogetherService>(context).hold(transfer, target))
            return;
        transfers->submit(std::move(transfer));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
        std::move(initiation), asio::use_awaitable, std::move(request), std::move(stop));
}

SendTogether::SendTogether(asio::execution_context& context)
    : service_(&asio::use_service<SendTogetherService>(context)) {
    static_cast<SendTogetherService*>(service_)->open();
}

SendTogether::~SendTogether() {
    static_cast<SendTogetherService*>(service_)->close();
}

asio::awaitable<HttpResult> HttpClient::get(std::string url, HttpHeaders headers) const {
    co_return co_await send(HttpRequest::get(std::move(url), std::move(headers)));
}

asio::awaitable<HttpResult> HttpClient::post_json(std::string url, std::string json, HttpHeaders headers) const {
    co_return co_await send(HttpRequest::post_json(std::move(url), std::move(json), std::move(headers)));
}

HttpResult HttpClient::send_blocking(HttpRequest request) const {
    std::promise<HttpResult> promise;
    auto future = promise.get_future();
    start(std::move(request), [&promise](HttpResult r) { promise.set_value(std::move(r)); });
    return future.get();
}

bool is_http_send_error(std::string_view text) {
    return text.find(kHttpSendErrorPrefix) != std::string_view::npos;
}

std::size_t http_transfers_in_flight() {
    return g_in_flight.load();
}

std::size_t http_transfer_handles_created() {
    return g_handles_created.load();
}

std::size_t http_transfer_handles_idle() {
    return g_handles_idle.load();
}

ScopedHttpAttemptLog::ScopedHttpAttemptLog() {
    attempt_log().begin();
}

ScopedHttpAttemptLog::~ScopedHttpAttemptLog() {
    attempt_log().end();
}

std::vector<HttpAttemptRecord> ScopedHttpAttemptLog::records() const {
    return attempt_log().copy();
}

std::size_t http_requests_sent_together() {
    return g_sent_together.load();
}

std::size_t http_sockets_corked() {
    std::shared_ptr<TransferEngine> e;
    {
        std::lock_guard lock(g_engine_mutex);
        e = g_engine;
    }
    return e ? e->corked_now() : 0;
}

std::size_t http_answers_read_on_caller_loops() {
    return g_caller_reads.load();
}

std::size_t http_caller_loop_waits() {
    return g_caller_waits.load();
}

std::size_t http_transfers_held() {
    return g_held.load();
}

void shutdown_http_transfers() {
    std::shared_ptr<TransferEngine> e;
    {
        std::lock_guard lock(g_engine_mutex);
        e = std::move(g_engine);
    }
    if (e) e->stop();
}

}  // namespace tolvek::net
