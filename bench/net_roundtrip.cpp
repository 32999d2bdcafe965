// The transport against its floor, on loopback, per round trip:
//   BM_HttpRoundTrip           HttpClient GET from a coroutine (the path every venue call takes):
//                              the hand-off to the transfer thread, curl, the result posted back
//   BM_HttpRoundTripBlocking   the same through send_blocking (no coroutine, the result through a
//                              promise)
//   BM_BareBeastHttpRoundTrip  a bare synchronous Beast client: the same GET to the same server
//                              over one kept connection, written and read on the calling thread
//   BM_WsEchoRoundTrip         a text frame echoed through WsConnection (the stream kit's link)
//   BM_BareBeastWsEcho         the same echo from a bare synchronous Beast WebSocket client
//   BM_RawTcpPingPong          the bytes of the HTTP exchange between two plain sockets, the
//                              server a blocking thread of its own: the kernel's share
// Ours and the bare clients talk to the same stand-in server, so its cost falls on both alike.
// Repetitions are interleaved; the table uses the medians.
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "support/figures.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sstream>
#include <string>
#include <thread>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace tb = tolvek::bench;
using tcp = asio::ip::tcp;

constexpr const char* kPingBody = R"({"ok":true})";
const std::string kWsPayload = R"({"topic":"tickers.BTCUSDT","data":{"markPrice":"65000.1"}})";

void serve_ping(testkit::FakeVenue& venue) {
    venue.on("GET", "/ping", testkit::Reply::json(kPingBody));
}

void serve_echo(testkit::FakeVenue& venue) {
    venue.on_ws_text("/echo", [](const std::string& t) { return std::vector<std::string>{t}; });
}

void BM_HttpRoundTrip(benchmark::State& state) {
    testkit::FakeVenue venue;
    serve_ping(venue);
    net::HttpClient client;
    const std::string url = venue.url("/ping");
    net::run_local([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto res = co_await client.get(url);
            if (!res || res->status != 200) state.SkipWithError("request failed");
        }
    }());
    state.counters["connections"] = static_cast<double>(venue.connections());
    net::shutdown_http_transfers();
}

void BM_HttpRoundTripBlocking(benchmark::State& state) {
    testkit::FakeVenue venue;
    serve_ping(venue);
    net::HttpClient client;
    const auto request = net::HttpRequest::get(venue.url("/ping"));
    for (auto _ : state) {
        auto res = client.send_blocking(request);
        if (!res || res->status != 200) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(res);
    }
    net::shutdown_http_transfers();
}

// The request a bare client sends: what curl sends, less what the stand-in ignores.
http::request<http::empty_body> ping_request(std::uint16_t port) {
    http::request<http::empty_body> req{http::verb::get, "/ping", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::accept, "*/*");
    req.set(http::field::accept_encoding, "deflate, gzip, br, zstd");
    return req;
}

void BM_BareBeastHttpRoundTrip(benchmark::State& state) {
    testkit::FakeVenue venue;
    serve_ping(venue);
    asio::io_context context(1);
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), venue.port()));
    socket.set_option(tcp::no_delay(true));
    const auto req = ping_request(venue.port());
    beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(socket, req);
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        if (res.result_int() != 200 || res.body() != kPingBody) state.SkipWithError("request failed");
    }
}

// The bytes of one exchange with the stand-in, as they go over the wire.
std::pair<std::string, std::string> exchange_bytes() {
    testkit::FakeVenue venue;
    serve_ping(venue);
    asio::io_context context(1);
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), venue.port()));
    const auto req = ping_request(venue.port());
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    std::ostringstream request_text;
    request_text << req;
    std::ostringstream answer_text;
    answer_text << res;
    return {request_text.str(), answer_text.str()};
}

void BM_RawTcpPingPong(benchmark::State& state) {
    const auto [request, answer] = exchange_bytes();
    asio::io_context context(1);
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&acceptor, &request, &answer] {
        boost::system::error_code ec;
        tcp::socket peer = acceptor.accept(ec);
        if (ec) return;
        peer.set_option(tcp::no_delay(true));
        std::string in(request.size(), '\0');
        for (;;) {
            asio::read(peer, asio::buffer(in), ec);
            if (ec) return;
            asio::write(peer, asio::buffer(answer), ec);
            if (ec) return;
        }
    });
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket.set_option(tcp::no_delay(true));
    std::string in(answer.size(), '\0');
    for (auto _ : state) {
        asio::write(socket, asio::buffer(request));
        asio::read(socket, asio::buffer(in));
        if (in != answer) state.SkipWithError("ping-pong failed");
    }
    socket.close();
    server.join();
}

void BM_WsEchoRoundTrip(benchmark::State& state) {
    testkit::FakeVenue venue;
    serve_echo(venue);
    const std::string url = venue.ws_url() + "/echo";
    net::run_local([&]() -> asio::awaitable<void> {
        auto conn = co_await net::ws_connect(url);
        if (!conn) {
            state.SkipWithError(conn.error().message.c_str());
            co_return;
        }
        auto& c = **conn;
        for (auto _ : state) {
            std::string copy = kWsPayload;
            co_await c.send_text(std::move(copy));
            auto frame = co_await c.next();
            if (!frame || !*frame) state.SkipWithError("echo failed");
        }
    }());
}

void BM_BareBeastWsEcho(benchmark::State& state) {
    testkit::FakeVenue venue;
    serve_echo(venue);
    asio::io_context context(1);
    beast::websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), venue.port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/echo");
    ws.text(true);
    beast::flat_buffer buffer;
    for (auto _ : state) {
        ws.write(asio::buffer(kWsPayload));
        buffer.clear();
        ws.read(buffer);
        if (buffer.size() != kWsPayload.size()) state.SkipWithError("echo failed");
    }
    boost::system::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
}

BENCHMARK(BM_HttpRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_HttpRoundTripBlocking)->Unit(benchmark::kMicrosecond)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_BareBeastHttpRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_RawTcpPingPong)->Unit(benchmark::kMicrosecond)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_WsEchoRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(tb::repetitions(7));
BENCHMARK(BM_BareBeastWsEcho)->Unit(benchmark::kMicrosecond)->Repetitions(tb::repetitions(7));

}  // namespace

int main(int argc, char** argv) {
    return tb::run_with_figures(
        argc, argv,
        {
            {"10. HTTP GET round trip: HttpClient against a bare synchronous Beast client",
             {"BM_HttpRoundTrip", ""}, tb::Measure{"BM_BareBeastHttpRoundTrip", ""}, tb::Bound::ratio_at_most, 1.5,
             "us", "same stand-in server on loopback, one kept connection; ours from a coroutine"},
            {"10. HTTP GET round trip: HttpClient send_blocking against the bare Beast client",
             {"BM_HttpRoundTripBlocking", ""}, tb::Measure{"BM_BareBeastHttpRoundTrip", ""}, tb::Bound::none, 0, "us",
             "context"},
            {"10. HTTP GET round trip: bare Beast client against a raw TCP ping-pong of the same bytes",
             {"BM_BareBeastHttpRoundTrip", ""}, tb::Measure{"BM_RawTcpPingPong", ""}, tb::Bound::none, 0, "us",
             "context: the stand-in server's share"},
            {"10. WebSocket echo: stream kit connection against a bare synchronous Beast client",
             {"BM_WsEchoRoundTrip", ""}, tb::Measure{"BM_BareBeastWsEcho", ""}, tb::Bound::ratio_at_most, 1.5, "us",
             "same stand-in server on loopback"},
        });
}
