#include "net/http_client.hpp"

#include "base/log.hpp"
#include "base/test_record.hpp"
#include "net/http_attempt_log.hpp"
#include "net/socket_options.hpp"
#include "net/url.hpp"

#include <curl/curl.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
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

std::string canonical_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 418:
            return "I'm a teapot";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Shared by a transfer and whoever may cancel it; the flag covers a cancel that comes before the
// transfer thread has taken the transfer in.
struct TransferTicket {
    std::atomic<bool> cancelled{false};
};

struct Transfer {
    std::shared_ptr<HttpClient::Shared> client;
    HttpRequest request;
    std::move_only_function<void(HttpResult)> done;
    std::shared_ptr<TransferTicket> ticket;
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
    return CURL_SOCKOPT_OK;
}

// Called right before each attempt to send the request. A POST changes something at the peer (an
// order, a transfer): when a reused connection closed after the request went out and before any
// answer came, the peer may have acted on it, so it is not sent a second time; the transfer fails
// instead and the caller decides. Other methods are sent again as curl does.
int on_before_send(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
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
// nothing of the previous one. Connections stay in the multi handle, not here. Touched by the
// transfer thread only.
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
    if (breaks_header_line(o.user_agent))
        return send_error(r.url, "the User-Agent holds CR, LF or NUL");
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

class TransferEngine {
public:
    TransferEngine() {
        global_init();
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }
    ~TransferEngine() {
        stop();
        curl_multi_cleanup(multi_);
    }

    void submit(std::unique_ptr<Transfer> t) {
        std::vector<std::unique_ptr<Transfer>> one;
        one.push_back(std::move(t));
        submit(std::move(one));
    }

    // Hands several transfers over at once: the transfer thread takes them in together and sends
    // them in one pass, back to back.
    void submit(std::vector<std::unique_ptr<Transfer>> batch) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                // Only the first arrival wakes the thread: it takes in everything queued when it
                // wakes. The wake-up goes out after the lock is released, so that the woken
                // thread does not block on it at once.
                wake = incoming_.empty();
                for (auto& t : batch) incoming_.push_back(std::move(t));
                batch.clear();
            }
        }
        if (wake) curl_multi_wakeup(multi_);
        for (auto& t : batch) t->done(std::unexpected(std::string("HTTP client shut down")));
    }

    // Aborts the ticket's transfer on the transfer thread; nothing when it already ended.
    void cancel(const std::shared_ptr<TransferTicket>& ticket) {
        if (ticket->cancelled.exchange(true)) return;
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        cancels_.push_back(ticket);
        curl_multi_wakeup(multi_);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

private:
    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            std::vector<std::shared_ptr<TransferTicket>> cancels;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                fresh.swap(incoming_);
                cancels.swap(cancels_);
                stopping = stopping_;
            }
            for (auto& t : fresh) {
                if (stopping) {
                    t->done(std::unexpected(std::string("HTTP client shut down")));
                    continue;
                }
                if (t->ticket && t->ticket->cancelled.load()) {
                    t->done(std::unexpected(kCancelled));
                    continue;
                }
                if (auto err = refusal(*t)) {
                    t->done(std::unexpected(*err));
                    continue;
                }
                t->easy = handles_.acquire();
                if (!t->easy) {
                    t->done(std::unexpected(std::string("curl_easy_init failed")));
                    continue;
                }
                configure(*t);
                CURL* easy = t->easy;
                active_.emplace(easy, std::move(t));
                curl_multi_add_handle(multi_, easy);
            }
            if (stopping) break;
            for (const auto& ticket : cancels) abort(ticket);
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                finish(msg->easy_handle, msg->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (auto& [easy, t] : active_) {
            curl_multi_remove_handle(multi_, easy);
            t->done(std::unexpected(std::string("HTTP client shut down")));
        }
        active_.clear();
    }

    void abort(const std::shared_ptr<TransferTicket>& ticket) {
        auto it = std::find_if(active_.begin(), active_.end(),
                               [&](const auto& entry) { return entry.second->ticket == ticket; });
        if (it == active_.end()) return;  // ended already, or refused on arrival
        CURL* easy = it->first;
        auto t = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        t->done(std::unexpected(kCancelled));
        give_back(*t);
    }

    void finish(CURL* easy, CURLcode code) {
        auto it = active_.find(easy);
        if (it == active_.end()) return;
        const bool lost = lost_on_reused_http2(*it->second, code);
        curl_multi_remove_handle(multi_, easy);
        if (lost) {
            if (it->second->request.method == HttpMethod::Post)
                it->second->resend_refused = true;
            else if (send_again(*it->second))
                return;
        }
        auto t = std::move(it->second);
        active_.erase(it);
        t->done(outcome(*t, code));
        give_back(*t);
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

    // After the caller has its result: the handle waits for the next transfer.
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
        if (t.response.reason.empty()) t.response.reason = canonical_reason(t.response.status);
        return std::move(t.response);
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::shared_ptr<TransferTicket>> cancels_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    HandlePool handles_;
};

// The hand-over of one transfer's result to the coroutine that awaits it. The transfer thread
// posts the result to the coroutine's executor; if that executor's context is shut down first (a
// runtime destroyed while a request is in flight), the context's service below destroys the
// waiting handler together with the context's other pending work, and the late result is dropped
// instead of being posted to an executor that no longer exists.
struct PendingCompletion {
    std::mutex mutex;
    std::move_only_function<void(HttpResult)> deliver;  // empty once delivered or dropped
};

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

class HttpCompletionService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit HttpCompletionService(asio::execution_context& context) : asio::execution_context::service(context) {}

    void track(const std::shared_ptr<PendingCompletion>& pending) {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= prune_at_) {
            std::erase_if(pending_, [](const std::weak_ptr<PendingCompletion>& p) { return p.expired(); });
            prune_at_ = std::max<std::size_t>(64, pending_.size() * 2);
        }
        pending_.push_back(pending);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<PendingCompletion>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(pending_);
        }
        for (auto& weak : all) {
            auto pending = weak.lock();
            if (!pending) continue;
            std::move_only_function<void(HttpResult)> dropped;
            {
                std::lock_guard lock(pending->mutex);
                dropped = std::move(pending->deliver);
            }
            // `dropped` (the handler and its work-tracking executor) goes while the context's
            // services still exist.
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<PendingCompletion>> pending_;
    std::size_t prune_at_ = 64;
};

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
        pending->deliver = [h = std::move(handler), tracked, slot, on_stop](HttpResult result) mutable {
            asio::post(tracked, [h = std::move(h), slot, on_stop, result = std::move(result)]() mutable {
                // On the handler's executor, where a cancellation would be emitted from.
                if (slot.is_connected()) slot.clear();
                on_stop->reset();
                std::move(h)(std::move(result));
            });
        };
        auto& context = asio::query(target, asio::execution::context);
        asio::use_service<HttpCompletionService>(context).track(pending);
        // Both ways of cancelling are in place before the transfer can complete; a token stopped
        // already cancels it at once, and the transfer thread then refuses it on arrival.
        auto transfers = engine();
        const TransferCanceller canceller{transfers, ticket};
        if (slot.is_connected()) slot.template emplace<TransferCanceller>(canceller);
        if (stop.stop_possible()) on_stop->emplace(std::move(stop), canceller);
        auto transfer = make_transfer(
            std::move(shared), std::move(req),
            [pending](HttpResult result) {
                // Under the lock, so that the context cannot shut down between the check and
                // the post.
                std::lock_guard lock(pending->mutex);
                if (!pending->deliver) return;
                auto deliver = std::move(pending->deliver);
                deliver(std::move(result));
            },
            std::move(ticket));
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
