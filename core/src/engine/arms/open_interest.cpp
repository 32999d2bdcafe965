/*
 * Looks the exchange up in a static table and hands the call to that venue's coroutine. The query
 * first answers markets without funding with zeros, then packs client, symbol and product type
 * into one MarketQueryCall, which the chosen arm owns and takes apart by moving. A reader gives a
 * pair of numbers or an error text, and its arm turns either into an OpenInterestResult. The arms
 * share no state but the table, which is built on first use.
 */
#include "engine/arms/open_interest.hpp"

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
using A = OpenInterestArm;

// The pair holds the value first and the quantity second: {65000.0, 1.0} becomes 65000.0 in
// open_interest_usdt and 1.0 in open_interest_qty. Both are doubles, so a reader with the two
// swapped would still compile.
OpenInterest from_pair(const std::pair<double, double>& pair) {
    return OpenInterest{pair.first, pair.second};
}

// ---- Arms: each adapts the call to its venue's reader ----

asio::awaitable<OpenInterestResult> no_market_arm(MarketQueryCall) {
    co_return OpenInterest{};
}

// Serves both binance_perp and binance_pm through one reader; the product type is not passed on.
asio::awaitable<OpenInterestResult> binance_arm(MarketQueryCall call) {
    auto result = co_await fetch_binance_open_interest(std::move(call.client), std::move(call.symbol));
    // The error must leave before the dereference below, because reading the value of a failed
    // std::expected is undefined behaviour. The text is moved out unchanged. The other arms with a
    // reader follow the same order.
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

asio::awaitable<OpenInterestResult> coinw_arm(MarketQueryCall call) {
    auto result = co_await fetch_coinw_open_interest(std::move(call.client), std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

asio::awaitable<OpenInterestResult> okx_arm(MarketQueryCall call) {
    auto result = co_await fetch_okx_open_interest(std::move(call.client), std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

asio::awaitable<OpenInterestResult> bybit_arm(MarketQueryCall call) {
    auto result = co_await fetch_bybit_open_interest(std::move(call.client), std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

// Always asks with the product type "USDT-FUTURES".
asio::awaitable<OpenInterestResult> bitget_arm(MarketQueryCall call) {
    auto result = co_await fetch_bitget_open_interest(std::move(call.client), std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

// The one arm here that passes the caller's product type on to its reader.
asio::awaitable<OpenInterestResult> bitget_uta_arm(MarketQueryCall call) {
    auto result = co_await fetch_bitget_uta_open_interest(std::move(call.client), std::move(call.symbol),
                                                          std::move(call.product_type));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

// The caller's client with the source header, not the connector's authenticated one.
asio::awaitable<OpenInterestResult> bingx_arm(MarketQueryCall call) {
    auto result = co_await fetch_bingx_open_interest(std::move(call.client), std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

asio::awaitable<OpenInterestResult> kucoin_arm(MarketQueryCall call) {
    auto result = co_await fetch_kucoin_open_interest(std::move(call.client), std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

asio::awaitable<OpenInterestResult> hyperliquid_arm(MarketQueryCall call) {
    // The client lives in this frame's call until the read is done.
    auto result = co_await fetch_hyperliquid_open_interest(call.client, std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

asio::awaitable<OpenInterestResult> grvt_arm(MarketQueryCall call) {
    auto result = co_await fetch_grvt_open_interest(std::move(call.client), std::move(call.symbol));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return from_pair(*result);
}

}  // namespace

// Built once, on the first call, and constant afterwards, so a row pointer stays usable while an
// arm is suspended. Each venue stands in one row.
const std::vector<OpenInterestRow>& open_interest_arms() {
    static const std::vector<OpenInterestRow> rows = {
        {A::NoMarket, {E::BinanceSpot, E::BitoPro, E::Bitbank, E::BinanceJapan}, no_market_arm},
        {A::Binance, {E::BinancePerp, E::BinancePm}, binance_arm},
        {A::Okx, {E::Okx}, okx_arm},
        {A::Bybit, {E::Bybit}, bybit_arm},
        {A::Bitget, {E::Bitget}, bitget_arm},
        {A::BitgetUta, {E::BitgetUta}, bitget_uta_arm},
        {A::BingX, {E::BingX}, bingx_arm},
        {A::Kucoin, {E::KucoinPerp}, kucoin_arm},
        {A::Hyperliquid, {E::Hyperliquid}, hyperliquid_arm},
        {A::Grvt, {E::Grvt}, grvt_arm},
        {A::CoinW, {E::CoinW}, coinw_arm},
    };
    return rows;
}

// Goes by the venue alone: binance_pm gives Binance even for a product type that
// fetch_open_interest answers with zeros before it reaches the table.
OpenInterestArm open_interest_arm(ExchangeType exchange) noexcept {
    const OpenInterestRow* row = row_for(open_interest_arms(), exchange);
    return row != nullptr ? row->arm : OpenInterestArm::NoMarket;  // every venue has its row
}

asio::awaitable<OpenInterestResult> fetch_open_interest(net::HttpClient client, ExchangeType exchange,
                                                        std::string symbol, std::string product_type) {
    // Must come before the lookup, since a row is chosen by venue and cannot tell product types
    // apart. The zeros are a success, not an error.
    if (market_without_funding(exchange, product_type)) co_return OpenInterest{};
    const OpenInterestRow* row = row_for(open_interest_arms(), exchange);
    // A row may exist with a null task; calling through it would be undefined, so it gets the same
    // error text as a missing row.
    if (row == nullptr || row->task == nullptr)
        co_return std::unexpected(not_built_text(exchange, "open interest query"));
    // Filled as a named local and only then moved. The product type may be moved here because the
    // funding check above has already read it.
    MarketQueryCall call;
    call.client = std::move(client);
    call.symbol = std::move(symbol);
    call.product_type = std::move(product_type);
    // The arm takes the call by value, so the strings and the client live in the arm's own frame
    // across its suspensions.
    co_return co_await row->task(std::move(call));
}

}  // namespace tolvek
