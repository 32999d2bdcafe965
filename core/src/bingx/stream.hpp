// BingX's public swap-market stream: the frame handler that writes book tickers and mark prices
// into the LegBook of every tab side subscribed to the symbol, and answers the server's pings.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}  // namespace stream

// Applies BingX market frames to the engine state. Holds one reusable parser and gzip decoder, so
// it belongs to one stream task. The engine lock is taken once per frame whose symbol has
// subscribers, after the frame has been read, and never otherwise; nothing is logged under it.
class BingxMarketHandler {
public:
    BingxMarketHandler();
    ~BingxMarketHandler();
    BingxMarketHandler(const BingxMarketHandler&) = delete;
    BingxMarketHandler& operator=(const BingxMarketHandler&) = delete;

    // One text frame. The server's ping ("Ping" in any letter case) gives the reply to send,
    // "Pong"; anything else gives none. A JSON object whose `dataType` is "{symbol}@bookTicker" or
    // "{symbol}@markPrice" reaches the subscribers of the symbol as it stands and of the symbol
    // with every "-" removed ("BTC-USDT" feeds keys "BTC-USDT" and "BTCUSDT"). bookTicker: b, B,
    // a, A (decimal texts) each written when above 0, updated_ms always. markPrice: p above 0 sets
    // mark_price and mark_price_from_ws, else nothing. Other frames (subscription answers, text
    // that is not JSON) change nothing.
    std::optional<std::string> handle_text(std::string_view frame, const SubscriptionRegistry& registry,
                                           Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    std::optional<std::string> handle_padded_text(std::string_view frame, const SubscriptionRegistry& registry,
                                                  Shared<EngineState>& state);

    // One binary frame: gzip-decoded, then as handle_text. A frame that does not decode is dropped
    // with the warning "BingX gzip decode failed: {error}".
    std::optional<std::string> handle_binary(std::string_view frame, const SubscriptionRegistry& registry,
                                             Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The shared swap-market stream: one connection to bingx_swap_market_url() (first IPv4 address),
// the bookTicker and markPrice subscribe frames of every key at connect and of each key as it joins,
// their unsubscribe twins when the last subscriber of a key leaves and no other key shares its
// dashed form, and one REST book read per key at every connect and for every joining key. The
// venue's "Ping" texts (plain or gzip) get the text "Pong". Runs until the command channel is
// closed or the input's stop; reconnects with every key after each end.
boost::asio::awaitable<void> run_bingx_shared_stream(EngineStateHandle state, stream::SharedStreamInput input);
// The same, trusting `extra_ca_pem` beside the system store (tests over TLS).
boost::asio::awaitable<void> run_bingx_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                                     std::string extra_ca_pem);

}  // namespace tolvek
