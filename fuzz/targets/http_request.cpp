// The HTTP API's request reading: raw bytes sent to the real server core on loopback, one
// connection per input, through the access gate (a password set up, one live session) and the
// router holding every path of the route table. The server must answer or close every
// connection by itself once the client has sent all it had, answer only with HTTP status lines,
// never fail inside (500), and keep serving.
#include "app_state.hpp"
#include "base/clock.hpp"
#include "fuzz_support.hpp"
#include "http/access_gate.hpp"
#include "http/password.hpp"
#include "http/replies.hpp"
#include "http/router.hpp"
#include "http/routes.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <filesystem>
#include <memory>

namespace {

using namespace tolvek;
namespace asio = boost::asio;

// Every method of every route row, answered with what the router read from the path.
Router route_table_router(AppStateHandle state) {
    Router router;
    for (const RouteRow& row : route_rows()) {
        std::string_view methods = row.methods;
        while (!methods.empty()) {
            const auto comma = methods.find(',');
            router.route(std::string(methods.substr(0, comma)), std::string(row.path),
                         [](RouteRequest r) -> asio::awaitable<net::HttpResponse> {
                             std::string body = "routed";
                             if (auto id = r.params.u64("tab_id")) body += " tab " + std::to_string(*id);
                             co_return text_response(200, std::move(body));
                         });
            methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
        }
    }
    router.fallback([](RouteRequest) -> asio::awaitable<net::HttpResponse> { co_return text_response(404, ""); });
    router.middleware(make_access_gate(state));
    return router;
}

struct Server {
    testkit::TempHome home;
    AppStateHandle state = make_app_state();
    Router router;
    net::Runtime runtime{1};
    std::unique_ptr<net::HttpServer> server;
    std::uint16_t port = 0;

    Server() {
        std::filesystem::create_directories(password_path().parent_path());
        testkit::write_file(password_path(), "saltsaltsaltsalt:" + hash_password("secret", "saltsaltsaltsalt"));
        state->sessions.lock()->emplace("fuzzsession", now_ms());
        router = route_table_router(state);
        server = std::make_unique<net::HttpServer>(runtime.context(), net::HttpServerOptions{});
        server->set_handler([this](net::ServerRequest r) { return router.dispatch(std::move(r)); });
        auto state_ref = state;
        server->set_ws_handler(
            [](net::ServerRequest, std::shared_ptr<net::WsConnection>) -> asio::awaitable<void> { co_return; },
            [state_ref](const net::ServerRequest& r) -> asio::awaitable<std::optional<net::HttpResponse>> {
                co_return upgrade_refusal(*state_ref, r);
            });
        auto started = server->start();
        FUZZ_CHECK(started.has_value(), started ? "" : started.error());
        port = *started;
    }
    // Ended before the statics it uses: connections closed, then the threads joined.
    ~Server() {
        server->stop();
        runtime.stop();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
};

Server& server() {
    static Server s;
    return s;
}

// Sends the bytes on a new connection, closes the sending half and reads until the server closes.
std::string exchange(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0, "connect");
    std::string answer;
    char buffer[16384];
    std::size_t sent = 0;
    bool write_open = true;
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        // No deadline of its own: a connection the server never ends is the fuzzer's time-out (-timeout)
        // and the replay test's.
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR) continue;  // the fuzzer's own timer signals
        FUZZ_CHECK(ready > 0, "poll failed");
        if (write_open && (p.revents & POLLOUT)) {
            if (sent < bytes.size()) {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                else
                    write_open = false;  // the server closed early: what it answered still counts
            }
            if (write_open && sent == bytes.size()) {
                ::shutdown(fd, SHUT_WR);
                write_open = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server& s = server();
    const std::string answer = exchange(s.port, fuzz::text_of(data, size));
    // Answered in the request's version: 1.0 for a 1.0 request, 1.1 for everything else.
    if (!answer.empty())
        FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "), answer.substr(0, 200));
    // Bodies here are fixed texts, so a status line inside the answer is one of its own.
    FUZZ_CHECK(answer.find(" 500 Internal Server Error\r\n") == std::string::npos, answer.substr(0, 400));
    return 0;
}
