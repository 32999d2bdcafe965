// Internal: member definitions of WsCoreImpl, included only by the two units that instantiate it.
//
// The read side holds no queue of frames. A read asked for by the consumer runs the Beast read
// into the connection's buffer; the consumer gets a view of it and the buffer is released when the
// consumer asks for the next one. Control frames reach the consumer through the control callback
// and a small ring, each one as soon as it arrived: the transport read then stays in flight, and
// the data frame it brings is given by a later read. The consumer's handler waits in `waiter_`;
// the handler of the transport read owns the connection, and when its io_context goes down with
// the read pending, it takes the waiter along (which breaks the cycle waiter -> coroutine ->
// connection -> waiter).
#pragma once

#include "net/ws_core.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace tolvek::net::detail {

// Buffers grown past this by one large frame are given back once that frame is released.
inline constexpr std::size_t kWsKeptBufferBytes = 1u << 20;

template <class NextLayer>
WsCoreImpl<NextLayer>::WsCoreImpl(const asio::any_io_executor& ex, NextLayer&& next, std::size_t write_queue)
    : WsCore(ex, write_queue), ws(std::move(next)) {}

template <class NextLayer>
asio::awaitable<error_code> WsCoreImpl<NextLayer>::client_handshake(websocket::response_type& res, std::string host,
                                                                    std::string target, HttpHeaders extra_headers,
                                                                    std::chrono::steady_clock::duration timeout,
                                                                    std::size_t max_message_bytes) {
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
    if (!ec) {
        for (const auto& field : res)
            handshake_headers.add(std::string(field.name_string()), std::string(field.value()));
        touch();
    }
    co_return ec;
}

template <class NextLayer>
asio::awaitable<error_code> WsCoreImpl<NextLayer>::server_accept(
    const beast::http::request<beast::http::string_body>& req, HttpHeaders request_headers,
    std::size_t max_message_bytes) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    configure(max_message_bytes);
    beast::get_lowest_layer(ws).expires_never();
    handshake_headers = std::move(request_headers);
    error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) touch();
    co_return ec;
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::configure(std::size_t max_message_bytes) {
    ws.read_message_max(max_message_bytes);
    ws.auto_fragment(false);
    // Runs inside a transport read, on the strand.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        switch (kind) {
            case websocket::frame_type::ping:
                push_control(WsFrameType::Ping, payload, 0);
                break;
            case websocket::frame_type::pong:
                push_control(WsFrameType::Pong, payload, 0);
                break;
            case websocket::frame_type::close:
                push_control(WsFrameType::Close, std::string_view(ws.reason().reason.data(), ws.reason().reason.size()),
                             static_cast<std::uint16_t>(ws.reason().code));
                break;
        }
    });
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::push_control(WsFrameType type, std::string_view payload, std::uint16_t code) {
    touch();
    if (control_count_ == controls_.size()) {
        // Full: the oldest goes, or the next oldest while a view of the oldest is out.
        const std::size_t keep = held_ == Held::Control ? 1 : 0;
        for (std::size_t i = keep; i + 1 < control_count_; ++i)
            controls_[(control_head_ + i) % controls_.size()] = controls_[(control_head_ + i + 1) % controls_.size()];
        --control_count_;
    }
    Control& slot = controls_[(control_head_ + control_count_) % controls_.size()];
    slot.type = type;
    slot.code = code;
    const std::size_t n = std::min<std::size_t>(payload.size(), 125);
    slot.size = static_cast<std::uint8_t>(n);
    if (n > 0) std::memcpy(slot.bytes.data(), payload.data(), n);
    std::memset(slot.bytes.data() + n, 0, kWsFramePadding);
    ++control_count_;
    // Not from inside the transport read: the consumer resumes from the strand's queue.
    if (waiter_)
        asio::post(strand_, [self = std::static_pointer_cast<WsCoreImpl>(shared_from_this())] { self->wake_reader(); });
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::start() {
    start_writes();
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::drop() {
    auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
    asio::post(strand_, [self] {
        error_code ec;
        beast::get_lowest_layer(self->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(self->ws).socket().close(ec);
    });
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::stall() {
    auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
    asio::post(strand_, [self] {
        if (self->final_ != Final::None) return;
        self->stalled_ = true;
        self->dead_.store(true);
        self->final_ = Final::Error;
        self->final_error_ = "WebSocket connection stalled";
        // Ends the pending transport read and write without a word to the peer.
        error_code ec;
        beast::get_lowest_layer(self->ws).socket().cancel(ec);
        self->wake_reader();
    });
}

// The transport read's handler. It owns the connection; destroyed without having run (its
// io_context shut down), it destroys the waiting consumer with it.
template <class NextLayer>
struct WsCoreImpl<NextLayer>::ReadCompletion {
    std::shared_ptr<WsCoreImpl> self;

    // The transport read and every step of it run on the connection's strand.
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return self->strand_; }

    explicit ReadCompletion(std::shared_ptr<WsCoreImpl> s) : self(std::move(s)) {}
    ReadCompletion(ReadCompletion&&) noexcept = default;
    ReadCompletion& operator=(ReadCompletion&&) = delete;
    ~ReadCompletion() {
        if (self) self->abandon_reader();
    }
    void operator()(error_code ec, std::size_t) {
        std::shared_ptr<WsCoreImpl> s = std::move(self);
        s->on_read_done(ec);
    }
};

// Cancels one waiting read (a parallel wait elsewhere won); the transport read goes on. Emitted
// only while the read is awaited, when the awaiting caller holds the connection (and so the core).
template <class Impl>
struct CancelRead {
    Impl* core;
    std::uint64_t seq;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        auto c = std::static_pointer_cast<Impl>(core->shared_from_this());
        asio::post(c->executor(), [c, s = seq] { c->cancel_read(s); });
    }
};

template <class NextLayer>
void WsCoreImpl<NextLayer>::async_read(ReadHandler handler, asio::any_io_executor handler_ex,
                                       asio::cancellation_slot slot, std::uint64_t seq) {
    // On the caller's side of the operation, where a cancellation will be emitted from.
    if (slot.is_connected()) slot.template emplace<CancelRead<WsCoreImpl>>(CancelRead<WsCoreImpl>{this, seq});
    // A reader running on the connection's strand is on it now: no hop.
    if (handler_ex == strand_) {
        begin_read(std::move(handler), std::move(handler_ex), slot, seq, true);
        return;
    }
    auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
    asio::dispatch(strand_, [self, h = std::move(handler), ex = std::move(handler_ex), slot, seq]() mutable {
        self->begin_read(std::move(h), std::move(ex), slot, seq, false);
    });
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::release_held() {
    if (held_ == Held::Data) {
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kWsKeptBufferBytes) buffer_.shrink_to_fit();
    } else if (held_ == Held::Control) {
        control_head_ = (control_head_ + 1) % controls_.size();
        --control_count_;
    }
    held_ = Held::None;
}

template <class NextLayer>
std::optional<WsReadResult> WsCoreImpl<NextLayer>::ready() {
    if (control_count_ > 0) {
        const Control& c = controls_[control_head_];
        held_ = Held::Control;
        WsFrameView view;
        view.type = c.type;
        view.data = std::string_view(c.bytes.data(), c.size);
        view.close_code = c.code;
        view.capacity = c.size + kWsFramePadding;
        return WsReadResult(view);
    }
    if (data_ready_) {
        data_ready_ = false;
        held_ = Held::Data;
        const std::size_t size = buffer_.size();
        auto spare = buffer_.prepare(kWsFramePadding);  // may move the data: take its address after
        std::memset(spare.data(), 0, kWsFramePadding);
        WsFrameView view;
        view.type = data_type_;
        view.data = std::string_view(static_cast<const char*>(buffer_.data().data()), size);
        view.capacity = size + kWsFramePadding;
        return WsReadResult(view);
    }
    if (final_ != Final::None) {
        if (!final_reported_) {
            final_reported_ = true;
            if (final_ == Final::Error) return WsReadResult(std::unexpected(final_error_));
        }
        WsFrameView end;
        end.end = true;
        return WsReadResult(end);
    }
    return std::nullopt;
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::complete(ReadHandler handler, const asio::any_io_executor& handler_ex,
                                     asio::cancellation_slot slot, WsReadResult result, bool may_run_inline,
                                     bool on_strand) {
    auto fn = [h = std::move(handler), slot, r = std::move(result)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(r));
    };
    // Inline only from a transport completion: then the consumer resumes right here when its
    // executor allows it (the strand itself, or the io_context this thread runs).
    if (!may_run_inline)
        asio::post(handler_ex, std::move(fn));
    else if (on_strand)
        fn();  // a reader on the connection's strand: we are on it
    else
        asio::dispatch(handler_ex, std::move(fn));
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::complete_waiter(WsReadResult result, bool may_run_inline) {
    // Everything is taken out first: an inline completion may start the next read right away.
    ReadHandler h = std::move(*waiter_);
    asio::any_io_executor ex = std::move(waiter_ex_);
    waiter_.reset();
    if (waiter_work_) waiter_work_ = asio::any_io_executor();
    complete(std::move(h), ex, waiter_slot_, std::move(result), may_run_inline, waiter_on_strand_);
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::begin_read(ReadHandler handler, asio::any_io_executor handler_ex,
                                       asio::cancellation_slot slot, std::uint64_t seq, bool on_strand) {
    release_held();
    if (waiter_) {
        // A second reader at once is a caller's fault; it gets an error instead of a lost wake-up.
        complete(std::move(handler), handler_ex, slot,
                 std::unexpected(std::string("WebSocket read already in progress")), false, on_strand);
        return;
    }
    if (auto result = ready()) {
        complete(std::move(handler), handler_ex, slot, std::move(*result), false, on_strand);
        return;
    }
    // The pending transport read keeps the connection's own context busy; another one needs telling.
    if (!on_strand &&
        &asio::query(handler_ex, asio::execution::context) != &asio::query(strand_, asio::execution::context))
        waiter_work_ = asio::prefer(handler_ex, asio::execution::outstanding_work.tracked);
    waiter_ex_ = std::move(handler_ex);
    waiter_on_strand_ = on_strand;
    waiter_.emplace(std::move(handler));
    waiter_slot_ = slot;
    waiter_seq_ = seq;
    if (!reading_) start_transport_read();
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::start_transport_read() {
    reading_ = true;
    auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
    ws.async_read(buffer_, ReadCompletion(std::move(self)));
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::on_read_done(const error_code& ec) {
    reading_ = false;
    if (stalled_) {
        // The result is of no interest: stall() has set the end already and keeps the socket.
    } else if (!ec) {
        touch();
        data_ready_ = true;
        data_type_ = ws.got_text() ? WsFrameType::Text : WsFrameType::Binary;
    } else {
        dead_.store(true);
        // After our own Close the transport ends the read itself; that is an orderly end too.
        if (ec == websocket::error::closed || (closing_.load() && ec == asio::error::operation_aborted)) {
            final_ = Final::End;
        } else {
            final_ = Final::Error;
            final_error_ = describe_read_error(ec);
        }
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
    if (!waiter_) return;
    auto result = ready();
    if (!result) return;  // cannot happen: a completed read always leaves something to give
    complete_waiter(std::move(*result), true);
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::wake_reader() {
    if (!waiter_) return;
    auto result = ready();
    if (!result) return;
    complete_waiter(std::move(*result), true);
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::cancel_read(std::uint64_t seq) {
    if (!waiter_ || waiter_seq_ != seq) return;
    complete_waiter(std::unexpected(std::string("WebSocket read cancelled")), false);
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::abandon_reader() {
    reading_ = false;
    waiter_.reset();
    waiter_ex_ = asio::any_io_executor();
    waiter_work_ = asio::any_io_executor();
    waiter_on_strand_ = false;
}

// On the strand. A write that goes to the socket ends in write_done, which hands the result over
// and comes back here for the next; its completion holds the connection until then. Writes that
// fail before anything is sent end in this loop.
template <class NextLayer>
void WsCoreImpl<NextLayer>::write_next() {
    for (;;) {
        // Emplaced, never assigned: Boost 1.81's any_completion_handler has no working move
        // assignment (it recurses for ever).
        current_write_.reset();
        auto next = take_write();
        if (!next) return;
        current_write_.emplace(std::move(*next));
        WriteOp& op = *current_write_;
        if (dead_.load()) {
            // Ended already: nothing more goes to the socket.
            finish(op, asio::error::not_connected, "WebSocket connection closed", false);
            continue;
        }
        const bool control = op.frame.type == WsFrameType::Ping || op.frame.type == WsFrameType::Pong;
        if (!op.raw && control && op.frame.data.size() > 125) {
            finish(op, asio::error::message_size, "WebSocket control payload longer than 125 bytes", false);
            continue;
        }
        break;
    }
    auto self = std::static_pointer_cast<WsCoreImpl>(shared_from_this());
    auto done = asio::bind_executor(strand_, [self](error_code ec, std::size_t = 0) { self->write_done(ec); });
    WriteOp& op = *current_write_;
    if (op.raw) {
        asio::async_write(ws.next_layer(), asio::buffer(op.frame.data), std::move(done));
        return;
    }
    switch (op.frame.type) {
        case WsFrameType::Text:
            ws.text(true);
            ws.async_write(asio::buffer(op.frame.data), std::move(done));
            return;
        case WsFrameType::Binary:
            ws.binary(true);
            ws.async_write(asio::buffer(op.frame.data), std::move(done));
            return;
        case WsFrameType::Ping:
        case WsFrameType::Pong:
            current_ping_ = websocket::ping_data(op.frame.data.data(), op.frame.data.size());
            if (op.frame.type == WsFrameType::Ping)
                ws.async_ping(current_ping_, std::move(done));
            else
                ws.async_pong(current_ping_, std::move(done));
            return;
        case WsFrameType::Close:
            closing_.store(true);
            current_close_ =
                websocket::close_reason(op.frame.close_code ? op.frame.close_code : static_cast<std::uint16_t>(1000));
            current_close_.reason = op.frame.data.substr(0, 123);
            ws.async_close(current_close_, std::move(done));
            return;
    }
}

template <class NextLayer>
void WsCoreImpl<NextLayer>::write_done(error_code ec) {
    WriteOp op = std::move(*current_write_);
    current_write_.reset();
    // The caller first: it may resume right here and queue its next write, which the call below
    // then takes.
    finish(op, ec, std::string(), true);
    write_next();
}

}  // namespace tolvek::net::detail
