// The venue-wide current-funding query: rate, next settlement, interval and rate bounds of one
// perpetual symbol over the venue's public REST API, as a FundingInfo (from_ws false). One table
// of venue arms: a new connector adds one row in funding_rate.cpp.
#pragma once

#include "engine/arms/market_queries.hpp"
#include "exchange/exchange.hpp"
#include "exchange/market_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tolvek {

using FundingRateResult = std::expected<FundingInfo, std::string>;

enum class FundingRateArm : std::uint8_t {
    NoMarket,  // the spot venues: the zero record, no request
    Binance,   // binance_perp; binance_pm unless "SPOT"
    Bitget,
    BitgetUta,
    Okx,
    Bybit,
    Hyperliquid,  // unless "SPOT"
    Grvt,
    BingX,
    Kucoin,
    CoinW,
};

using FundingRateTask = boost::asio::awaitable<FundingRateResult> (*)(MarketQueryCall call);

struct FundingRateRow {
    FundingRateArm arm;
    std::vector<ExchangeType> venues;
    FundingRateTask task = nullptr;  // null: not built yet
};

const std::vector<FundingRateRow>& funding_rate_arms();
FundingRateArm funding_rate_arm(ExchangeType exchange) noexcept;

// The current funding of the symbol on the venue. A market without funding gives the record with
// every number 0 (interval included) without a request. Zero in next settlement and caps means the
// venue gave none. Unsigned; keeps no state and writes nothing.
boost::asio::awaitable<FundingRateResult> fetch_funding_rate(net::HttpClient client, ExchangeType exchange,
                                                             std::string symbol, std::string product_type);

}  // namespace tolvek
