#include "base/log.hpp"
#include "bingx/book_fallback.hpp"
#include "bingx/frames.hpp"
#include "bingx/rest.hpp"
#include "bingx/stream.hpp"
#include "bingx/ws_connect.hpp"
#include "net/http_client.hpp"
#include "stream/kit.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {
namespace {

std::vector<stream::Outgoing> texts(std::array<std::string, 2> frames) {
    std::vector<stream::Outgoing> out;
    out.reserve(frames.size());
    for (std::string& frame : frames) out.push_back(stream::Outgoing::text(std::move(frame)));
    return out;
}

// The bookTicker and markPrice frames of each key, in that order.
std::vector<stream::Outgoing> subscribe_frames(const stream::KeyBatch& batch) {
    std::vector<stream::Outgoing> out;
    for (const std::string& key : batch.keys)
        for (stream::Outgoing& frame : texts(bingx_subscribe_messages(key))) out.push_back(std::move(frame));
    return out;
}

// "BTCUSDT" and "BTC-USDT" share one venue channel: it is left only when neither key is in use.
std::vector<stream::Outgoing> unsubscribe_frames(const stream::KeyBatch& batch) {
    std::vector<stream::Outgoing> out;
    for (const std::string& key : batch.keys) {
        if (!bingx_unsubscribe_needed(*batch.registry, key)) continue;
        for (stream::Outgoing& frame : texts(bingx_unsubscribe_messages(key))) out.push_back(std::move(frame));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<void> run_bingx_shared_stream(EngineStateHandle state, stream::SharedStreamInput input) {
    co_await run_bingx_shared_stream(std::move(state), std::move(input), std::string());
}

boost::asio::awaitable<void> run_bingx_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                                     std::string extra_ca_pem) {
    const std::string url = bingx_swap_market_url();
    auto handler = std::make_shared<BingxMarketHandler>();

    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "market";
    link.url = [url](const std::vector<std::string>&) { return url; };
    link.options = bingx_ws_connect_options(std::move(extra_ca_pem));
    link.subscribe_frames = subscribe_frames;
    link.unsubscribe_frames = unsubscribe_frames;
    plan.links.push_back(std::move(link));
    plan.max_keys_per_frame = 1;

    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        std::optional<std::string> reply;
        if (frame.type == net::WsFrameType::Text)
            reply = handler->handle_padded_text(frame.data, context.registry(), *state);
        else if (frame.type == net::WsFrameType::Binary)
            reply = handler->handle_binary(frame.data, context.registry(), *state);
        if (reply) context.reply_text(std::move(*reply));
    };
    // One REST book read per key: every key at each connect (one client for them all), then each
    // key that joins (a client of its own). Sides a stream frame reached first are left alone.
    plan.on_new_keys = [state](const std::vector<std::string>& keys, const SubscriptionRegistry& registry,
                               stream::SideJobs& jobs) {
        const net::HttpClient client;
        for (const std::string& key : keys) {
            auto subscribers = registry.find(key);
            if (subscribers == registry.end()) continue;
            jobs.spawn(fetch_bingx_book_ticker_fallback(client, state, key, subscribers->second));
        }
    };

    plan.log.connect_error = [url](std::size_t, const stream::ConnectError& error) {
        log::error(kBingxLogTarget, "BingX shared WS connect error: {}", bingx_ws_connect_error(url, error));
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kBingxLogTarget, "BingX shared WS: connected ({} symbols)", count);
    };
    plan.log.subscribed = [](const std::string& key) {
        log::info(kBingxLogTarget, "BingX shared: +subscribe {}", key);
    };
    plan.log.unsubscribed = [](const std::string& key) {
        log::info(kBingxLogTarget, "BingX shared: -unsubscribe {}", key);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kBingxLogTarget, "BingX shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kBingxLogTarget, "BingX shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
