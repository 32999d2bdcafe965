// An HTTP/2 server over TLS on 127.0.0.1 (ALPN "h2", certificate of a throw-away CA), for tests of
// the client's HTTP/2 behaviour. It serves one connection at a time on its own thread, records
// every request that arrived whole, and does with each what the test's rule says: answer it, or
// end the connection gracefully (GOAWAY) without answering it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace testkit {

struct H2Request {
    std::size_t connection = 0;  // 1 for the first connection accepted
    std::int32_t stream = 0;
    std::string method;
    std::string path;
    std::string body;
};

enum class H2Act {
    // 200 with the body "ok".
    Answer,
    // A GOAWAY naming the last stream answered on the connection (0 when none), then the
    // connection closes; the request is not answered.
    GoAway,
    // No answer; the connection stays open until the client closes it or the server ends.
    Hold,
};

class H2Server {
public:
    using Rule = std::function<H2Act(const H2Request&)>;

    explicit H2Server(Rule rule);
    ~H2Server();
    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    // "https://127.0.0.1:<port><path>".
    std::string url(std::string_view path) const;
    // The CA that signed the server certificate.
    const std::string& ca_pem() const { return ca_pem_; }

    std::vector<H2Request> requests() const;
    std::size_t arrived(std::string_view method, std::string_view path) const;
    // Waits until `n` requests of the method and path have arrived; false after the wait.
    bool wait_arrived(std::string_view method, std::string_view path, std::size_t n,
                      std::chrono::milliseconds wait) const;
    // TLS connections accepted.
    std::size_t connections() const;

    struct Connection;

private:
    void run();
    void serve(int fd, std::size_t number);
    void record(const H2Request& request);
    // Requests of the method and path recorded so far; the caller holds mutex_.
    std::size_t count(std::string_view method, std::string_view path) const;

    Rule rule_;
    std::string ca_pem_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    int current_ = -1;  // the connection being served; under mutex_
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable arrival_;
    std::vector<H2Request> requests_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

}  // namespace testkit
