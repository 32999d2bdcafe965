// The venue-wide open-interest query: the open interest of one perpetual symbol over the venue's
// public REST API, as its value in the quote currency and its quantity in base units. One table of
// venue arms: a new connector adds one row in open_interest.cpp.
#pragma once

#include "engine/arms/market_queries.hpp"
#include "exchange/exchange.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tolvek {

// Zeros in both fields: no open interest known.
struct OpenInterest {
    double open_interest_usdt = 0.0;  // value in the quote currency
    double open_interest_qty = 0.0;   // base units (coins)

    bool operator==(const OpenInterest&) const = default;
};

using OpenInterestResult = std::expected<OpenInterest, std::string>;

enum class OpenInterestArm : std::uint8_t {
    NoMarket,  // the spot venues: zeros, no request
    Binance,   // binance_perp; binance_pm unless "SPOT"
    Okx,
    Bybit,
    Bitget,
    BitgetUta,
    BingX,
    Kucoin,
    Hyperliquid,  // unless "SPOT"
    Grvt,
    CoinW,
};

using OpenInterestTask = boost::asio::awaitable<OpenInterestResult> (*)(MarketQueryCall call);

struct OpenInterestRow {
    OpenInterestArm arm;
    std::vector<ExchangeType> venues;
    OpenInterestTask task = nullptr;  // null: not built yet
};

// The table, one row per arm, in OpenInterestArm order.
const std::vector<OpenInterestRow>& open_interest_arms();
OpenInterestArm open_interest_arm(ExchangeType exchange) noexcept;

// The open interest of the symbol on the venue. Unsigned, no credential; keeps no state and writes
// nothing (the caller stores the result). Spot markets give zeros without a request. Transport and
// decoding failures and the venue's own error fields come back as the text.
boost::asio::awaitable<OpenInterestResult> fetch_open_interest(net::HttpClient client, ExchangeType exchange,
                                                               std::string symbol, std::string product_type);

}  // namespace tolvek
