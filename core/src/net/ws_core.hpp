// Internal: the machinery behind WsConnection, shared by the client and the server core.
// One reader coroutine and one writer coroutine run on the stream's strand; frames reach the
// consumer through a thread-safe channel, writes come in through another.
#pragma once

#include "net/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

namespace tolvek::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

struct WsEvent {
    enum Kind { Frame, End, Error };
    WsEvent() = default;
    WsEvent(Kind k, WsFrame f = {}, std::string e = {}) : kind(k), frame(std::move(f)), error(std::move(e)) {}
    Kind kind = Frame;
    WsFrame frame;
    std::string error;
};

using WriteDone = asio::experimental::concurrent_channel<void(error_code, std::string)>;

struct WriteOp {
    WriteOp() = default;
    WriteOp(WsFrame f, std::shared_ptr<WriteDone> d) : frame(std::move(f)), done(std::move(d)) {}
    WsFrame frame;
    std::shared_ptr<WriteDone> done;
};

std::string describe_read_error(const error_code& ec);

class WsCore : public std::enable_shared_from_this<WsCore> {
public:
    virtual ~WsCore() = default;

    asio::awaitable<std::expected<std::optional<WsFrame>, std::string>> next() {
        using Result = std::expected<std::optional<WsFrame>, std::string>;
        if (ended_) co_return Result(std::nullopt);
        error_code ec;
        WsEvent ev = co_await events_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        Result result(std::nullopt);
        if (ec || ev.kind == WsEvent::End) {
            ended_ = true;
        } else if (ev.kind == WsEvent::Error) {
            ended_ = true;
            result = std::unexpected(std::move(ev.error));
        } else {
            result = std::optional<WsFrame>(std::move(ev.frame));
        }
        co_return result;
    }

    asio::awaitable<std::expected<void, std::string>> write(WsFrame frame) {
        if (dead_.load()) co_return std::unexpected(std::string("WebSocket connection closed"));
        auto done = std::make_shared<WriteDone>(co_await asio::this_coro::executor, 1);
        if (!writes_.try_send(error_code{}, WriteOp(std::move(frame), done)))
            co_return std::unexpected(std::string("WebSocket write queue full or closed"));
        error_code ec;
        auto message = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(message.empty() ? "WebSocket write failed: " + ec.message() : message);
        co_return std::expected<void, std::string>{};
    }

    virtual void drop() = 0;

    HttpHeaders handshake_headers;

protected:
    explicit WsCore(const asio::any_io_executor& ex) : events_(ex, 4096), writes_(ex, 4096) {}

    asio::experimental::concurrent_channel<void(error_code, WsEvent)> events_;
    asio::experimental::concurrent_channel<void(error_code, WriteOp)> writes_;
    std::atomic<bool> dead_{false};
    std::atomic<bool> closing_{false};  // we sent a Close frame
    bool ended_ = false;                // consumer side only
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The reader/writer machinery for one stream type. Defined in ws_core_impl.hpp and compiled once
// per stream type (ws_core_plain.cpp, ws_core_tls.cpp): Beast's WebSocket code is by far the
// heaviest template code of the build, so no other unit instantiates it.
template <class NextLayer>
class WsCoreImpl final : public WsCore {
public:
    WsCoreImpl(const asio::any_io_executor& ex, NextLayer&& next);

    websocket::stream<NextLayer> ws;

    // Client side: the opening handshake with extra header lines; the TCP (and TLS) connection
    // must already stand. Fills `handshake_headers` from the answer.
    asio::awaitable<error_code> client_handshake(websocket::response_type& res, std::string host,
                                                 std::string target, HttpHeaders extra_headers,
                                                 std::chrono::milliseconds timeout, std::size_t max_message_bytes);
    // Server side: accepts the upgrade request already read.
    asio::awaitable<error_code> server_accept(const beast::http::request<beast::http::string_body>& req,
                                              HttpHeaders request_headers);

    // Starts the reader and writer once the handshake is done.
    void start();
    void drop() override;

private:
    void configure(std::size_t max_message_bytes);
    static asio::awaitable<void> reader(std::shared_ptr<WsCoreImpl> self);
    static asio::awaitable<void> writer(std::weak_ptr<WsCoreImpl> weak);
};

extern template class WsCoreImpl<PlainStream>;
extern template class WsCoreImpl<TlsStream>;

// TLS client handshake with SNI and host-name (or IP address) verification.
asio::awaitable<error_code> tls_client_handshake(WsCoreImpl<TlsStream>& core, const std::string& host);

}  // namespace tolvek::net::detail
