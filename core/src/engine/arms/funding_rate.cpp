/*
 * Answers a current-funding query by picking one venue arm from a static table and awaiting it.
 * fetch_funding_rate first settles a market without funding with a zero record, then looks the
 * venue up and packs its arguments into one MarketQueryCall. The arm takes that call by value, so
 * client and symbol live in the arm's own coroutine frame while the read is awaited. Apart from
 * the table, nothing is kept between two queries.
 */
#include "engine/arms/funding_rate.hpp"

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

// Always asks with the product type "USDT-FUTURES".
asio::awaitable<FundingRateResult> bitget_arm(MarketQueryCall call) {
    co_return co_await fetch_bitget_funding_rate(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<FundingRateResult> bitget_uta_arm(MarketQueryCall call) {
    // Here product_type goes on to the venue, while the classic Bitget arm drops it, so the two
    // venues need separate rows.
    co_return co_await fetch_bitget_uta_funding_rate(std::move(call.client), std::move(call.symbol),
                                                     std::move(call.product_type));
}

asio::awaitable<FundingRateResult> okx_arm(MarketQueryCall call) {
    co_return co_await fetch_okx_funding_rate(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<FundingRateResult> bybit_arm(MarketQueryCall call) {
    co_return co_await fetch_bybit_funding_rate(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<FundingRateResult> hyperliquid_arm(MarketQueryCall call) {
    // The client lives in this frame's call until the read is done.
    co_return co_await fetch_hyperliquid_funding_rate(call.client, std::move(call.symbol));
}

asio::awaitable<FundingRateResult> grvt_arm(MarketQueryCall call) {
    co_return co_await fetch_grvt_funding_rate(std::move(call.client), std::move(call.symbol));
}

// The caller's client with the source header, not the connector's authenticated one.
asio::awaitable<FundingRateResult> bingx_arm(MarketQueryCall call) {
    co_return co_await fetch_bingx_funding_rate(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<FundingRateResult> kucoin_arm(MarketQueryCall call) {
    co_return co_await fetch_kucoin_funding_rate(std::move(call.client), std::move(call.symbol));
}

}  // namespace

const std::vector<FundingRateRow>& funding_rate_arms() {
    // Built once, on the first call, and not changed afterwards. The reference and the row
    // pointers taken from it stay valid across a co_await, which fetch_funding_rate relies on.
    static const std::vector<FundingRateRow> rows = {
        {A::NoMarket, {E::BinanceSpot, E::BitoPro, E::Bitbank, E::BinanceJapan}, no_market_arm},
        {A::Binance, {E::BinancePerp, E::BinancePm}, binance_arm},
        {A::Bitget, {E::Bitget}, bitget_arm},
        {A::BitgetUta, {E::BitgetUta}, bitget_uta_arm},
        {A::Okx, {E::Okx}, okx_arm},
        {A::Bybit, {E::Bybit}, bybit_arm},
        {A::Hyperliquid, {E::Hyperliquid}, hyperliquid_arm},
        {A::Grvt, {E::Grvt}, grvt_arm},
        {A::BingX, {E::BingX}, bingx_arm},
        {A::Kucoin, {E::KucoinPerp}, kucoin_arm},
        {A::CoinW, {E::CoinW}, coinw_arm},
    };
    return rows;
}

FundingRateArm funding_rate_arm(ExchangeType exchange) noexcept {
    const FundingRateRow* row = row_for(funding_rate_arms(), exchange);
    return row != nullptr ? row->arm : FundingRateArm::NoMarket;  // every venue has its row
}

asio::awaitable<FundingRateResult> fetch_funding_rate(net::HttpClient client, ExchangeType exchange, std::string symbol,
                                                      std::string product_type) {
    // Has to come before the lookup: a row is chosen by venue alone, so this is the one place
    // where product_type can turn a query away. It also reads product_type before the move below.
    if (market_without_funding(exchange, product_type)) co_return FundingInfo{};
    const FundingRateRow* row = row_for(funding_rate_arms(), exchange);
    // A row with a null task is treated like a missing row: both end in the error text instead of
    // a call through a null pointer.
    if (row == nullptr || row->task == nullptr)
        co_return std::unexpected(not_built_text(exchange, "funding rate query"));
    // Filled as a named local and then moved into the arm, so no aggregate is built inside the
    // co_await expression. After the moves the parameters must not be read again.
    MarketQueryCall call;
    call.client = std::move(client);
    call.symbol = std::move(symbol);
    call.product_type = std::move(product_type);
    co_return co_await row->task(std::move(call));
}

}  // namespace tolvek
