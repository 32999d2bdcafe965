#include "binance_spot/private_stream.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "binance_spot/user_data.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/ws_client.hpp"
#include "stream/stream_timing.hpp"
#include "stream/ws_events.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <stop_token>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using stream_loop::ConnectionEvents;
using stream_loop::SocketEvent;

constexpr std::string_view kLog = "tolvek_core::binance_spot";

// A timer beside the connection's events: fires once after `first` and then every `period` (zero:
// once only), counting its firings and waking the loop. Stopped when the run ends, so that no
// pending wait outlives it.
class LoopTimer {
public:
    LoopTimer(const asio::any_io_executor& executor, std::shared_ptr<net::AsyncNotify> wake,
              std::chrono::milliseconds first, std::chrono::milliseconds period)
        : fired_(std::make_shared<std::atomic<unsigned>>(0)) {
        asio::co_spawn(executor, run(stop_.get_token(), fired_, std::move(wake), first, period), asio::detached);
    }
    ~LoopTimer() { stop_.request_stop(); }
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Takes one firing, if any happened.
    bool take() {
        unsigned n = fired_->load();
        while (n > 0) {
            if (fired_->compare_exchange_weak(n, n - 1)) return true;
        }
        return false;
    }

private:
    static asio::awaitable<void> run(std::stop_token stop, std::shared_ptr<std::atomic<unsigned>> fired,
                                     std::shared_ptr<net::AsyncNotify> wake, std::chrono::milliseconds first,
                                     std::chrono::milliseconds period) {
        auto wait = first;
        for (;;) {
            if (!co_await net::sleep_for(wait, stop)) co_return;
            fired->fetch_add(1);
            wake->notify();
            if (period.count() <= 0) co_return;
            wait = period;
        }
    }

    std::stop_source stop_;
    std::shared_ptr<std::atomic<unsigned>> fired_;
};

enum class Subscribe { Subscribed, Refused, Closed, TimedOut };

// Waits for the answer to the subscription request (id 1) until the deadline.
asio::awaitable<Subscribe> await_subscription(const std::string& account_id, ConnectionEvents& events,
                                              LoopTimer& deadline, net::AsyncNotify& wake, std::minstd_rand& rng) {
    for (;;) {
        // Random start of the look when both sources are ready.
        const bool deadline_first = (rng() & 1u) != 0;
        if (deadline_first && deadline.take()) co_return Subscribe::TimedOut;
        if (auto event = events.try_pop()) {
            switch (event->kind) {
                case SocketEvent::Kind::Frame:
                    if (event->frame.type == net::WsFrameType::Text) {
                        const auto answer = parse_binance_spot_subscribe_answer(event->frame.data);
                        if (!answer) break;
                        if (answer->status == 200) {
                            log::info(kLog, "BinanceSpot private WS: subscribe.signature OK (account {}) response: {}",
                                      account_id, event->frame.data);
                            co_return Subscribe::Subscribed;
                        }
                        log::warn(
                            kLog,
                            "BinanceSpot subscribe.signature failed: {} (status {}) — REST pollingにフォールバック",
                            answer->error_msg, answer->status);
                        co_return Subscribe::Refused;
                    }
                    if (event->frame.type == net::WsFrameType::Close) co_return Subscribe::Closed;
                    break;  // pings are answered by the transport
                case SocketEvent::Kind::End:
                    co_return Subscribe::Closed;
                case SocketEvent::Kind::ReadError:
                case SocketEvent::Kind::Tick:
                    break;  // a read error is dropped: the deadline still ends the wait
            }
            continue;
        }
        if (!deadline_first && deadline.take()) co_return Subscribe::TimedOut;
        co_await wake.wait();
    }
}

// The subscribed connection: pings on the timer, balance events merged into the engine state.
asio::awaitable<void> serve_subscribed(const std::string& account_id, net::WsConnection& conn, ConnectionEvents& events,
                                       LoopTimer& pings, net::AsyncNotify& wake, Shared<EngineState>& state,
                                       std::minstd_rand& rng) {
    std::uint64_t ping_id = 100;
    for (;;) {
        const bool timer_first = (rng() & 1u) != 0;
        if (timer_first && pings.take()) {
            std::string ping = binance_spot_ping_request(++ping_id);
            auto sent = co_await conn.send_text(std::move(ping));
            (void)sent;  // a broken connection shows at its next read
            continue;
        }
        if (auto event = events.try_pop()) {
            switch (event->kind) {
                case SocketEvent::Kind::Frame:
                    if (event->frame.type == net::WsFrameType::Text) {
                        auto changes = binance_spot_balance_changes(event->frame.data);
                        if (!changes) break;
                        log::info(kLog, "BinanceSpot private WS: outboundAccountPosition (account {})", account_id);
                        if (!changes->is_array()) break;
                        auto guard = state.lock();
                        merge_binance_spot_balances(*guard, account_id, *changes);
                        break;
                    }
                    if (event->frame.type == net::WsFrameType::Close) {
                        log::warn(kLog, "BinanceSpot private WS closed");
                        co_return;
                    }
                    break;
                case SocketEvent::Kind::End:
                    log::warn(kLog, "BinanceSpot private WS closed");
                    co_return;
                case SocketEvent::Kind::ReadError:
                    log::warn(kLog, "BinanceSpot private WS error: {}", event->error);
                    co_return;
                case SocketEvent::Kind::Tick:
                    break;
            }
            continue;
        }
        if (!timer_first && pings.take()) {
            std::string ping = binance_spot_ping_request(++ping_id);
            auto sent = co_await conn.send_text(std::move(ping));
            (void)sent;
            continue;
        }
        co_await wake.wait();
    }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_binance_spot_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> state) {
    const StreamTimings timings = stream_timings();
    std::string url = net::endpoints::base(kBinanceSpotWsApiEndpoint) + "/ws-api/v3";
    auto connected = co_await net::ws_connect(std::move(url));
    if (!connected) co_return std::unexpected(std::move(connected.error().message));
    std::shared_ptr<net::WsConnection> conn = *connected;

    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<net::AsyncNotify>(executor);
    ConnectionEvents events(executor, conn, std::chrono::milliseconds(0), wake);
    std::minstd_rand rng(std::random_device{}());

    auto timestamp = timestamp_ms_string();
    if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
    auto request = binance_spot_subscribe_request(api_key, secret, parse_u64_decimal(*timestamp).value_or(0));
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto sent = co_await conn->send_text(std::move(*request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    Subscribe outcome;
    {
        LoopTimer deadline(executor, wake, timings.binance_spot_subscribe_timeout, std::chrono::milliseconds(0));
        outcome = co_await await_subscription(account_id, events, deadline, *wake, rng);
    }
    switch (outcome) {
        case Subscribe::Refused:
            co_return std::expected<void, std::string>{};
        case Subscribe::Closed:
            co_return std::unexpected(std::string("BinanceSpot private WS: closed before subscribe"));
        case Subscribe::TimedOut:
            co_return std::unexpected(std::string("BinanceSpot private WS: subscribe timeout"));
        case Subscribe::Subscribed:
            break;
    }
    LoopTimer pings(executor, wake, timings.binance_spot_ping_interval, timings.binance_spot_ping_interval);
    co_await serve_subscribed(account_id, *conn, events, pings, *wake, *state, rng);
    co_return std::expected<void, std::string>{};
}

}  // namespace tolvek
