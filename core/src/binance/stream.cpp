#include "binance/stream.hpp"

#include "base/log.hpp"
#include "binance/stream_messages.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "stream/stream_timing.hpp"
#include "stream/ws_events.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <random>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using stream_loop::ConnectionEvents;
using stream_loop::SocketEvent;

constexpr std::string_view kLog = "tolvek_core::binance";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string binance_book_ticker_stream(std::string_view key) {
    return fmt::format("{}@bookTicker", ascii_lower(key));
}

std::string binance_mark_price_stream(std::string_view key) {
    return fmt::format("{}@markPrice@1s", ascii_lower(key));
}

std::string binance_control_frame(std::uint64_t id, std::string_view method, std::string_view stream) {
    nlohmann::json frame = {{"id", id}, {"method", method}, {"params", nlohmann::json::array({stream})}};
    return frame.dump();
}

BinanceUsdmStreamUrls binance_usdm_stream_urls(std::string_view base, const SubscriptionRegistry& registry) {
    if (registry.empty())
        return BinanceUsdmStreamUrls{fmt::format("{}/public/ws/dummy", base), fmt::format("{}/market/ws/dummy", base)};
    std::string books;
    std::string marks;
    for (const auto& [key, subscribers] : registry) {
        if (!books.empty()) {
            books += '/';
            marks += '/';
        }
        // The symbol is outside text: encoded, so that it cannot change the address.
        const std::string symbol = net::percent_encode(key);
        books += binance_book_ticker_stream(symbol);
        marks += binance_mark_price_stream(symbol);
    }
    return BinanceUsdmStreamUrls{fmt::format("{}/public/stream?streams={}", base, books),
                                 fmt::format("{}/market/stream?streams={}", base, marks)};
}

namespace {

// The seed of a newly served symbol's book; nobody waits for it.
void start_book_seed(const asio::any_io_executor& executor, const net::HttpClient& client,
                     const std::shared_ptr<Shared<EngineState>>& state, const std::string& symbol,
                     const std::vector<Subscriber>& subscribers) {
    asio::co_spawn(executor, fetch_binance_initial_book_ticker(client, state, symbol, subscribers), asio::detached);
}

// One item of a connection. False when the connection is finished and the stream reconnects.
bool on_socket_event(SocketEvent& event, std::string_view which, BinanceMarketHandler& handler,
                     Shared<EngineState>& state, const SubscriptionRegistry& registry) {
    switch (event.kind) {
        case SocketEvent::Kind::Frame:
            // Pings are answered by the transport with their payload; binary and pong frames carry
            // nothing here.
            if (event.frame.type == net::WsFrameType::Text) handler.handle(event.frame.data, state, registry);
            return event.frame.type != net::WsFrameType::Close;
        case SocketEvent::Kind::ReadError:
            log::error(kLog, "Binance {} WS read error: {}", which, event.error);
            return false;
        case SocketEvent::Kind::End:
            return false;
        case SocketEvent::Kind::Tick:
            return true;
    }
    return true;
}

struct UsdmConnections {
    net::WsConnection& book;  // /public: book tickers
    net::WsConnection& mark;  // /market: mark prices
    ConnectionEvents& book_events;
    ConnectionEvents& mark_events;
};

// The reading loop of one connection cycle. True when the command channel closed (the task ends),
// false when the stream reconnects.
asio::awaitable<bool> serve_connections(UsdmConnections& conns, net::AsyncNotify& wake, SubscriptionRegistry& registry,
                                        BinanceMarketHandler& handler,
                                        const std::shared_ptr<Shared<EngineState>>& state,
                                        net::UnboundedReceiver<StreamCommand>& commands, std::minstd_rand& rng) {
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t id = 1;
    for (;;) {
        // Each wait starts its look at a random source, so that none can starve the others.
        const unsigned first = static_cast<unsigned>(rng() % 3);
        bool took = false;
        for (unsigned k = 0; k < 3 && !took; ++k) {
            const unsigned source = (first + k) % 3;
            if (source == 0) {
                auto command = commands.try_recv();
                if (!command) {
                    if (commands.is_closed()) co_return true;
                    continue;
                }
                took = true;
                const SubscriptionChange change = update_subscriptions(registry, *command);
                if (change.new_key) {
                    const std::string& key = *change.new_key;
                    std::string book_frame = binance_control_frame(id++, "SUBSCRIBE", binance_book_ticker_stream(key));
                    auto sent = co_await conns.book.send_text(std::move(book_frame));
                    if (!sent) co_return false;  // the key stays registered and is in the next addresses
                    std::string mark_frame = binance_control_frame(id++, "SUBSCRIBE", binance_mark_price_stream(key));
                    sent = co_await conns.mark.send_text(std::move(mark_frame));
                    if (!sent) co_return false;
                    log::info(kLog, "Binance shared: +subscribe {}", key);
                    start_book_seed(executor, net::HttpClient(), state, key, registry.at(key));
                }
                for (const std::string& key : change.emptied_keys) {
                    std::string book_frame =
                        binance_control_frame(id++, "UNSUBSCRIBE", binance_book_ticker_stream(key));
                    auto sent = co_await conns.book.send_text(std::move(book_frame));
                    (void)sent;  // a broken connection shows at its next read
                    std::string mark_frame = binance_control_frame(id++, "UNSUBSCRIBE", binance_mark_price_stream(key));
                    sent = co_await conns.mark.send_text(std::move(mark_frame));
                    (void)sent;
                    log::info(kLog, "Binance shared: -unsubscribe {}", key);
                }
            } else {
                ConnectionEvents& events = source == 1 ? conns.book_events : conns.mark_events;
                auto event = events.try_pop();
                if (!event) continue;
                took = true;
                if (!on_socket_event(*event, source == 1 ? "public" : "market", handler, *state, registry))
                    co_return false;
            }
        }
        if (!took) co_await wake.wait();
    }
}

}  // namespace

asio::awaitable<void> run_binance_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                net::UnboundedReceiver<StreamCommand> commands) {
    co_await binance_shared_stream_loop(std::move(state), std::move(commands));
}

asio::awaitable<void> binance_shared_stream_loop(std::shared_ptr<Shared<EngineState>> state,
                                                 net::UnboundedReceiver<StreamCommand> commands) {
    SubscriptionRegistry registry;
    BinanceMarketHandler handler;
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<net::AsyncNotify>(executor);
    commands.set_waker([wake] { wake->notify(); });
    std::minstd_rand rng(std::random_device{}());

    for (;;) {
        // Commands queued while disconnected only change the registry: the new addresses carry them.
        for (const StreamCommand& command : commands.drain()) update_subscriptions(registry, command);

        const StreamTimings timings = stream_timings();
        const BinanceUsdmStreamUrls urls =
            binance_usdm_stream_urls(net::endpoints::base(kBinanceUsdmWsEndpoint), registry);
        auto book = co_await net::ws_connect(urls.public_url);
        if (!book) {
            log::error(kLog, "Binance public WS connect error: {}", book.error().message);
            co_await net::sleep_for(timings.reconnect_delay);
            continue;
        }
        auto mark = co_await net::ws_connect(urls.market_url);
        if (!mark) {
            log::error(kLog, "Binance market WS connect error: {}", mark.error().message);
            co_await net::sleep_for(timings.reconnect_delay);
            (*book)->drop();
            continue;
        }
        log::info(kLog, "Binance shared WS: connected /public + /market ({} symbols)", registry.size());
        const net::HttpClient client;
        for (const auto& [key, subscribers] : registry) start_book_seed(executor, client, state, key, subscribers);

        ConnectionEvents book_events(executor, *book, std::chrono::milliseconds(0), wake);
        ConnectionEvents mark_events(executor, *mark, std::chrono::milliseconds(0), wake);
        UsdmConnections conns{**book, **mark, book_events, mark_events};
        const bool closed = co_await serve_connections(conns, *wake, registry, handler, state, commands, rng);
        if (closed) co_return;  // the events' destructors drop both connections
        log::warn(kLog, "Binance shared WS: reconnecting in 3s...");
        co_await net::sleep_for(timings.reconnect_delay);
        book_events.stop();
        mark_events.stop();
    }
}

}  // namespace tolvek
