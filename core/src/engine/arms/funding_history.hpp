// The venue-wide settled-funding history query: the latest settlements of one perpetual symbol
// over the venue's public REST API, newest first (BingX: in the venue's order). One table of venue
// arms: a new connector adds one row in funding_history.cpp.
#pragma once

#include "engine/arms/market_queries.hpp"
#include "exchange/exchange.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tolvek {

using FundingHistoryResult = std::expected<std::vector<FundingSettlement>, std::string>;

enum class FundingHistoryArm : std::uint8_t {
    NoMarket,  // the spot venues: an empty list, no request
    Bybit,
    Bitget,
    BitgetUta,
    Binance,  // binance_perp; binance_pm unless "SPOT"
    Okx,
    Kucoin,
    BingX,
    Hyperliquid,  // unless "SPOT"
    Grvt,
    CoinW,
};

using FundingHistoryTask = boost::asio::awaitable<FundingHistoryResult> (*)(MarketQueryCall call);

struct FundingHistoryRow {
    FundingHistoryArm arm;
    std::vector<ExchangeType> venues;
    FundingHistoryTask task = nullptr;  // null: not built yet
};

const std::vector<FundingHistoryRow>& funding_history_arms();
FundingHistoryArm funding_history_arm(ExchangeType exchange) noexcept;

// Up to about `count` of the latest settlements (each venue turns the count into its limit, page
// size or time window; only Hyperliquid cuts to it), newest first with equal times in the venue's
// order; duplicates stay. A market without funding gives an empty list without a request.
// Unsigned; keeps no state; writes only the Bybit and Binance rate-limit counters.
boost::asio::awaitable<FundingHistoryResult> fetch_funding_history(net::HttpClient client, ExchangeType exchange,
                                                                   std::string symbol, std::string product_type,
                                                                   std::uint32_t count);

}  // namespace tolvek
