#include "stream/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tolvek::stream {
namespace {

namespace asio = boost::asio;

static_assert(kFramePadding <= net::kWsFramePadding, "the transport's views carry the padding the kit promises");

asio::awaitable<void> write_one(std::weak_ptr<net::WsConnection> weak, net::WsFrame frame,
                                std::shared_ptr<std::function<void(std::string)>> fail) {
    auto connection = weak.lock();
    if (!connection) co_return;
    auto sent = co_await connection->send(std::move(frame));
    if (!sent && *fail) (*fail)(sent.error());
}

}  // namespace

net::awaitable<Link::ConnectResult> Link::connect(std::string url, net::WsConnectOptions options) {
    auto connected = co_await net::ws_connect(url, std::move(options));
    if (!connected) {
        // The transport says which failure it was; venues word the two they name themselves.
        ConnectError error{ConnectError::Kind::Other, std::move(connected.error().message)};
        if (connected.error().kind == net::WsConnectFailure::NoHost) error.kind = ConnectError::Kind::NoHost;
        if (connected.error().kind == net::WsConnectFailure::NoIpv4Address)
            error.kind = ConnectError::Kind::NoIpv4Address;
        co_return std::unexpected(std::move(error));
    }
    auto link = std::make_shared<Link>(std::move(*connected), co_await asio::this_coro::executor);
    link->url_ = std::move(url);
    co_return link;
}

Link::Link(std::shared_ptr<net::WsConnection> connection, net::asio::any_io_executor executor)
    : connection_(std::move(connection)), executor_(std::move(executor)) {}

Link::~Link() {
    connection_->drop();
}

net::awaitable<ReadResult> Link::read() {
    ReadResult result;
    if (ended_.load(std::memory_order_relaxed)) co_return result;
    // The frame stays where the transport read it, padded for the parser, until the next read.
    net::WsReadResult view = co_await connection_->read();
    if (!view) {
        ended_.store(true, std::memory_order_relaxed);
        result.kind = ReadResult::Kind::Error;
        result.error = std::move(view.error());
        co_return result;
    }
    if (view->end) {
        ended_.store(true, std::memory_order_relaxed);
        co_return result;
    }
    result.kind = ReadResult::Kind::Frame;
    result.frame.type = view->type;
    result.frame.data = view->data;
    result.frame.close_code = view->close_code;
    co_return result;
}

Clock::time_point Link::last_frame_at() const noexcept {
    return connection_->last_frame_at();
}

void Link::on_write_failure(std::function<void(std::string)> callback) {
    on_failure_ = std::move(callback);
}

void Link::post(Outgoing frame) {
    // The failure callback is called at most once, from whichever write fails first.
    auto self = weak_from_this();
    auto fail = std::make_shared<std::function<void(std::string)>>([self](std::string error) {
        auto link = self.lock();
        if (!link || link->failed_.exchange(true)) return;
        if (link->on_failure_) link->on_failure_(std::move(error));
    });
    // Spawned writes start in the order they were posted (one executor, FIFO), and the connection
    // queues them in that order.
    asio::co_spawn(executor_, write_one(connection_, net::WsFrame(frame.type, std::move(frame.data)), fail),
                   asio::detached);
}

net::awaitable<std::expected<void, std::string>> Link::send(Outgoing frame) {
    net::WsFrame ws(frame.type, std::move(frame.data));
    co_return co_await connection_->send(std::move(ws));
}

void Link::drop() {
    connection_->drop();
}

}  // namespace tolvek::stream
