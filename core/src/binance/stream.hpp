// The Binance USD-M shared market stream: two connections (book tickers on /public, mark prices
// on /market) for every symbol that a tab side subscribed, with SUBSCRIBE / UNSUBSCRIBE control
// frames for symbols added or dropped while connected.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/channel.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entry of the USD-M WebSocket base.
inline constexpr std::string_view kBinanceUsdmWsEndpoint = "BINANCE_USDM_WS";

// "{key in lower case}@bookTicker" and "{key in lower case}@markPrice@1s".
std::string binance_book_ticker_stream(std::string_view key);
std::string binance_mark_price_stream(std::string_view key);

// {"id":N,"method":"SUBSCRIBE"|"UNSUBSCRIBE","params":["stream"]}, compact.
std::string binance_control_frame(std::uint64_t id, std::string_view method, std::string_view stream);

// The addresses of one connection cycle, listing every registry key (in the registry's order);
// with an empty registry the placeholder streams "/public/ws/dummy" and "/market/ws/dummy".
struct BinanceUsdmStreamUrls {
    std::string public_url;
    std::string market_url;
    bool operator==(const BinanceUsdmStreamUrls&) const = default;
};
BinanceUsdmStreamUrls binance_usdm_stream_urls(std::string_view base, const SubscriptionRegistry& registry);

// The stream task of binance_perp sides and the USD-M sides of binance_pm: runs
// binance_shared_stream_loop to its end.
boost::asio::awaitable<void> run_binance_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                       net::UnboundedReceiver<StreamCommand> commands);

// Connects both connections for every registered symbol, seeds each symbol's book over REST, applies
// commands with control frames while connected and every text frame through BinanceMarketHandler,
// and after any failure waits the reconnect delay and connects again. Ends only when the command
// channel is found closed while both connections are up.
boost::asio::awaitable<void> binance_shared_stream_loop(std::shared_ptr<Shared<EngineState>> state,
                                                        net::UnboundedReceiver<StreamCommand> commands);

}  // namespace tolvek
