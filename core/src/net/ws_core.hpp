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

template <class NextLayer>
class WsCoreImpl final : public WsCore {
public:
    template <class... Args>
    explicit WsCoreImpl(const asio::any_io_executor& ex, Args&&... args)
        : WsCore(ex), ws(std::forward<Args>(args)...) {}

    websocket::stream<NextLayer> ws;

    void configure(std::size_t max_message_bytes) {
        ws.read_message_max(max_message_bytes);
        ws.auto_fragment(false);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            WsFrame f;
            switch (kind) {
                case websocket::frame_type::ping:
                    f.type = WsFrameType::Ping;
                    f.data = std::string(payload);
                    break;
                case websocket::frame_type::pong:
                    f.type = WsFrameType::Pong;
                    f.data = std::string(payload);
                    break;
                case websocket::frame_type::close:
                    f.type = WsFrameType::Close;
                    f.close_code = static_cast<std::uint16_t>(ws.reason().code);
                    f.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
                    break;
            }
            events_.try_send(error_code{}, WsEvent(WsEvent::Frame, std::move(f)));
        });
    }

    // Starts the reader and writer once the handshake is done.
    void start() {
        auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
        asio::co_spawn(ws.get_executor(), reader(self), asio::detached);
        asio::co_spawn(ws.get_executor(), writer(std::weak_ptr<WsCoreImpl>(self)), asio::detached);
    }

    void drop() override {
        auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
        asio::post(ws.get_executor(), [self] {
            error_code ec;
            beast::get_lowest_layer(self->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(self->ws).socket().close(ec);
        });
    }

private:
    static asio::awaitable<void> reader(std::shared_ptr<WsCoreImpl> self) {
        beast::flat_buffer buffer;
        for (;;) {
            error_code ec;
            auto n = co_await self->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            (void)n;
            if (ec) {
                self->dead_.store(true);
                // After our own Close the transport ends the read itself; that is an orderly end too.
                if (ec == websocket::error::closed || (self->closing_.load() && ec == asio::error::operation_aborted))
                    co_await self->events_.async_send(error_code{}, WsEvent(WsEvent::End),
                                                      asio::redirect_error(asio::use_awaitable, ec));
                else {
                    WsEvent failed(WsEvent::Error, WsFrame{}, describe_read_error(ec));
                    co_await self->events_.async_send(error_code{}, std::move(failed),
                                                      asio::redirect_error(asio::use_awaitable, ec));
                }
                break;
            }
            WsFrame f;
            f.type = self->ws.got_text() ? WsFrameType::Text : WsFrameType::Binary;
            f.data = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            co_await self->events_.async_send(error_code{}, WsEvent(WsEvent::Frame, std::move(f)),
                                              asio::redirect_error(asio::use_awaitable, ec));
        }
        error_code ignored;
        beast::get_lowest_layer(self->ws).socket().close(ignored);
    }

    static asio::awaitable<void> writer(std::weak_ptr<WsCoreImpl> weak) {
        for (;;) {
            std::shared_ptr<WsCoreImpl> self = weak.lock();
            if (!self) co_return;
            auto* channel = &self->writes_;
            self.reset();  // hold no reference while idle, so a dropped connection can go away
            error_code ec;
            auto op = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            self = weak.lock();
            if (!self) co_return;
            error_code wec;
            std::string message;
            if (self->dead_.load()) {
                message = "WebSocket connection closed";
                wec = asio::error::not_connected;
            } else {
                auto& ws = self->ws;
                switch (op.frame.type) {
                    case WsFrameType::Text:
                        ws.text(true);
                        co_await ws.async_write(asio::buffer(op.frame.data),
                                                asio::redirect_error(asio::use_awaitable, wec));
                        break;
                    case WsFrameType::Binary:
                        ws.binary(true);
                        co_await ws.async_write(asio::buffer(op.frame.data),
                                                asio::redirect_error(asio::use_awaitable, wec));
                        break;
                    case WsFrameType::Ping:
                    case WsFrameType::Pong: {
                        if (op.frame.data.size() > 125) {
                            wec = asio::error::message_size;
                            message = "WebSocket control payload longer than 125 bytes";
                            break;
                        }
                        websocket::ping_data payload(op.frame.data.data(), op.frame.data.size());
                        if (op.frame.type == WsFrameType::Ping)
                            co_await ws.async_ping(payload, asio::redirect_error(asio::use_awaitable, wec));
                        else
                            co_await ws.async_pong(payload, asio::redirect_error(asio::use_awaitable, wec));
                        break;
                    }
                    case WsFrameType::Close: {
                        self->closing_.store(true);
                        websocket::close_reason reason(op.frame.close_code ? op.frame.close_code
                                                                           : static_cast<std::uint16_t>(1000));
                        reason.reason = op.frame.data.substr(0, 123);
                        co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, wec));
                        break;
                    }
                }
                if (wec && message.empty()) message = "WebSocket write failed: " + wec.message();
            }
            op.done->try_send(wec, message);
        }
    }
};

}  // namespace tolvek::net::detail
