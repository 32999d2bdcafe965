// HTTP client over libcurl. All transfers of the process share one curl multi handle (so
// connections to a host are kept alive and reused): the thread that sends a request writes it
// itself, and one transfer thread reads the answers and completes the transfers, but where a
// coroutine on an io_context awaits an answer on a kept HTTP/1.x connection: the answer is waited
// for on that io_context, whose thread reads it and resumes the coroutine. An HttpClient is a
// cheap, copyable handle carrying its own settings and cookie jar. Results of the coroutine form
// complete on the awaiting coroutine's executor.
//
// Every transfer speaks http or https only (an address such as "file:///..." is refused, also as
// a redirect target), TLS 1.2 at least, follows no redirect unless its request asks for it, caps
// the answer body, and refuses header lines holding CR, LF or NUL before anything is sent.
#pragma once

#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace boost::asio {
class execution_context;
}

namespace tolvek::net {

// The time-outs of a client that sets none of its own: no request waits for ever on a silent host.
inline constexpr std::chrono::milliseconds kHttpDefaultConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kHttpDefaultRequestTimeout{30000};

inline constexpr std::size_t kHttpDefaultMaxResponseBytes = 32u << 20;

struct HttpDefaultTimeouts {
    std::chrono::milliseconds connect = kHttpDefaultConnectTimeout;
    std::chrono::milliseconds request = kHttpDefaultRequestTimeout;
};

// The values in force: the constants above unless a ScopedHttpDefaultTimeouts is alive. Read when
// a transfer starts.
HttpDefaultTimeouts http_default_timeouts();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedHttpDefaultTimeouts {
public:
    explicit ScopedHttpDefaultTimeouts(HttpDefaultTimeouts values);
    ~ScopedHttpDefaultTimeouts();
    ScopedHttpDefaultTimeouts(const ScopedHttpDefaultTimeouts&) = delete;
    ScopedHttpDefaultTimeouts& operator=(const ScopedHttpDefaultTimeouts&) = delete;

private:
    HttpDefaultTimeouts previous_;
};

// How this client's error text begins when a request got no answer to take from the peer: refused
// before it was sent, no connection, closed or timed out before an answer, or an answer beyond the
// body cap. The address and what happened follow.
inline constexpr std::string_view kHttpSendErrorPrefix = "error sending request for url (";

// Whether an error text holds such a text of this client, also where a caller has put it inside a
// text of its own: the failure then says nothing the peer answered.
bool is_http_send_error(std::string_view text);

struct HttpClientOptions {
    // Whole-request time-out; none gives the default (30 s). A request's own time-out wins over it,
    // shorter or longer.
    std::optional<std::chrono::milliseconds> timeout;
    // Time-out of the TCP (and TLS) connect; none gives the default (10 s).
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Sent as "User-Agent" on every request when not empty.
    std::string user_agent;
    // Keep cookies that answers set and send them back (a jar of this client and its copies).
    bool cookie_store = false;
    // Resolve and connect over IPv4 only.
    bool ipv4_only = false;
    // Local address to bind outgoing connections to (empty: any).
    std::string local_address;
    // PEM certificates trusted in addition to the system store (tests use a generated CA).
    std::string extra_ca_pem;
    // The largest answer body taken, counted after decoding (a small compressed body can unpack to
    // gigabytes); beyond it the request fails.
    std::size_t max_response_bytes = kHttpDefaultMaxResponseBytes;
};

class HttpClient {
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);

    const HttpClientOptions& options() const;

    // Starts the transfer; `done` runs on the transfer thread and must not block.
    void start(HttpRequest request, std::move_only_function<void(HttpResult)> done) const;

    // Sends and completes on the awaiting coroutine's executor. Asio cancellation of the awaiting
    // operation (`co_await (client.send(r) || stop_wait)`) aborts the transfer at once: its handle
    // leaves the transfer thread and the call completes with "HTTP request cancelled".
    boost::asio::awaitable<HttpResult> send(HttpRequest request) const;
    // As above; a stop of the token aborts the transfer the same way (also one stopped already).
    boost::asio::awaitable<HttpResult> send(HttpRequest request, std::stop_token stop) const;
    boost::asio::awaitable<HttpResult> get(std::string url, HttpHeaders headers = {}) const;
    boost::asio::awaitable<HttpResult> post_json(std::string url, std::string json, HttpHeaders headers = {}) const;

    // Blocks the calling thread until the answer arrives. Never call it from an Asio worker thread.
    HttpResult send_blocking(HttpRequest request) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// While one is alive, the requests that coroutines of its execution context start are handed to
// the transfer thread together: the first one waits until the context has finished the handler it
// is running, in which a coroutine started at the same moment (the other leg of a hedge order)
// builds and signs its own; then every request held by then goes over in one hand-off and they
// leave back to back. A request waits no longer than that, whatever the other coroutine does (it
// may fail before sending, or send nothing): the hand-off is posted to the context with the first
// request. Deadlines and cancellation stay as they are. Create and destroy it on the context's
// thread; it must not outlive the context.
class SendTogether {
public:
    explicit SendTogether(boost::asio::execution_context& context);
    ~SendTogether();
    SendTogether(const SendTogether&) = delete;
    SendTogether& operator=(const SendTogether&) = delete;

private:
    void* service_;
};

// Requests held for a joint hand-off now, over every context. For the tests.
std::size_t http_transfers_held();

// Requests of a joint hand-off written to a corked socket, to leave together with the others once
// curl has written them all, over the process's life; and the transfer engine's sockets corked now
// (none between hand-offs). For the tests.
std::size_t http_requests_sent_together();
std::size_t http_sockets_corked();

// Answers read on the loop of the coroutine that awaited them (a connection carrying one transfer
// at a time, HTTP/1.x, from its second answer on) over the process's life, and the waits for such
// an answer pending now. For the tests.
std::size_t http_answers_read_on_caller_loops();
std::size_t http_caller_loop_waits();

// Ends the transfer thread: pending transfers fail with "HTTP client shut down". The next request
// starts a new thread. Tests call it to end what they started; the server never needs to.
void shutdown_http_transfers();

// Transfers started and not yet completed, over every client of the process.
std::size_t http_transfers_in_flight();

// The transfer thread keeps the handles of ended transfers (at most 16 waiting) for the next ones:
// how many it has created over the process's life, and how many wait now. For the tests.
std::size_t http_transfer_handles_created();
std::size_t http_transfer_handles_idle();

}  // namespace tolvek::net
