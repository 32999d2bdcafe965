// Internal: the machinery behind WsConnection, shared by the client and the server core.
// Everything that touches the Beast stream runs on the connection's strand: the reads the consumer
// asks for, and one writer coroutine that takes queued writes in turn.
#pragma once

#include "net/ws_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

#include <array>
#include <atomic>

namespace tolvek::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

using WriteDone = asio::experimental::concurrent_channel<void(error_code, std::string)>;

struct WriteOp {
    WriteOp() = default;
    WriteOp(WsFrame f, std::shared_ptr<WriteDone> d, bool r = false)
        : frame(std::move(f)), done(std::move(d)), raw(r) {}
    WsFrame frame;
    std::shared_ptr<WriteDone> done;
    bool raw = false;  // frame.data goes to the socket as it is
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

    asio::awaitable<std::expected<void, std::string>> write(WsFrame frame, bool raw = false) {
        if (dead_.load()) co_return std::unexpected(std::string("WebSocket connection closed"));
        auto done = std::make_shared<WriteDone>(co_await asio::this_coro::executor, 1);
        if (!writes_.try_send(error_code{}, WriteOp(std::move(frame), done, raw)))
            co_return std::unexpected(std::string("WebSocket write queue full or closed"));
        error_code ec;
        auto message = co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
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
    WsCore(const asio::any_io_executor& ex, std::size_t write_queue) : strand_(ex), writes_(ex, write_queue) {
        touch();
    }

    asio::any_io_executor strand_;
    asio::experimental::concurrent_channel<void(error_code, WriteOp)> writes_;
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

    // Starts the writer once the handshake is done.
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
    static asio::awaitable<void> writer(std::weak_ptr<WsCoreImpl> weak);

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
