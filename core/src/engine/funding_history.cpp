#include "engine/funding_history.hpp"

#include "binance/market.hpp"
#include "coinw/market.hpp"
#include "engine/not_built.hpp"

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

const FundingHistoryRow* row_of(ExchangeType exchange) noexcept {
    for (const FundingHistoryRow& row : funding_history_arms())
        for (ExchangeType venue : row.venues)
            if (venue == exchange) return &row;
    return nullptr;
}

}  // namespace

const std::vector<FundingHistoryRow>& funding_history_arms() {
    static const std::vector<FundingHistoryRow> rows = {
        {A::NoMarket, {E::BinanceSpot, E::BitoPro, E::Bitbank, E::BinanceJapan}, no_market_arm},
        {A::Bybit, {E::Bybit}, nullptr},
        {A::Bitget, {E::Bitget}, nullptr},
        {A::BitgetUta, {E::BitgetUta}, nullptr},
        {A::Binance, {E::BinancePerp, E::BinancePm}, binance_arm},
        {A::Okx, {E::Okx}, nullptr},
        {A::Kucoin, {E::KucoinPerp}, nullptr},
        {A::BingX, {E::BingX}, nullptr},
        {A::Hyperliquid, {E::Hyperliquid}, nullptr},
        {A::Grvt, {E::Grvt}, nullptr},
        {A::CoinW, {E::CoinW}, coinw_arm},
    };
    return rows;
}

FundingHistoryArm funding_history_arm(ExchangeType exchange) noexcept {
    const FundingHistoryRow* row = row_of(exchange);
    return row != nullptr ? row->arm : FundingHistoryArm::NoMarket;  // every venue has its row
}

asio::awaitable<FundingHistoryResult> fetch_funding_history(net::HttpClient client, ExchangeType exchange,
                                                            std::string symbol, std::string product_type,
                                                            std::uint32_t count) {
    FundingHistoryResult result;
    if (market_without_funding(exchange, product_type)) co_return result;
    const FundingHistoryRow* row = row_of(exchange);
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
