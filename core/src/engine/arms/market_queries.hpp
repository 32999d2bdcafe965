// What the four public market queries (open interest, current funding, settled funding history,
// order rules) share: the call an arm is given and the venues that have no derivatives market to
// ask. Each query is one table of venue arms in its own file.
#pragma once

#include "exchange/exchange.hpp"
#include "net/http_client.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

// What a market-query arm is given. Built by the query, never inside a co_await expression.
struct MarketQueryCall {
    net::HttpClient client;
    std::string symbol;        // the venue's own form, as the tab side stores it
    std::string product_type;  // "USDT-FUTURES", "SPOT", ...
    std::uint32_t count = 0;   // settlements wanted (funding history only)
};

// True when the side's market has no funding and no open interest, so a query answers zeros (or
// an empty list) without a request: the spot venues (binance_spot, bitopro, bitbank,
// binance_japan) whatever the product type, and Binance portfolio margin and Hyperliquid with the
// product type exactly "SPOT" (case-sensitive: "spot" is asked).
bool market_without_funding(ExchangeType exchange, std::string_view product_type) noexcept;

}  // namespace tolvek
