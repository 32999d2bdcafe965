/*
 * Answers a symbol's order rules and refreshes lot sizes by looking the venue up in one of two
 * tables. For the rules, the query finds the venue's row, packs its arguments into one
 * MarketQueryCall and awaits the row's arm, which passes on the fields its reader takes. Lot
 * refreshes go through the second table in the same way, but there a venue without a row counts as
 * success, while the rules query returns an error. Both tables are built on first use and never
 * change afterwards, so a row pointer stays valid while a coroutine is suspended.
 */
#include "engine/arms/min_order_info.hpp"

#include "binance/market.hpp"
#include "binance_spot/market.hpp"
#include "bingx/queries.hpp"
#include "bitbank/queries.hpp"
#include "bitget/queries.hpp"
#include "bitget_uta/queries.hpp"
#include "bitopro/queries.hpp"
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
using A = MinOrderInfoArm;

// ---- Arms: each adapts the call to its venue's reader ----

asio::awaitable<MinOrderInfoResult> binance_usdm_arm(MarketQueryCall call) {
    // The call is a by-value parameter and so lives in this coroutine's frame; its members can be
    // moved out because nothing reads them afterwards.
    co_return co_await fetch_binance_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> binance_spot_arm(MarketQueryCall call) {
    co_return co_await fetch_binance_spot_min_order_info(std::move(call.client), std::move(call.symbol));
}

// Exactly "SPOT" takes the spot rules; every other product type the USD-M rules.
asio::awaitable<MinOrderInfoResult> binance_pm_arm(MarketQueryCall call) {
    if (call.product_type == "SPOT")
        co_return co_await fetch_binance_spot_min_order_info(std::move(call.client), std::move(call.symbol));
    // With "USDT-FUTURES", for example, a portfolio-margin side gets its rules from the same
    // reader as a BinancePerp side.
    co_return co_await fetch_binance_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> coinw_arm(MarketQueryCall call) {
    co_return co_await fetch_coinw_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> grvt_arm(MarketQueryCall call) {
    co_return co_await fetch_grvt_min_order_info(std::move(call.client), std::move(call.symbol));
}

// Always asks with the product type "USDT-FUTURES".
asio::awaitable<MinOrderInfoResult> bitget_arm(MarketQueryCall call) {
    co_return co_await fetch_bitget_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> bitget_uta_arm(MarketQueryCall call) {
    // Unlike in the arm above, the tab's product type reaches the reader unchanged, so it has to
    // be in the form this venue's reader expects.
    co_return co_await fetch_bitget_uta_min_order_info(std::move(call.client), std::move(call.symbol),
                                                       std::move(call.product_type));
}

asio::awaitable<MinOrderInfoResult> bybit_arm(MarketQueryCall call) {
    co_return co_await fetch_bybit_min_order_info(std::move(call.client), std::move(call.symbol),
                                                  std::move(call.product_type));
}

asio::awaitable<MinOrderInfoResult> bitopro_arm(MarketQueryCall call) {
    co_return co_await fetch_bitopro_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> bitbank_arm(MarketQueryCall call) {
    co_return co_await fetch_bitbank_min_order_info(std::move(call.client), std::move(call.symbol));
}

// Exactly "SPOT" reads spotMeta; every other product type (lower-case "spot" included) meta.
asio::awaitable<MinOrderInfoResult> hyperliquid_arm(MarketQueryCall call) {
    const bool spot = call.product_type == "SPOT";
    // The client lives in this frame's call until the read is done.
    co_return co_await fetch_hyperliquid_min_order_info(call.client, std::move(call.symbol), spot);
}

asio::awaitable<MinOrderInfoResult> okx_arm(MarketQueryCall call) {
    co_return co_await fetch_okx_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> kucoin_arm(MarketQueryCall call) {
    co_return co_await fetch_kucoin_min_order_info(std::move(call.client), std::move(call.symbol));
}

// The caller's client with the source header, not the connector's authenticated one.
asio::awaitable<MinOrderInfoResult> bingx_arm(MarketQueryCall call) {
    co_return co_await fetch_bingx_min_order_info(std::move(call.client), std::move(call.symbol));
}

}  // namespace

// The local static is initialised once, even when several threads make the first call together. A
// venue is served only if its id stands in a row; one row may list several venues, as the spot row
// does for BinanceSpot and BinanceJapan.
const std::vector<MinOrderInfoRow>& min_order_info_arms() {
    static const std::vector<MinOrderInfoRow> rows = {
        {A::Grvt, {E::Grvt}, grvt_arm},
        {A::Bitget, {E::Bitget}, bitget_arm},
        {A::BitgetUta, {E::BitgetUta}, bitget_uta_arm},
        {A::Bybit, {E::Bybit}, bybit_arm},
        {A::BinanceUsdm, {E::BinancePerp}, binance_usdm_arm},
        {A::BinanceSpot, {E::BinanceSpot, E::BinanceJapan}, binance_spot_arm},
        {A::BitoPro, {E::BitoPro}, bitopro_arm},
        {A::Bitbank, {E::Bitbank}, bitbank_arm},
        {A::Hyperliquid, {E::Hyperliquid}, hyperliquid_arm},
        {A::Okx, {E::Okx}, okx_arm},
        {A::Kucoin, {E::KucoinPerp}, kucoin_arm},
        {A::BinancePm, {E::BinancePm}, binance_pm_arm},
        {A::CoinW, {E::CoinW}, coinw_arm},
        {A::BingX, {E::BingX}, bingx_arm},
    };
    return rows;
}

// Only names the arm and sends nothing. The fallback applies to this name alone: the query below
// returns an error for a venue without a row instead of asking Binance.
MinOrderInfoArm min_order_info_arm(ExchangeType exchange) noexcept {
    const MinOrderInfoRow* row = row_for(min_order_info_arms(), exchange);
    return row != nullptr ? row->arm : MinOrderInfoArm::BinanceUsdm;  // every venue has its row
}

// Arguments are taken by value because an awaitable starts only when awaited, by which time a
// caller's temporaries could be gone.
asio::awaitable<MinOrderInfoResult> fetch_min_order_info(ExchangeType exchange, std::string symbol,
                                                         std::string product_type, net::HttpClient client) {
    const MinOrderInfoRow* row = row_for(min_order_info_arms(), exchange);
    // The null test on the row must come first, as the second test reads through it. A row without
    // a task ends in the same error value as no row.
    if (row == nullptr || row->task == nullptr)
        co_return std::unexpected(not_built_text(exchange, "order rules query"));
    MarketQueryCall call;
    call.client = std::move(client);
    call.symbol = std::move(symbol);
    call.product_type = std::move(product_type);
    // The arm's result, error included, goes back to the caller unchanged.
    co_return co_await row->task(std::move(call));
}

namespace {

// Reports only whether the fetch worked: the sizes it returns are dropped here, and the engine
// handle is passed on to the fetch.
boost::asio::awaitable<LotCacheResult> coinw_lots(EngineStateHandle engine, std::string symbol,
                                                  net::HttpClient client) {
    auto sizes = co_await fetch_coinw_contract_sizes(std::move(engine), std::move(symbol), std::move(client));
    // The error is rewrapped because the two results carry different value types.
    if (!sizes) co_return std::unexpected(std::move(sizes.error()));
    co_return LotCacheResult{};
}

}  // namespace

// A venue listed here is one whose lot sizes need refreshing; adding a row changes both functions
// below.
const std::vector<LotCacheRow>& lot_cache_arms() {
    static const std::vector<LotCacheRow> rows = {
        {{ExchangeType::CoinW}, coinw_lots},
    };
    return rows;
}

bool keeps_lot_cache(ExchangeType exchange) noexcept {
    return row_for(lot_cache_arms(), exchange) != nullptr;
}

boost::asio::awaitable<LotCacheResult> refresh_lot_cache(EngineStateHandle engine, ExchangeType exchange,
                                                         std::string symbol, net::HttpClient client) {
    const LotCacheRow* row = row_for(lot_cache_arms(), exchange);
    // Having nothing to refresh is success, so a caller need not check the venue first. Bybit, for
    // example, has no row and returns at once, with the client unused.
    if (row == nullptr || row->task == nullptr) co_return LotCacheResult{};
    co_return co_await row->task(std::move(engine), std::move(symbol), std::move(client));
}

}  // namespace tolvek
