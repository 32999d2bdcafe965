// Internal: member definitions of WsCoreImpl, included only by the two units that instantiate it.
#pragma once

#include "net/ws_core.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace tolvek::net::detail {

template <class NextLayer>
WsCoreImpl<NextLayer>::WsCoreImpl(const asio::any_io_executor& ex, NextLayer&& next)
    : WsCore(ex), ws(std::move(next)) {}

template <class NextLayer>
asio::awaitable<error_code> WsCoreImpl<NextLayer>::client_handshake(websocket::response_type& res, std::string host,
                                                                   std::string target, HttpHeaders extra_headers,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::size_t max_message_bytes) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([headers = std::move(extra_headers)](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    configure(max_message_bytes);
    error_code ec;
    co_await ws.async_handshake(res, host, target, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        for (const auto& field : res) handshake_headers.add(std::string(field.name_string()), std::string(field.value()));
    co_return ec;
}

template <class NextLayer>
asio::awaitable<error_code> WsCoreImpl<NextLayer>::server_accept(
    const beast::http::request<beast::http::string_body>& req, HttpHeaders request_headers) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    configure(64u << 20);
    beast::get_lowest_layer(ws).expires_never();
    handshake_headers = std::move(request_headers);
    error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::configure(std::size_t max_message_bytes) {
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

template <class NextLayer>
void WsCoreImpl<NextLayer>::start() {
    auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
    asio::co_spawn(ws.get_executor(), reader(self), asio::detached);
    asio::co_spawn(ws.get_executor(), writer(std::weak_ptr<WsCoreImpl>(self)), asio::detached);
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::drop() {
    auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
    asio::post(ws.get_executor(), [self] {
        error_code ec;
        beast::get_lowest_layer(self->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(self->ws).socket().close(ec);
    });
}

template <class NextLayer>
asio::awaitable<void> WsCoreImpl<NextLayer>::reader(std::shared_ptr<WsCoreImpl> self) {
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

template <class NextLayer>
asio::awaitable<void> WsCoreImpl<NextLayer>::writer(std::weak_ptr<WsCoreImpl> weak) {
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

}  // namespace tolvek::net::detail
