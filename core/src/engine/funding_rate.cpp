/*
 * Resolves a venue's current funding rate through a static table that maps exchanges to reader
 * coroutines. fetch_funding_rate first answers markets without funding with a default FundingInfo,
 * then looks up the exchange's row and passes its task the client and symbol in a MarketQueryCall.
 * A row with a null task produces an error text instead of a request.
 */
#include "engine/funding_rate.hpp"

#include "binance/market.hpp"
#include "coinw/market.hpp"
#include "engine/not_built.hpp"

#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using A = FundingRateArm;

// ---- Arms: each adapts the call to its venue's reader ----

asio::awaitable<FundingRateResult> no_market_arm(MarketQueryCall) {
    co_return FundingInfo{};
}

asio::awaitable<FundingRateResult> binance_arm(MarketQueryCall call) {
    co_return co_await fetch_binance_funding_rate(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<FundingRateResult> coinw_arm(MarketQueryCall call) {
    co_return co_await fetch_coinw_funding_info(std::move(call.client), std::move(call.symbol));
}

// Linear search over the rows and their venue lists; the first match wins. The pointer stays valid
// because the table is a function-local static handed out by const reference.
const FundingRateRow* row_of(ExchangeType exchange) noexcept {
    for (const FundingRateRow& row : funding_rate_arms())
        for (ExchangeType venue : row.venues)
            if (venue == exchange) return &row;
    return nullptr;
}

}  // namespace

const std::vector<FundingRateRow>& funding_rate_arms() {
    static const std::vector<FundingRateRow> rows = {
        {A::NoMarket, {E::BinanceSpot, E::BitoPro, E::Bitbank, E::BinanceJapan}, no_market_arm},
        {A::Binance, {E::BinancePerp, E::BinancePm}, binance_arm},
        {A::Bitget, {E::Bitget}, nullptr},
        {A::BitgetUta, {E::BitgetUta}, nullptr},
        {A::Okx, {E::Okx}, nullptr},
        {A::Bybit, {E::Bybit}, nullptr},
        {A::Hyperliquid, {E::Hyperliquid}, nullptr},
        {A::Grvt, {E::Grvt}, nullptr},
        {A::BingX, {E::BingX}, nullptr},
        {A::Kucoin, {E::KucoinPerp}, nullptr},
        {A::CoinW, {E::CoinW}, coinw_arm},
    };
    return rows;
}

FundingRateArm funding_rate_arm(ExchangeType exchange) noexcept {
    const FundingRateRow* row = row_of(exchange);
    return row != nullptr ? row->arm : FundingRateArm::NoMarket;  // every venue has its row
}

asio::awaitable<FundingRateResult> fetch_funding_rate(net::HttpClient client, ExchangeType exchange, std::string symbol,
                                                      std::string product_type) {
    // Tested before the lookup, because the answer also depends on the product type, which the
    // table doesn't know.
    if (market_without_funding(exchange, product_type)) co_return FundingInfo{};
    const FundingRateRow* row = row_of(exchange);
    // A null task marks a known exchange without a reader. The NoMarket row does have a task, so
    // its exchanges get a default FundingInfo, not this error.
    if (row == nullptr || row->task == nullptr)
        co_return std::unexpected(not_built_text(exchange, "funding rate query"));
    MarketQueryCall call;
    call.client = std::move(client);
    call.symbol = std::move(symbol);
    call.product_type = std::move(product_type);
    co_return co_await row->task(std::move(call));
}

}  // namespace tolvek
