#include "stream/ws_events.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace tolvek::stream_loop {

namespace asio = boost::asio;

struct ConnectionEvents::Core {
    Core(const asio::any_io_executor& executor, std::shared_ptr<net::WsConnection> conn,
         std::shared_ptr<net::AsyncNotify> w)
        : connection(std::move(conn)), wake(std::move(w)), strand(asio::make_strand(executor)), timer(strand) {}

    void push(SocketEvent event) {
        {
            std::lock_guard lock(mutex);
            if (stopped.load()) return;
            queue.push_back(std::move(event));
        }
        wake->notify();
    }

    std::mutex mutex;
    std::deque<SocketEvent> queue;
    std::atomic<bool> stopped{false};
    std::shared_ptr<net::WsConnection> connection;
    std::shared_ptr<net::AsyncNotify> wake;
    // The timer is touched only on this strand: by the ticker and by the cancel that stop() posts.
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
};

namespace {

asio::awaitable<void> read_frames(std::shared_ptr<ConnectionEvents::Core> core,
                                  std::shared_ptr<net::WsConnection> connection);

asio::awaitable<void> tick(std::shared_ptr<ConnectionEvents::Core> core, std::chrono::milliseconds period);

}  // namespace

ConnectionEvents::ConnectionEvents(const net::asio::any_io_executor& executor,
                                   std::shared_ptr<net::WsConnection> connection,
                                   std::chrono::milliseconds ping_interval, std::shared_ptr<net::AsyncNotify> wake)
    : core_(std::make_shared<Core>(executor, connection, std::move(wake))) {
    asio::co_spawn(executor, read_frames(core_, std::move(connection)), asio::detached);
    if (ping_interval.count() > 0) asio::co_spawn(core_->strand, tick(core_, ping_interval), asio::detached);
}

ConnectionEvents::~ConnectionEvents() {
    stop();
}

std::optional<SocketEvent> ConnectionEvents::try_pop() {
    std::lock_guard lock(core_->mutex);
    if (core_->queue.empty()) return std::nullopt;
    SocketEvent event = std::move(core_->queue.front());
    core_->queue.pop_front();
    return event;
}

void ConnectionEvents::stop() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopped.exchange(true)) return;
        core_->queue.clear();
    }
    core_->connection->drop();
    auto core = core_;
    asio::post(core->strand, [core] { core->timer.cancel(); });
}

namespace {

asio::awaitable<void> read_frames(std::shared_ptr<ConnectionEvents::Core> core,
                                  std::shared_ptr<net::WsConnection> connection) {
    for (;;) {
        auto next = co_await connection->next();
        if (!next) {
            core->push(SocketEvent(SocketEvent::Kind::ReadError, std::move(next.error())));
            co_return;
        }
        if (!*next) {
            core->push(SocketEvent(SocketEvent::Kind::End));
            co_return;
        }
        core->push(SocketEvent(std::move(**next)));
    }
}

asio::awaitable<void> tick(std::shared_ptr<ConnectionEvents::Core> core, std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        if (core->stopped.load()) co_return;
        core->timer.expires_at(next);
        auto [ec] = co_await core->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || core->stopped.load()) co_return;
        core->push(SocketEvent(SocketEvent::Kind::Tick));
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + period;  // far behind: keep one interval between pings
    }
}

}  // namespace

}  // namespace tolvek::stream_loop
