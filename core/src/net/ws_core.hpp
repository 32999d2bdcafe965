// Internal: the machinery behind WsConnection, shared by the client and the server core.
// Everything that touches the Beast stream runs on the connection's strand: the reads the consumer
// asks for, and the queued writes, one after the other.
#pragma once

#include "net/ws_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace tolvek::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The end of one write: the error, and the text for the caller when it is not the transport's own.
using WriteHandler = asio::any_completion_handler<void(error_code, std::string)>;

struct WriteOp {
    WsFrame frame;
    bool raw = false;  // frame.data goes to the socket as it is
    WriteHandler handler;
    // The handler's executor, holding work on it until the write has ended.
    asio::any_io_executor handler_ex;
};

// Queued writes per connection: a writer that cannot keep up makes later writes fail at once.
inline constexpr std::size_t kWsWriteQueue = 4096;
// Control frames kept for the consumer between two reads; beyond that the oldest go (the transport
// has answered every ping already, and a Close is always the last of them).
inline constexpr std::size_t kWsControlSlots = 16;

std::string describe_read_error(const error_code& ec);

using ReadHandler = asio::any_completion_handler<void(WsReadResult)>;

class WsCore : public std::enable_shared_from_this<WsCore> {
public:
    virtual ~WsCore() = default;

    // Queues the frame and waits until it is written. The first write of an idle connection starts
    // at once on the strand (right here when the caller runs on the strand's own thread); the
    // caller resumes from the write's completion, on its own executor.
    asio::awaitable<std::expected<void, std::string>> write(WsFrame frame, bool raw = false) {
        if (dead_.load()) co_return std::unexpected(std::string("WebSocket connection closed"));
        auto initiation = [this](auto handler, WsFrame f, bool r) {
            auto ex = asio::get_associated_executor(handler, strand_);
            enqueue_write(WriteOp{std::move(f), r, WriteHandler(std::move(handler)),
                                  asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked)});
        };
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec, message] = co_await asio::async_initiate<decltype(token), void(error_code, std::string)>(
            std::move(initiation), token, std::move(frame), raw);
        if (ec) co_return std::unexpected(message.empty() ? "WebSocket write failed: " + ec.message() : message);
        co_return std::expected<void, std::string>{};
    }

    // Starts a read for the handler from any thread; completes it through `handler_ex` (the
    // handler's own executor). `seq` tells this read apart for a cancellation that comes late.
    virtual void async_read(ReadHandler handler, asio::any_io_executor handler_ex, asio::cancellation_slot slot,
                            std::uint64_t seq) = 0;
    virtual void drop() = 0;
    virtual void stall() = 0;

    std::uint64_t next_read_seq() { return read_seq_.fetch_add(1) + 1; }

    std::chrono::steady_clock::time_point last_frame_at() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_frame_.load(std::memory_order_relaxed)));
    }
    void touch() {
        last_frame_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // The connection's strand: every operation on the Beast stream runs there.
    const asio::any_io_executor& executor() const { return strand_; }

    HttpHeaders handshake_headers;

protected:
    WsCore(const asio::any_io_executor& ex, std::size_t write_queue) : strand_(ex), write_capacity_(write_queue) {
        touch();
    }

    // Writes go out one at a time, in the order they were queued: the strand writes the first
    // waiting one, and each completion starts the next. A write beyond the queue fails at once.
    void enqueue_write(WriteOp op) {
        bool queued = false;
        bool begin = false;
        {
            std::lock_guard lock(write_mutex_);
            if (write_queue_.size() < write_capacity_) {
                write_queue_.push_back(std::move(op));
                queued = true;
                begin = writes_started_ && !writing_;
                if (begin) writing_ = true;
            }
        }
        if (!queued) {
            // Not from inside the initiation: the caller resumes from its executor's queue.
            auto ex = op.handler_ex;
            asio::post(ex, [h = std::move(op.handler)]() mutable {
                std::move(h)(asio::error::no_buffer_space, std::string("WebSocket write queue full or closed"));
            });
            return;
        }
        if (begin) asio::dispatch(strand_, [self = shared_from_this()] { self->write_next(); });
    }

    // After the handshake: writes queued before it go out now.
    void start_writes() {
        bool begin = false;
        {
            std::lock_guard lock(write_mutex_);
            writes_started_ = true;
            begin = !writing_ && !write_queue_.empty();
            if (begin) writing_ = true;
        }
        if (begin) asio::dispatch(strand_, [self = shared_from_this()] { self->write_next(); });
    }

    // The next write to make, or none: the connection is idle then. Any thread.
    std::optional<WriteOp> take_write() {
        std::lock_guard lock(write_mutex_);
        if (write_queue_.empty()) {
            writing_ = false;
            return std::nullopt;
        }
        WriteOp op = std::move(write_queue_.front());
        write_queue_.pop_front();
        return op;
    }

    // On the strand: writes the next queued frame, or leaves the connection idle.
    virtual void write_next() = 0;

    // Hands the result to the write's caller on its own executor: from a transport completion at
    // once when this thread runs that executor, else through its queue (a write that fails before
    // anything is sent may still be inside its caller's initiation).
    static void finish(WriteOp& op, error_code ec, std::string message, bool from_completion) {
        auto ex = std::move(op.handler_ex);
        auto resume = [h = std::move(op.handler), ec, m = std::move(message)]() mutable { std::move(h)(ec, std::move(m)); };
        if (from_completion)
            asio::dispatch(ex, std::move(resume));
        else
            asio::post(ex, std::move(resume));
    }

    asio::any_io_executor strand_;
    std::mutex write_mutex_;
    std::deque<WriteOp> write_queue_;  // waiting, not the one being written
    std::size_t write_capacity_;
    bool writing_ = false;         // a write is under way or about to start on the strand
    bool writes_started_ = false;  // the handshake is done: writes may go out
    std::atomic<bool> dead_{false};
    std::atomic<bool> closing_{false};  // we sent a Close frame
    std::atomic<std::uint64_t> read_seq_{0};
    std::atomic<std::chrono::steady_clock::rep> last_frame_{0};
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The reader/writer machinery for one stream type. Defined in ws_core_impl.hpp and compiled once
// per stream type (ws_core_plain.cpp, ws_core_tls.cpp): Beast's WebSocket code is by far the
// heaviest template code of the build, so no other unit instantiates it.
template <class NextLayer>
class WsCoreImpl final : public WsCore {
public:
    // `write_queue`: writes that may wait at once; beyond them a write fails at once.
    WsCoreImpl(const asio::any_io_executor& ex, NextLayer&& next, std::size_t write_queue = kWsWriteQueue);

    websocket::stream<NextLayer> ws;

    // Client side: the opening handshake with extra header lines; the TCP (and TLS) connection
    // must already stand, and the lowest layer's expiry bounds it. Fills `handshake_headers` from
    // the answer.
    asio::awaitable<error_code> client_handshake(websocket::response_type& res, std::string host, std::string target,
                                                 HttpHeaders extra_headers, std::chrono::steady_clock::duration timeout,
                                                 std::size_t max_message_bytes);
    // Server side: accepts the upgrade request already read; a message from the peer longer than
    // `max_message_bytes` fails the read.
    asio::awaitable<error_code> server_accept(const beast::http::request<beast::http::string_body>& req,
                                              HttpHeaders request_headers, std::size_t max_message_bytes);

    // Lets the queued writes go out once the handshake is done.
    void start();
    void drop() override;
    void stall() override;
    void async_read(ReadHandler handler, asio::any_io_executor handler_ex, asio::cancellation_slot slot,
                    std::uint64_t seq) override;

    // Read machinery; strand only unless said otherwise.
    struct ReadCompletion;
    void begin_read(ReadHandler handler, asio::any_io_executor handler_ex, asio::cancellation_slot slot,
                    std::uint64_t seq, bool on_strand);
    void on_read_done(const error_code& ec);
    void cancel_read(std::uint64_t seq);
    void wake_reader();
    // The io_context went down with a transport read pending: its handler is being destroyed.
    void abandon_reader();

private:
    struct Control {
        WsFrameType type = WsFrameType::Ping;
        std::uint16_t code = 0;
        std::uint8_t size = 0;
        std::array<char, 125 + kWsFramePadding> bytes{};
    };
    enum class Held { None, Data, Control };
    enum class Final { None, End, Error };

    void configure(std::size_t max_message_bytes);
    void release_held();
    std::optional<WsReadResult> ready();
    void start_transport_read();
    void complete(ReadHandler handler, const asio::any_io_executor& handler_ex, asio::cancellation_slot slot,
                  WsReadResult result, bool may_run_inline, bool on_strand);
    void complete_waiter(WsReadResult result, bool may_run_inline);
    void push_control(WsFrameType type, std::string_view payload, std::uint16_t code);
    void write_next() override;
    void write_done(error_code ec);

    // The write under way, and what its frame needs to stay alive until Beast has sent it.
    std::optional<WriteOp> current_write_;
    websocket::ping_data current_ping_;
    websocket::close_reason current_close_;

    beast::flat_buffer buffer_;
    Held held_ = Held::None;
    std::array<Control, kWsControlSlots> controls_{};
    std::size_t control_head_ = 0;
    std::size_t control_count_ = 0;
    bool reading_ = false;  // a transport read is in flight
    bool stalled_ = false;  // stall(): neither reads nor writes, the socket stays open
    bool data_ready_ = false;
    WsFrameType data_type_ = WsFrameType::Text;
    Final final_ = Final::None;
    bool final_reported_ = false;
    std::string final_error_;

    std::optional<ReadHandler> waiter_;
    asio::any_io_executor waiter_ex_;
    asio::any_io_executor waiter_work_;  // keeps the waiter's context from running out of work
    asio::cancellation_slot waiter_slot_;
    std::uint64_t waiter_seq_ = 0;
    bool waiter_on_strand_ = false;  // the waiter runs on the strand: it may resume inline
};

extern template class WsCoreImpl<PlainStream>;
extern template class WsCoreImpl<TlsStream>;

// TLS client set-up and handshake: SNI and host-name (or IP address) verification, the offered
// ALPN protocols. A set-up step that fails is an error of its own (a message, no handshake).
struct TlsSetupError {
    std::string message;
};
asio::awaitable<std::expected<error_code, TlsSetupError>> tls_client_handshake(WsCoreImpl<TlsStream>& core,
                                                                               const std::string& host,
                                                                               const std::vector<std::string>& alpn);

}  // namespace tolvek::net::detail
