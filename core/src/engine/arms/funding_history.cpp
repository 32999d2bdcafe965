#include "engine/arms/funding_history.hpp"

#include "binance/market.hpp"
#include "bingx/queries.hpp"
#include "bitget/queries.hpp"
#include "bitget_uta/queries.hpp"
#include "bybit/queries.hpp"
#include "coinw/market.hpp"
#include "engine/arms/not_built.hpp"
#include "engine/arms/row_lookup.hpp"
#include "grvt/queries.hpp"
#include "hyperliquid/queries.hpp"
#include "kucoin/queries.hpp"
#include "okx/queries.hpp"

#include <utility>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using A = FundingHistoryArm;

// ---- Arms: each adapts the call to its venue's reader ----

asio::awaitable<FundingHistoryResult> no_market_arm(MarketQueryCall) {
    FundingHistoryResult none;
    co_return none;
}

asio::awaitable<FundingHistoryResult> binance_arm(MarketQueryCall call) {
    FundingHistoryResult result =
        co_await fetch_binance_funding_history(std::move(call.client), std::move(call.symbol), call.count);
    co_return result;
}

// A count of 0 asks nothing; any other count gives the one settlement the venue's current-funding
// answer names.
asio::awaitable<FundingHistoryResult> coinw_arm(MarketQueryCall call) {
    FundingHistoryResult result;
    if (call.count > 0) result = co_await fetch_coinw_funding_history(std::move(call.client), std::move(call.symbol));
    co_return result;
}

asio::awaitable<FundingHistoryResult> bybit_arm(MarketQueryCall call) {
    FundingHistoryResult result =
        co_await fetch_bybit_funding_history_page(std::move(call.client), std::move(call.symbol), call.count);
    co_return result;
}

// Always asks with the product type "USDT-FUTURES", one page of `count`.
asio::awaitable<FundingHistoryResult> bitget_arm(MarketQueryCall call) {
    FundingHistoryResult result =
        co_await fetch_bitget_funding_settlements(std::move(call.client), std::move(call.symbol), call.count);
    co_return result;
}

asio::awaitable<FundingHistoryResult> bitget_uta_arm(MarketQueryCall call) {
    FundingHistoryResult result = co_await fetch_bitget_uta_funding_history(
        std::move(call.client), std::move(call.symbol), std::move(call.product_type), call.count);
    co_return result;
}

asio::awaitable<FundingHistoryResult> okx_arm(MarketQueryCall call) {
    FundingHistoryResult result =
        co_await fetch_okx_funding_history(std::move(call.client), std::move(call.symbol), call.count);
    co_return result;
}

asio::awaitable<FundingHistoryResult> kucoin_arm(MarketQueryCall call) {
    FundingHistoryResult result =
        co_await fetch_kucoin_funding_history(std::move(call.client), std::move(call.symbol), call.count);
    co_return result;
}

// The caller's client with the source header; the venue's order is kept.
asio::awaitable<FundingHistoryResult> bingx_arm(MarketQueryCall call) {
    FundingHistoryResult result =
        co_await fetch_bingx_funding_history(std::move(call.client), std::move(call.symbol), call.count);
    co_return result;
}

// Its own (count + 1)-hour window, cut to the count.
asio::awaitable<FundingHistoryResult> hyperliquid_arm(MarketQueryCall call) {
    // The client lives in this frame's call until the read is done.
    FundingHistoryResult result =
        co_await fetch_hyperliquid_recent_funding(call.client, std::move(call.symbol), call.count);
    co_return result;
}

asio::awaitable<FundingHistoryResult> grvt_arm(MarketQueryCall call) {
    FundingHistoryResult result =
        co_await fetch_grvt_recent_funding(std::move(call.client), std::move(call.symbol), call.count);
    co_return result;
}

}  // namespace

const std::vector<FundingHistoryRow>& funding_history_arms() {
    static const std::vector<FundingHistoryRow> rows = {
        {A::NoMarket, {E::BinanceSpot, E::BitoPro, E::Bitbank, E::BinanceJapan}, no_market_arm},
        {A::Bybit, {E::Bybit}, bybit_arm},
        {A::Bitget, {E::Bitget}, bitget_arm},
        {A::BitgetUta, {E::BitgetUta}, bitget_uta_arm},
        {A::Binance, {E::BinancePerp, E::BinancePm}, binance_arm},
        {A::Okx, {E::Okx}, okx_arm},
        {A::Kucoin, {E::KucoinPerp}, kucoin_arm},
        {A::BingX, {E::BingX}, bingx_arm},
        {A::Hyperliquid, {E::Hyperliquid}, hyperliquid_arm},
        {A::Grvt, {E::Grvt}, grvt_arm},
        {A::CoinW, {E::CoinW}, coinw_arm},
    };
    return rows;
}

FundingHistoryArm funding_history_arm(ExchangeType exchange) noexcept {
    const FundingHistoryRow* row = row_for(funding_history_arms(), exchange);
    return row != nullptr ? row->arm : FundingHistoryArm::NoMarket;  // every venue has its row
}

asio::awaitable<FundingHistoryResult> fetch_funding_history(net::HttpClient client, ExchangeType exchange,
                                                            std::string symbol, std::string product_type,
                                                            std::uint32_t count) {
    FundingHistoryResult result;
    if (market_without_funding(exchange, product_type)) co_return result;
    const FundingHistoryRow* row = row_for(funding_history_arms(), exchange);
    if (row == nullptr || row->task == nullptr) {
        result = std::unexpected(not_built_text(exchange, "funding history query"));
        co_return result;
    }
    MarketQueryCall call;
    call.client = std::move(client);
    call.symbol = std::move(symbol);
    call.product_type = std::move(product_type);
    call.count = count;
    result = co_await row->task(std::move(call));
    co_return result;
}

}  // namespace tolvek
