// Bybit's public market stream: one connection per market kind ("linear" or "spot") for every
// symbol that a tab side subscribed, writing tickers (linear) or level-1 books (spot) into the
// subscribers' LegBook and FundingInfo, and the price-limit check of linear symbols.
#pragma once

#include "base/log.hpp"
#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// Application-level ping of Bybit's public and private streams.
inline stream::Timing kBybitPingInterval{"bybit ping interval", stream::Millis(20000)};

// Topic of a stream key: "orderbook.1.{symbol}" on the spot stream, "tickers.{symbol}" otherwise.
std::string bybit_market_topic(std::string_view key, bool spot);
// {"args":[topic],"op":"subscribe"} / "unsubscribe", and {"op":"ping"}.
std::string bybit_subscribe_frame(std::string_view topic);
std::string bybit_unsubscribe_frame(std::string_view topic);
std::string bybit_ping_frame();

// Applies Bybit market frames to the engine state. Holds one reusable parser, so it belongs to
// one stream task. The engine lock is taken once per frame whose symbol has subscribers, after
// the frame has been read, and never otherwise.
class BybitMarketHandler {
public:
    // `kind` is the market kind text; "spot" marks the spot stream, which never runs the
    // price-limit check.
    explicit BybitMarketHandler(std::string_view kind);
    ~BybitMarketHandler();
    BybitMarketHandler(const BybitMarketHandler&) = delete;
    BybitMarketHandler& operator=(const BybitMarketHandler&) = delete;

    void handle_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    void handle_padded_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Re-evaluates whether the symbol's best prices lie outside Bybit's order price cap or floor and
// keeps EngineState::bybit_price_limit in step, logging changes only. Only Bybit sides whose
// product type is not "SPOT" supply prices. Call with the engine lock held.
void update_bybit_price_limit_block(EngineState& state, std::string_view symbol);
// The same without logging: the change's line, if any, for the caller to log once the lock is
// released. The prices come from `subscribers` (the linear stream's sides of the symbol, which are
// the Bybit linear sides that trade it); only when they lack one of the four prices are all tabs
// looked at, as above.
std::optional<log::Deferred> evaluate_bybit_price_limit(EngineState& state, std::string_view symbol,
                                                        const std::vector<Subscriber>* subscribers);

// The stream task of one market kind on the stream kit: one topic per subscribe frame, a ping every
// kBybitPingInterval, reconnects with backoff. Ends when the command channel is closed or the
// input's stop is requested.
boost::asio::awaitable<void> run_bybit_shared_stream(std::string url, std::string kind,
                                                     std::shared_ptr<Shared<EngineState>> state,
                                                     stream::SharedStreamInput input);

}  // namespace tolvek
