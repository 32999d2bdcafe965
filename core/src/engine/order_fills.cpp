#include "engine/order_fills.hpp"

#include "binance_common/rest.hpp"
#include "binance_spot/user_data.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

std::string text_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string binance_trade_query(std::string_view symbol, std::string_view order_id) {
    return fmt::format("symbol={}&orderId={}", net::percent_encode(symbol), net::percent_encode(order_id));
}

// The trade-list fold: quantity-weighted price, summed quantity, |sum of commissions| (a charge
// and a rebate offset each other); the fee currency as `currency_of` picks it from the trades.
// Anything but a list gives the empty summary with the default currency.
FillSummary fold_binance_trades(const Json& trades, bool asset_from_trades, std::string default_currency) {
    FillSummary summary;
    summary.fee_currency = std::move(default_currency);
    if (!trades.is_array()) return summary;
    double notional = 0.0;
    double quantity = 0.0;
    double commission = 0.0;
    std::string asset;
    for (const Json& trade : trades) {
        const double qty = json_str_f64(trade, "qty");
        notional += json_str_f64(trade, "price") * qty;
        quantity += qty;
        commission += json_str_f64(trade, "commission");
        if (asset_from_trades && asset.empty()) asset = text_member(trade, "commissionAsset");
    }
    summary.filled_qty = quantity;
    summary.avg_price = quantity > 0 ? notional / quantity : 0.0;
    summary.fee = std::fabs(commission);
    if (!asset.empty()) summary.fee_currency = std::move(asset);
    return summary;
}

FillsResult not_built(ExchangeType exchange) {
    return std::unexpected(fmt::format("{} order fills are not built yet", exchange.display_name()));
}

}  // namespace

OrderFillsArm order_fills_arm(ExchangeType exchange) noexcept {
    switch (exchange) {
        case ExchangeType::BinanceSpot:
        case ExchangeType::BinanceJapan:
            return OrderFillsArm::BinanceSpot;
        case ExchangeType::BinancePerp:
            return OrderFillsArm::BinanceUsdm;
        case ExchangeType::BinancePm:
            return OrderFillsArm::BinancePm;
        case ExchangeType::Bybit:
            return OrderFillsArm::Bybit;
        case ExchangeType::Bitget:
            return OrderFillsArm::Bitget;
        case ExchangeType::BitgetUta:
            return OrderFillsArm::BitgetUta;
        case ExchangeType::Okx:
            return OrderFillsArm::Okx;
        case ExchangeType::KucoinPerp:
            return OrderFillsArm::Kucoin;
        case ExchangeType::BingX:
            return OrderFillsArm::BingX;
        case ExchangeType::Hyperliquid:
            return OrderFillsArm::Hyperliquid;
        case ExchangeType::Bitbank:
            return OrderFillsArm::Bitbank;
        case ExchangeType::BitoPro:
            return OrderFillsArm::BitoPro;
        case ExchangeType::CoinW:
            return OrderFillsArm::CoinW;
        case ExchangeType::Grvt:
            return OrderFillsArm::Grvt;
    }
    return OrderFillsArm::BinanceUsdm;  // not reached: every venue has its case
}

bool order_fills_arm_built(OrderFillsArm arm) noexcept {
    switch (arm) {
        case OrderFillsArm::BinanceSpot:
        case OrderFillsArm::BinanceUsdm:
        case OrderFillsArm::BinancePm:
            return true;
        case OrderFillsArm::Bybit:
        case OrderFillsArm::Bitget:
        case OrderFillsArm::BitgetUta:
        case OrderFillsArm::Okx:
        case OrderFillsArm::Kucoin:
        case OrderFillsArm::BingX:
        case OrderFillsArm::Hyperliquid:
        case OrderFillsArm::Bitbank:
        case OrderFillsArm::BitoPro:
        case OrderFillsArm::CoinW:
        case OrderFillsArm::Grvt:
            return false;
    }
    return false;
}

asio::awaitable<FillsResult> fetch_order_fills(net::HttpClient client, ExchangeType exchange,
                                               const AccountCredentials& credentials, std::string symbol,
                                               std::string order_id, std::string product_type,
                                               std::string grvt_session) {
    (void)grvt_session;  // read by the GRVT arm only
    switch (order_fills_arm(exchange)) {
        case OrderFillsArm::BinanceSpot:
            co_return co_await fetch_binance_spot_order_fills(std::move(client), credentials, std::move(symbol),
                                                              std::move(order_id));
        case OrderFillsArm::BinanceUsdm:
            co_return co_await fetch_binance_order_fills(std::move(client), credentials, std::move(symbol),
                                                         std::move(order_id));
        case OrderFillsArm::BinancePm:
            co_return co_await fetch_binance_pm_order_fills(std::move(client), credentials, std::move(symbol),
                                                            std::move(order_id), std::move(product_type));
        case OrderFillsArm::Bybit:
        case OrderFillsArm::Bitget:
        case OrderFillsArm::BitgetUta:
        case OrderFillsArm::Okx:
        case OrderFillsArm::Kucoin:
        case OrderFillsArm::BingX:
        case OrderFillsArm::Hyperliquid:
        case OrderFillsArm::Bitbank:
        case OrderFillsArm::BitoPro:
        case OrderFillsArm::CoinW:
        case OrderFillsArm::Grvt:
            break;
    }
    co_return not_built(exchange);
}

asio::awaitable<FillsResult> fetch_binance_spot_order_fills(net::HttpClient client,
                                                            const AccountCredentials& credentials, std::string symbol,
                                                            std::string order_id) {
    auto answer = co_await binance_signed_get(
        std::move(client), binance_spot_rest_base(), "/api/v3/myTrades", binance_trade_query(symbol, order_id),
        credential_field(credentials, "api_key"), credential_field(credentials, "secret_key"));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return fold_binance_trades(*answer, true, "");
}

asio::awaitable<FillsResult> fetch_binance_order_fills(net::HttpClient client, const AccountCredentials& credentials,
                                                       std::string symbol, std::string order_id) {
    auto answer = co_await binance_signed_get(
        std::move(client), binance_usdm_rest_base(), "/fapi/v1/userTrades", binance_trade_query(symbol, order_id),
        credential_field(credentials, "api_key"), credential_field(credentials, "secret_key"));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // USD-M futures settle every commission of these accounts as USDT in the trade record.
    co_return fold_binance_trades(*answer, false, "USDT");
}

asio::awaitable<FillsResult> fetch_binance_pm_order_fills(net::HttpClient client, const AccountCredentials& credentials,
                                                          std::string symbol, std::string order_id,
                                                          std::string product_type) {
    const std::string path = product_type == "SPOT" ? "/papi/v1/margin/myTrades" : "/papi/v1/um/userTrades";
    auto answer = co_await binance_signed_get(
        std::move(client), binance_pm_rest_base(), path, binance_trade_query(symbol, order_id),
        credential_field(credentials, "api_key"), credential_field(credentials, "secret_key"));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return summarize_binance_fills(*answer);
}

}  // namespace tolvek
