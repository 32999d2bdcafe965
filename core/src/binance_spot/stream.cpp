#include "binance_spot/stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "binance/event_members.hpp"
#include "binance/stream.hpp"
#include "exchange/frame_json.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"
#include "stream/stream_timing.hpp"
#include "stream/ws_events.hpp"

#include <fmt/format.h>

#include <random>

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace od = simdjson::ondemand;
using binance_frames::BinanceEventMembers;
using stream_loop::ConnectionEvents;
using stream_loop::SocketEvent;

constexpr std::string_view kLog = "tolvek_core::binance_spot";

}  // namespace

std::string binance_spot_stream_url(std::string_view base, const SubscriptionRegistry& registry) {
    if (registry.empty()) return fmt::format("{}/ws/dummy", base);
    std::string streams;
    for (const auto& [key, subscribers] : registry) {
        if (!streams.empty()) streams += '/';
        streams += binance_book_ticker_stream(net::percent_encode(key));
    }
    return fmt::format("{}/stream?streams={}", base, streams);
}

struct BinanceSpotBookHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::string symbol;  // reused upper-case copy

    void handle(std::string_view text, Shared<EngineState>& state, const SubscriptionRegistry& registry) {
        od::document doc;
        if (parser.iterate(buffer.view(text)).get(doc) != simdjson::SUCCESS) return;
        od::object payload;
        if (!frame_json::envelope_event(doc, payload)) return;

        BinanceEventMembers fields = BinanceEventMembers::book_ticker_only();
        if (binance_frames::read_binance_event(payload, fields) != simdjson::SUCCESS || !fields.symbol) return;
        symbol.assign(*fields.symbol);
        for (char& c : symbol)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        double bid_price = fields.b;
        const double bid_size = fields.B;
        double ask_price = fields.a;
        const double ask_size = fields.A;

        const std::uint64_t now = now_ms();
        auto it = registry.find(symbol);
        if (it == registry.end() || it->second.empty()) return;

        auto guard = state.lock();
        if (symbol.ends_with("JPY")) {
            // Yen books are kept in US dollars; without a rate a yen price would pass for dollars.
            const double rate = guard->usdjpy_rate;
            if (!(rate > 0)) return;
            bid_price /= rate;
            ask_price /= rate;
        }
        for (const Subscriber& sub : it->second) {
            TabState* tab = guard->find_tab(sub.tab_id);
            if (tab == nullptr) continue;
            LegBook& book = side_book(*tab, sub.side);
            if (bid_price > 0) book.best_bid_price = bid_price;
            if (bid_size > 0) book.best_bid_size = bid_size;
            if (ask_price > 0) book.best_ask_price = ask_price;
            if (ask_size > 0) book.best_ask_size = ask_size;
            book.updated_ms = now;
        }
    }
};

BinanceSpotBookHandler::BinanceSpotBookHandler() : impl_(std::make_unique<Impl>()) {}
BinanceSpotBookHandler::~BinanceSpotBookHandler() = default;

void BinanceSpotBookHandler::handle(std::string_view text, Shared<EngineState>& state,
                                    const SubscriptionRegistry& registry) {
    impl_->handle(text, state, registry);
}

namespace {

// The reading loop of one connection. True when the command channel closed (the task ends), false
// when the stream reconnects.
asio::awaitable<bool> serve_connection(net::WsConnection& conn, ConnectionEvents& events, net::AsyncNotify& wake,
                                       SubscriptionRegistry& registry, BinanceSpotBookHandler& handler,
                                       Shared<EngineState>& state, net::UnboundedReceiver<StreamCommand>& commands,
                                       std::minstd_rand& rng) {
    std::uint64_t id = 1;
    for (;;) {
        // Each wait starts its look at a random source, so that neither can starve the other.
        const bool commands_first = (rng() & 1u) != 0;
        bool took = false;
        for (int k = 0; k < 2 && !took; ++k) {
            if ((k == 0) == commands_first) {
                auto command = commands.try_recv();
                if (!command) {
                    if (commands.is_closed()) co_return true;
                    continue;
                }
                took = true;
                const SubscriptionChange change = update_subscriptions(registry, *command);
                if (change.new_key) {
                    std::string frame =
                        binance_control_frame(id++, "SUBSCRIBE", binance_book_ticker_stream(*change.new_key));
                    auto sent = co_await conn.send_text(std::move(frame));
                    if (!sent) co_return false;  // the key stays registered and is in the next address
                    log::info(kLog, "BinanceSpot shared: +subscribe {}", *change.new_key);
                }
                for (const std::string& key : change.emptied_keys) {
                    std::string frame = binance_control_frame(id++, "UNSUBSCRIBE", binance_book_ticker_stream(key));
                    auto sent = co_await conn.send_text(std::move(frame));
                    (void)sent;  // a broken connection shows at its next read
                    log::info(kLog, "BinanceSpot shared: -unsubscribe {}", key);
                }
            } else {
                auto event = events.try_pop();
                if (!event) continue;
                took = true;
                switch (event->kind) {
                    case SocketEvent::Kind::Frame:
                        // Pings are answered by the transport with their payload.
                        if (event->frame.type == net::WsFrameType::Text)
                            handler.handle(event->frame.data, state, registry);
                        else if (event->frame.type == net::WsFrameType::Close)
                            co_return false;
                        break;
                    case SocketEvent::Kind::ReadError:
                        log::error(kLog, "BinanceSpot shared WS read error: {}", event->error);
                        co_return false;
                    case SocketEvent::Kind::End:
                        co_return false;
                    case SocketEvent::Kind::Tick:
                        break;
                }
            }
        }
        if (!took) co_await wake.wait();
    }
}

}  // namespace

asio::awaitable<void> run_binance_spot_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                     net::UnboundedReceiver<StreamCommand> commands) {
    SubscriptionRegistry registry;
    BinanceSpotBookHandler handler;
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<net::AsyncNotify>(executor);
    commands.set_waker([wake] { wake->notify(); });
    std::minstd_rand rng(std::random_device{}());

    for (;;) {
        // Commands queued while disconnected only change the registry: the new address carries them.
        for (const StreamCommand& command : commands.drain()) update_subscriptions(registry, command);

        const StreamTimings timings = stream_timings();
        std::string url = binance_spot_stream_url(net::endpoints::base(kBinanceSpotWsEndpoint), registry);
        auto connected = co_await net::ws_connect(std::move(url));
        if (!connected) {
            log::error(kLog, "BinanceSpot shared WS connect error: {}", connected.error().message);
            co_await net::sleep_for(timings.reconnect_delay);
            continue;
        }
        log::info(kLog, "BinanceSpot shared WS: connected ({} symbols)", registry.size());
        ConnectionEvents events(executor, *connected, std::chrono::milliseconds(0), wake);
        const bool closed =
            co_await serve_connection(**connected, events, *wake, registry, handler, *state, commands, rng);
        if (closed) co_return;  // the events' destructor drops the connection
        log::warn(kLog, "BinanceSpot shared WS: reconnecting in 3s...");
        co_await net::sleep_for(timings.reconnect_delay);
        events.stop();
    }
}

}  // namespace tolvek
