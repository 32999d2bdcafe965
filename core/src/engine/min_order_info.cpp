#include "engine/min_order_info.hpp"

#include "binance/market.hpp"
#include "binance_spot/market.hpp"
#include "coinw/market.hpp"
#include "engine/not_built.hpp"

#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using E = ExchangeType;
using A = MinOrderInfoArm;

// ---- Arms: each adapts the call to its venue's reader ----

asio::awaitable<MinOrderInfoResult> binance_usdm_arm(MarketQueryCall call) {
    co_return co_await fetch_binance_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> binance_spot_arm(MarketQueryCall call) {
    co_return co_await fetch_binance_spot_min_order_info(std::move(call.client), std::move(call.symbol));
}

// Exactly "SPOT" takes the spot rules; every other product type the USD-M rules.
asio::awaitable<MinOrderInfoResult> binance_pm_arm(MarketQueryCall call) {
    if (call.product_type == "SPOT")
        co_return co_await fetch_binance_spot_min_order_info(std::move(call.client), std::move(call.symbol));
    co_return co_await fetch_binance_min_order_info(std::move(call.client), std::move(call.symbol));
}

asio::awaitable<MinOrderInfoResult> coinw_arm(MarketQueryCall call) {
    co_return co_await fetch_coinw_min_order_info(std::move(call.client), std::move(call.symbol));
}

const MinOrderInfoRow* row_of(ExchangeType exchange) noexcept {
    for (const MinOrderInfoRow& row : min_order_info_arms())
        for (ExchangeType venue : row.venues)
            if (venue == exchange) return &row;
    return nullptr;
}

}  // namespace

const std::vector<MinOrderInfoRow>& min_order_info_arms() {
    static const std::vector<MinOrderInfoRow> rows = {
        {A::Grvt, {E::Grvt}, nullptr},
        {A::Bitget, {E::Bitget}, nullptr},
        {A::BitgetUta, {E::BitgetUta}, nullptr},
        {A::Bybit, {E::Bybit}, nullptr},
        {A::BinanceUsdm, {E::BinancePerp}, binance_usdm_arm},
        {A::BinanceSpot, {E::BinanceSpot, E::BinanceJapan}, binance_spot_arm},
        {A::BitoPro, {E::BitoPro}, nullptr},
        {A::Bitbank, {E::Bitbank}, nullptr},
        {A::Hyperliquid, {E::Hyperliquid}, nullptr},
        {A::Okx, {E::Okx}, nullptr},
        {A::Kucoin, {E::KucoinPerp}, nullptr},
        {A::BinancePm, {E::BinancePm}, binance_pm_arm},
        {A::CoinW, {E::CoinW}, coinw_arm},
        {A::BingX, {E::BingX}, nullptr},
    };
    return rows;
}

MinOrderInfoArm min_order_info_arm(ExchangeType exchange) noexcept {
    const MinOrderInfoRow* row = row_of(exchange);
    return row != nullptr ? row->arm : MinOrderInfoArm::BinanceUsdm;  // every venue has its row
}

asio::awaitable<MinOrderInfoResult> fetch_min_order_info(ExchangeType exchange, std::string symbol,
                                                         std::string product_type, net::HttpClient client) {
    const MinOrderInfoRow* row = row_of(exchange);
    if (row == nullptr || row->task == nullptr)
        co_return std::unexpected(not_built_text(exchange, "order rules query"));
    MarketQueryCall call;
    call.client = std::move(client);
    call.symbol = std::move(symbol);
    call.product_type = std::move(product_type);
    co_return co_await row->task(std::move(call));
}

}  // namespace tolvek
