// The Binance USD-M shared market stream: two connections (book tickers on /public, mark prices
// on /market) for every symbol that a tab side subscribed, with SUBSCRIBE / UNSUBSCRIBE control
// frames for symbols added or dropped while connected.
#pragma once

#include "base/shared.hpp"
#include "binance_common/futures_stream.hpp"
#include "binance_common/stream_names.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// Whole-request time-out of a REST book seed.
inline stream::Timing kBinanceSeedTimeout{"binance book seed timeout", stream::Millis(10000)};

// The addresses of one connection cycle, listing every registry key (in the registry's order);
// with an empty registry the placeholder streams "/public/ws/dummy" and "/market/ws/dummy".
struct BinanceUsdmStreamUrls {
    std::string public_url;
    std::string market_url;
    bool operator==(const BinanceUsdmStreamUrls&) const = default;
};
BinanceUsdmStreamUrls binance_usdm_stream_urls(std::string_view base, const SubscriptionRegistry& registry);
BinanceUsdmStreamUrls binance_usdm_stream_urls(std::string_view base, const std::vector<std::string>& keys);

// The stream task of binance_perp sides and the USD-M sides of binance_pm, on the stream kit: both
// connections list every registered symbol in their addresses; symbols that join or leave while
// connected go out in SUBSCRIBE / UNSUBSCRIBE frames of up to 200 names (one id per frame, counted
// over both connections), paced to 10 frames per second per connection; each symbol's book is
// seeded over REST at every connect and when it joins. Reconnects with backoff; ends only when the
// command channel is found closed while both connections are up, or on the input's stop.
boost::asio::awaitable<void> run_binance_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                       stream::SharedStreamInput input);

}  // namespace tolvek
