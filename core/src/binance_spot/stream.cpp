#include "binance_spot/stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "binance_common/event_members.hpp"
#include "binance_common/stream_names.hpp"
#include "exchange/frame_json.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace od = simdjson::ondemand;
using binance_frames::BinanceEventMembers;

constexpr std::string_view kLog = "tolvek_core::binance_spot";

}  // namespace

std::string binance_spot_stream_url(std::string_view base, const SubscriptionRegistry& registry) {
    std::vector<std::string> keys;
    keys.reserve(registry.size());
    for (const auto& entry : registry) keys.push_back(entry.first);
    return binance_spot_stream_url(base, keys);
}

std::string binance_spot_stream_url(std::string_view base, const std::vector<std::string>& keys) {
    if (keys.empty()) return fmt::format("{}/ws/dummy", base);
    std::string streams;
    for (const std::string& key : keys) {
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
        ascii_upper_in_place(symbol);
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
        for_each_subscribed_side(*guard, it->second, [&](TabState& tab, bool side_a) {
            LegBook& book = side_book(tab, side_a);
            if (bid_price > 0) book.best_bid_price = bid_price;
            if (bid_size > 0) book.best_bid_size = bid_size;
            if (ask_price > 0) book.best_ask_price = ask_price;
            if (ask_size > 0) book.best_ask_size = ask_size;
            book.updated_ms = now;
        });
    }
};

BinanceSpotBookHandler::BinanceSpotBookHandler() : impl_(std::make_unique<Impl>()) {}
BinanceSpotBookHandler::~BinanceSpotBookHandler() = default;

void BinanceSpotBookHandler::handle(std::string_view text, Shared<EngineState>& state,
                                    const SubscriptionRegistry& registry) {
    impl_->handle(text, state, registry);
}

asio::awaitable<void> run_binance_spot_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                     stream::SharedStreamInput input) {
    auto handler = std::make_shared<BinanceSpotBookHandler>();
    const std::string base = net::endpoints::base(kBinanceSpotWsEndpoint);
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "spot";
    link.url = [base](const std::vector<std::string>& keys) { return binance_spot_stream_url(base, keys); };
    link.subscribe = [](std::span<const std::string> keys, std::uint64_t id) {
        std::vector<std::string> streams;
        for (const std::string& key : keys) streams.push_back(binance_book_ticker_stream(key));
        return binance_control_frame(id, "SUBSCRIBE", streams);
    };
    link.unsubscribe = [](std::span<const std::string> keys, std::uint64_t id) {
        std::vector<std::string> streams;
        for (const std::string& key : keys) streams.push_back(binance_book_ticker_stream(key));
        return binance_control_frame(id, "UNSUBSCRIBE", streams);
    };
    plan.links.push_back(std::move(link));
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // Pings are answered by the transport with their payload.
        if (frame.type == net::WsFrameType::Text) handler->handle(frame.data, *state, context.registry());
    };
    plan.ping.server_interval = kBinanceSpotServerPing.get();
    plan.max_keys_per_frame = kBinanceNamesPerControlFrame;
    plan.frames_per_second = kBinanceSpotFramesPerSecond;
    plan.count_server_pings = true;
    plan.keys_in_url = true;
    plan.end_only_when_connected = true;
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kLog, "BinanceSpot shared WS connect error: {}", error.message);
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kLog, "BinanceSpot shared WS: connected ({} symbols)", count);
    };
    plan.log.subscribed = [](const std::string& key) { log::info(kLog, "BinanceSpot shared: +subscribe {}", key); };
    plan.log.unsubscribed = [](const std::string& key) { log::info(kLog, "BinanceSpot shared: -unsubscribe {}", key); };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kLog, "BinanceSpot shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kLog, "BinanceSpot shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
