// The CoinW shared market stream task on the stream kit: one connection, four channels per key,
// each key's funding interval read from its instrument before the key is subscribed.
#include "base/log.hpp"
#include "coinw/market.hpp"
#include "coinw/rest.hpp"
#include "coinw/stream.hpp"
#include "coinw/ws_protocol.hpp"
#include "net/url.hpp"
#include "stream/kit.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;

// Frames per second of one connection: CoinW takes 10 subscription requests per 2 s from an
// address, and a key costs four.
constexpr std::size_t kCoinwFramesPerSecond = 5;

// Reads the funding interval of every key the handler does not know yet, one request at a time
// (the frames of these keys wait for it); a failed or timed-out request stores nothing. Runs on
// the stream's strand, so the handler's table is written beside no frame.
asio::awaitable<void> fill_intervals(std::shared_ptr<CoinwMarketHandler> handler, net::HttpClient client,
                                     std::vector<std::string> keys, std::stop_token stop) {
    for (const std::string& key : keys) {
        if (stop.stop_requested()) co_return;
        if (handler->has_interval(key)) continue;
        auto request = fetch_coinw_funding_interval(client, key, kCoinwIntervalRequestTimeout.get());
        auto raced = co_await stream::race(std::move(request), stop);
        if (raced.index() != 0) co_return;
        if (const auto& hours = std::get<0>(raced)) handler->set_interval(key, *hours);
    }
}

// The opening step of a connection: the intervals of the keys it is about to subscribe.
asio::awaitable<std::expected<void, std::string>> open_market(stream::OpenContext& open,
                                                              std::shared_ptr<CoinwMarketHandler> handler,
                                                              net::HttpClient client, std::vector<std::string> keys) {
    co_await fill_intervals(std::move(handler), std::move(client), std::move(keys), open.stop());
    co_return std::expected<void, std::string>{};
}

std::vector<stream::Outgoing> frames_of(const stream::KeyBatch& batch, bool subscribe) {
    std::vector<stream::Outgoing> out;
    for (const std::string& key : batch.keys)
        for (std::string& text : subscribe ? coinw_market_subscribe_frames(key) : coinw_market_unsubscribe_frames(key))
            out.push_back(stream::Outgoing::text(std::move(text)));
    return out;
}

}  // namespace

asio::awaitable<void> run_coinw_shared_stream(EngineStateHandle state, stream::SharedStreamInput input) {
    // Named first: g++ 12 mishandles an aggregate temporary inside a co_await expression.
    CoinwStreamConnect connect;
    co_await run_coinw_shared_stream(std::move(state), std::move(input), std::move(connect));
}

asio::awaitable<void> run_coinw_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                              CoinwStreamConnect connect) {
    auto handler = std::make_shared<CoinwMarketHandler>();
    const net::HttpClient client(std::move(connect.http));
    // The keys of the connection being opened, as the kit gives them to the address builder (the
    // registry at the start of the cycle, in its order), for the opening step's interval reads.
    auto connect_keys = std::make_shared<std::vector<std::string>>();

    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "public";
    link.url = [url = coinw_ws_url(), connect_keys](const std::vector<std::string>& keys) {
        *connect_keys = keys;
        return url;
    };
    link.options = std::move(connect.ws);
    link.options.handshake_timeout = kCoinwConnectTimeout.get();
    link.open = [handler, client, connect_keys](stream::OpenContext& open) {
        return open_market(open, handler, client, *connect_keys);
    };
    link.subscribe_frames = [](const stream::KeyBatch& batch) { return frames_of(batch, true); };
    link.unsubscribe_frames = [](const stream::KeyBatch& batch) { return frames_of(batch, false); };
    plan.links.push_back(std::move(link));
    plan.prepare_keys = [handler, client](std::vector<std::string> keys, std::stop_token stop) {
        return fill_intervals(handler, client, std::move(keys), stop);
    };
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // Binary frames carry nothing here; pongs and acknowledgements are text the handler skips.
        if (frame.type == net::WsFrameType::Text) handler->handle_padded_text(frame.data, context.registry(), *state);
    };
    const stream::Millis ping_interval = kCoinwPingInterval.get();
    plan.ping.interval = ping_interval;
    plan.ping.frame = [] { return stream::Outgoing::text(coinw_ping_frame()); };
    // The venue answers every ping, so three ping intervals without a frame (the kit's limit) mean
    // a dead connection.
    plan.silence.on_silent = [seconds = 3 * ping_interval.count() / 1000](std::size_t) {
        log::error(kCoinwLogTarget, "CoinW shared WS read error: no frame for {}s", seconds);
    };
    plan.max_keys_per_frame = 1;
    plan.frames_per_second = kCoinwFramesPerSecond;
    plan.reconnect_delay = &kCoinwReconnectDelay;
    // A channel found closed while disconnected still lets the next attempt connect; the task ends
    // at the first wait once connected.
    plan.end_only_when_connected = true;
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kCoinwLogTarget, "CoinW shared WS connect error: {}", net::redact_urls_in_text(error.message));
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kCoinwLogTarget, "CoinW shared WS connected ({} symbols)", count);
    };
    plan.log.subscribed = [](const std::string& key) { log::info(kCoinwLogTarget, "CoinW shared +subscribe {}", key); };
    plan.log.unsubscribed = [](const std::string& key) {
        log::info(kCoinwLogTarget, "CoinW shared -unsubscribe {}", key);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kCoinwLogTarget, "CoinW shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kCoinwLogTarget, "CoinW shared WS reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
