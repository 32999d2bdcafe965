// The venue-wide order-rules query: smallest quantity, smallest value and quantity step of one
// market over the venue's public REST API. Every venue has rules: every arm asks. One table of
// venue arms: a new connector adds one row in min_order_info.cpp.
#pragma once

#include "engine/arms/market_queries.hpp"
#include "exchange/exchange.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tolvek {

using MinOrderInfoResult = std::expected<MinOrderInfo, std::string>;

enum class MinOrderInfoArm : std::uint8_t {
    Grvt,
    Bitget,
    BitgetUta,
    Bybit,
    BinanceUsdm,
    BinanceSpot,  // binance_spot and binance_japan (the spot exchange information for both)
    BitoPro,
    Bitbank,
    Hyperliquid,  // "SPOT": spotMeta; any other product type: meta
    Okx,
    Kucoin,
    BinancePm,  // "SPOT": the spot rules; any other: the USD-M rules
    CoinW,
    BingX,
};

using MinOrderInfoTask = boost::asio::awaitable<MinOrderInfoResult> (*)(MarketQueryCall call);

struct MinOrderInfoRow {
    MinOrderInfoArm arm;
    std::vector<ExchangeType> venues;
    MinOrderInfoTask task = nullptr;  // null: not built yet
};

const std::vector<MinOrderInfoRow>& min_order_info_arms();
MinOrderInfoArm min_order_info_arm(ExchangeType exchange) noexcept;

// The order rules of the symbol's market on the venue, in base units (contract venues converted)
// and the quote currency; 0.0 where a value is not known. Unsigned; keeps no state, writes and
// logs nothing.
boost::asio::awaitable<MinOrderInfoResult> fetch_min_order_info(ExchangeType exchange, std::string symbol,
                                                                std::string product_type, net::HttpClient client);

// The venues whose order path sizes orders from contract rules cached in the engine state (CoinW's
// lots): a refresh of a side's rules refreshes that cache too, so that the next order finds it
// fresh. A second table of venue arms, in min_order_info.cpp.
using LotCacheResult = std::expected<void, std::string>;
using LotCacheTask = boost::asio::awaitable<LotCacheResult> (*)(EngineStateHandle engine, std::string symbol,
                                                                net::HttpClient client);

struct LotCacheRow {
    std::vector<ExchangeType> venues;
    LotCacheTask task = nullptr;
};

const std::vector<LotCacheRow>& lot_cache_arms();
bool keeps_lot_cache(ExchangeType exchange) noexcept;

// The cache entry of the symbol read again unless fresh (the engine lock is released while the
// request runs). A venue without a lot cache succeeds at once without a request.
boost::asio::awaitable<LotCacheResult> refresh_lot_cache(EngineStateHandle engine, ExchangeType exchange,
                                                         std::string symbol, net::HttpClient client);

}  // namespace tolvek
