// The event side of one stream connection: its incoming frames, the end of its stream and a
// periodic ping tick become events in one queue that the stream's loop takes in turn, together
// with its command channel. Only the stream loops include this header (it pulls in Asio).
#pragma once

#include "net/async.hpp"
#include "net/ws_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::stream_loop {

struct SocketEvent {
    enum class Kind {
        Frame,      // a frame of any type
        End,        // the incoming stream ended (after the peer's Close or a dropped connection)
        ReadError,  // reading failed; the connection is finished
        Tick,       // the ping interval elapsed
    };

    explicit SocketEvent(Kind k, std::string e = {}) : kind(k), error(std::move(e)) {}
    explicit SocketEvent(net::WsFrame f) : kind(Kind::Frame), frame(std::move(f)) {}

    Kind kind;
    net::WsFrame frame;
    std::string error;
};

// Reads one connection on its own coroutine and ticks every `ping_interval` (the first tick one
// interval after construction; zero = no ticks). Each new event notifies `wake`. The loop owning it
// polls try_pop() and its other sources, and waits on `wake` when all are empty.
class ConnectionEvents {
public:
    ConnectionEvents(const net::asio::any_io_executor& executor, std::shared_ptr<net::WsConnection> connection,
                     std::chrono::milliseconds ping_interval, std::shared_ptr<net::AsyncNotify> wake);
    // Stops (see stop()).
    ~ConnectionEvents();
    ConnectionEvents(const ConnectionEvents&) = delete;
    ConnectionEvents& operator=(const ConnectionEvents&) = delete;

    std::optional<SocketEvent> try_pop();

    // Drops the connection and the ticker; later events are discarded. Idempotent.
    void stop();

    struct Core;  // internal

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tolvek::stream_loop
