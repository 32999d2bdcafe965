// The Binance USD-M shared market stream: two connections (book tickers on /public, mark prices
// on /market) for every symbol that a tab side subscribed, with SUBSCRIBE / UNSUBSCRIBE control
// frames for symbols added or dropped while connected.
#pragma once

#include "exchange/subscriptions.hpp"

#include <cstdint>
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

}  // namespace tolvek
