// The reference of the HTTP load figure: a bare Beast server written the way Beast's own coroutine
// examples write one (one io_context run by N threads, a strand per connection, a 30 s expiry on
// the stream, http::async_read of a whole request, a response with its content type, keep-alive and
// prepared payload, http::async_write), answering every request with one fixed body. It does none
// of the server's own work (no routing, no access gate, no security headers), so it shows what Beast
// costs per request on this machine in the same run.
//
//   bare_http_server BODY_FILE [THREADS]
//
// Listens on a free port of 127.0.0.1 and prints "port N" on standard output once it accepts; runs
// until standard input closes (the load script holds it open) or a signal ends it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<void> session(beast::tcp_stream stream, std::shared_ptr<const std::string> body) {
    beast::flat_buffer buffer;
    for (;;) {
        stream.expires_after(std::chrono::seconds(30));
        http::request<http::string_body> req;
        error_code ec;
        co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = *body;
        res.prepare_payload();
        const bool keep_alive = res.keep_alive();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> listen(asio::io_context& context, tcp::acceptor& acceptor,
                             std::shared_ptr<const std::string> body) {
    for (;;) {
        error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::make_strand(context), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true), ec);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(beast::tcp_stream(std::move(socket)), body), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BODY_FILE [THREADS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    auto body =
        std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const int threads =
        argc > 2 ? std::max(1, std::atoi(argv[2])) : static_cast<int>(std::thread::hardware_concurrency());

    asio::io_context context(threads);
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(context, listen(context, acceptor, body), asio::detached);
    std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    std::vector<std::thread> runners;
    for (int i = 0; i < threads; ++i) runners.emplace_back([&] { context.run(); });
    // Ends when the script that started it closes our standard input (or goes away).
    char scratch[256];
    while (::read(STDIN_FILENO, scratch, sizeof scratch) > 0) {
    }
    context.stop();
    for (auto& t : runners) t.join();
    return 0;
}
