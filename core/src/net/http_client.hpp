// HTTP client over libcurl. All transfers of the process run on one transfer thread with one curl
// multi handle (so connections to a host are kept alive and reused); an HttpClient is a cheap,
// copyable handle carrying its own settings and cookie jar. Results of the coroutine form complete
// on the awaiting coroutine's executor.
#pragma once

#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::net {

struct HttpClientOptions {
    // Whole-request time-out; none waits as long as the peer keeps the connection.
    std::optional<std::chrono::milliseconds> timeout;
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
    bool follow_redirects = true;
};

class HttpClient {
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);

    const HttpClientOptions& options() const;

    // Starts the transfer; `done` runs on the transfer thread and must not block.
    void start(HttpRequest request, std::move_only_function<void(HttpResult)> done) const;

    // Sends and completes on the awaiting coroutine's executor.
    boost::asio::awaitable<HttpResult> send(HttpRequest request) const;
    boost::asio::awaitable<HttpResult> get(std::string url, HttpHeaders headers = {}) const;
    boost::asio::awaitable<HttpResult> post_json(std::string url, std::string json, HttpHeaders headers = {}) const;

    // Blocks the calling thread until the answer arrives. Never call it from an Asio worker thread.
    HttpResult send_blocking(HttpRequest request) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Ends the transfer thread: pending transfers fail with "HTTP client shut down". The next request
// starts a new thread. Tests call it to end what they started; the server never needs to.
void shutdown_http_transfers();

}  // namespace tolvek::net
