/*
 * Composes the two WebSocket addresses of the USD-M market streams and the plan by which the
 * stream kit runs them. Both links carry the same symbols and differ in the stream names derived
 * from them: book tickers on the first, mark prices on the second. Text frames of both links go to
 * one BinanceMarketHandler, which writes into the engine state, while newly joined symbols that
 * are still registered also get a REST request for a first book. The coroutine hands the plan and
 * the input over and ends when the kit's run ends.
 */
#include "binance/stream.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "binance/stream_messages.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "stream/kit.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::binance";

}  // namespace

BinanceUsdmStreamUrls binance_usdm_stream_urls(std::string_view base, const SubscriptionRegistry& registry) {
    std::vector<std::string> keys;
    keys.reserve(registry.size());
    for (const auto& entry : registry) keys.push_back(entry.first);
    return binance_usdm_stream_urls(base, keys);
}

BinanceUsdmStreamUrls binance_usdm_stream_urls(std::string_view base, const std::vector<std::string>& keys) {
    // An empty list takes the single-stream form under /ws/, since "/stream?streams=" would be
    // left with no names.
    if (keys.empty())
        return BinanceUsdmStreamUrls{fmt::format("{}/public/ws/dummy", base), fmt::format("{}/market/ws/dummy", base)};
    std::string books;
    std::string marks;
    for (const std::string& key : keys) {
        // Both lists grow in step, so one emptiness test serves both: two keys give two names with
        // one slash between them in each list.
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

asio::awaitable<void> run_binance_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                stream::SharedStreamInput input) {
    auto handler = std::make_shared<BinanceMarketHandler>();
    const std::string base = net::endpoints::base(kBinanceUsdmWsEndpoint);
    stream::SharedStreamPlan plan;
    const std::array<std::string_view, 2> names = {"public", "market"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        stream::LinkPlan link;
        link.name = std::string(names[i]);
        // The position in `names` fixes the link's role: index 0 is the book link. The log
        // callbacks below test link == 0 for the same purpose, so the order of the array must
        // match them.
        const bool books = i == 0;
        // Captured by copy, because the callback is stored in the plan and runs after this loop
        // has ended.
        link.url = [base, books](const std::vector<std::string>& keys) {
            BinanceUsdmStreamUrls urls = binance_usdm_stream_urls(base, keys);
            return books ? urls.public_url : urls.market_url;
        };
        auto frame = [books](std::string_view method, std::span<const std::string> keys, std::uint64_t id) {
            std::vector<std::string> streams;
            streams.reserve(keys.size());
            // Keys enter a control frame as they are; the percent-encoding above is for addresses.
            for (const std::string& key : keys)
                streams.push_back(books ? binance_book_ticker_stream(key) : binance_mark_price_stream(key));
            return binance_control_frame(id, method, streams);
        };
        link.subscribe = [frame](std::span<const std::string> keys, std::uint64_t id) {
            return frame("SUBSCRIBE", keys, id);
        };
        link.unsubscribe = [frame](std::span<const std::string> keys, std::uint64_t id) {
            return frame("UNSUBSCRIBE", keys, id);
        };
        plan.links.push_back(std::move(link));
    }
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // Pings are answered by the transport; binary and pong frames carry nothing here.
        if (frame.type == net::WsFrameType::Text) handler->handle_padded(frame.data, *state, context.registry());
    };
    plan.ping.server_interval = kBinanceUsdmServerPing.get();
    plan.max_keys_per_frame = kBinanceNamesPerControlFrame;
    plan.frames_per_second = kBinanceUsdmFramesPerSecond;
    plan.keys_in_url = true;
    plan.end_only_when_connected = true;
    // A key that is no longer in the registry is skipped. The client and the subscriber list are
    // passed by value, so each job holds its own copies and stays valid after this callback
    // returns or the registry changes.
    plan.on_new_keys = [state](const std::vector<std::string>& keys, const SubscriptionRegistry& registry,
                               stream::SideJobs& jobs) {
        net::HttpClientOptions options;
        options.timeout = kBinanceSeedTimeout.get();
        const net::HttpClient client(options);
        for (const std::string& key : keys) {
            auto subscribers = registry.find(key);
            if (subscribers == registry.end()) continue;
            jobs.spawn(fetch_binance_initial_book_ticker(client, state, key, subscribers->second));
        }
    };
    plan.log.connect_error = [](std::size_t link, const stream::ConnectError& error) {
        log::error(kLog, "Binance {} WS connect error: {}", link == 0 ? "public" : "market", error.message);
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kLog, "Binance shared WS: connected /public + /market ({} symbols)", count);
    };
    plan.log.subscribed = [](const std::string& key) { log::info(kLog, "Binance shared: +subscribe {}", key); };
    plan.log.unsubscribed = [](const std::string& key) { log::info(kLog, "Binance shared: -unsubscribe {}", key); };
    plan.log.read_error = [](std::size_t link, std::string_view error) {
        log::error(kLog, "Binance {} WS read error: {}", link == 0 ? "public" : "market", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kLog, "Binance shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
