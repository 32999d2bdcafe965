// The Bitbank depth stream task on the stream kit: the Socket.IO handshake as the opening step,
// two room joins per pair, the server's "2" as the only sign of life.
#include "base/log.hpp"
#include "bitbank/rest.hpp"
#include "bitbank/stream.hpp"
#include "stream/kit.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

// One text frame per room, in the order the rooms are joined or left.
std::vector<stream::Outgoing> room_frames(const stream::KeyBatch& batch, bool join) {
    std::vector<stream::Outgoing> out;
    out.reserve(batch.keys.size() * 2);
    for (const std::string& pair : batch.keys)
        for (std::string& frame : join ? bitbank_join_frames(pair) : bitbank_leave_frames(pair))
            out.push_back(stream::Outgoing::text(std::move(frame)));
    return out;
}

// The Engine.IO open packet, the namespace connect and its acknowledgement. Any other first
// frame, a failed send or a frame other than the acknowledgement fails the handshake. Leaves the
// server's limit (unscaled, for the log line) in `limit` and a new connection's empty books.
boost::asio::awaitable<std::expected<void, std::string>> open_socket_io(
    stream::OpenContext& open, std::shared_ptr<BitbankDepthHandler> handler,
    std::shared_ptr<std::chrono::milliseconds> limit) {
    const auto deadline = stream::Clock::now() + stream::kLoginTimeout.get();
    stream::OpenRead first = co_await open.next(deadline);
    if (first.kind != stream::OpenRead::Kind::Frame || first.frame.type != net::WsFrameType::Text)
        co_return std::unexpected(std::string("no open packet"));
    const std::optional<BitbankOpenPacket> packet = read_bitbank_open_packet(first.frame.data);
    if (!packet) co_return std::unexpected(std::string("no open packet"));
    if (packet->valid)
        log::info(kBitbankLogTarget, "Bitbank EIO: pingInterval={}ms, pingTimeout={}ms, total={}ms",
                  packet->ping_interval_ms, packet->ping_timeout_ms, packet->ping_limit().count());

    std::string connect(kBitbankNamespaceConnect);
    auto sent = co_await open.send_text(std::move(connect));
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    stream::OpenRead ack = co_await open.next(deadline);
    if (ack.kind != stream::OpenRead::Kind::Frame || ack.frame.type != net::WsFrameType::Text ||
        !is_bitbank_namespace_ack(ack.frame.data))
        co_return std::unexpected(std::string("no namespace acknowledgement"));
    log::info(kBitbankLogTarget, "Bitbank socket.io: namespace connected");

    handler->reset();
    *limit = packet->ping_limit();
    const double scaled = static_cast<double>(limit->count()) * kBitbankPingLimitScale.get();
    open.set_silence_limit(stream::Millis(static_cast<std::int64_t>(scaled)));
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<void> run_bitbank_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                       stream::SharedStreamInput input) {
    auto handler = std::make_shared<BitbankDepthHandler>();
    auto limit = std::make_shared<std::chrono::milliseconds>(kBitbankDefaultPingLimit);

    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "depth";
    link.url = [](const std::vector<std::string>&) { return bitbank_stream_url(); };
    link.subscribe_frames = [](const stream::KeyBatch& batch) { return room_frames(batch, true); };
    link.unsubscribe_frames = [](const stream::KeyBatch& batch) { return room_frames(batch, false); };
    link.open = [handler, limit](stream::OpenContext& open) { return open_socket_io(open, handler, limit); };
    plan.links.push_back(std::move(link));
    plan.max_keys_per_frame = 1;

    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        if (frame.type != net::WsFrameType::Text) return;
        BitbankFrameOutcome out = handler->handle_padded_text(frame.data, context.registry(), *state);
        if (out.server_ping) context.mark_alive();
        if (out.reply) context.reply_text(std::move(*out.reply));
    };
    plan.on_keys_removed = [handler](const std::vector<std::string>& keys) {
        for (const std::string& pair : keys) handler->remove_pair(pair);
    };

    // The server pings; the client does not. Only its "2" counts as life.
    plan.silence.limit = kBitbankDefaultPingLimit;
    plan.silence.check_every = kBitbankPingCheckInterval.get();
    plan.silence.handler_marks_alive = true;
    plan.silence.on_silent = [limit](std::size_t) {
        log::warn(kBitbankLogTarget, "Bitbank socket.io: no ping from server in {}ms, reconnecting", limit->count());
    };
    plan.end_only_when_connected = true;

    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kBitbankLogTarget, "Bitbank socket.io connect error: {}", error.message);
    };
    plan.log.open_error = [](std::size_t, std::string_view) {
        log::error(kBitbankLogTarget, "Bitbank socket.io: handshake failed");
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kBitbankLogTarget, "Bitbank socket.io: connected ({} subscriptions)", count);
    };
    plan.log.subscribed = [](const std::string& pair) {
        log::info(kBitbankLogTarget, "Bitbank: +subscribe depth {}", pair);
    };
    plan.log.unsubscribed = [](const std::string& pair) {
        log::info(kBitbankLogTarget, "Bitbank: -unsubscribe depth {}", pair);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kBitbankLogTarget, "Bitbank socket.io read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kBitbankLogTarget, "Bitbank socket.io: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
