// The venue-wide order-fills query: how one placed order was filled, as one FillSummary, asked of
// the order's venue through that venue's arm. One match over every venue with its pure routing.
#pragma once

#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

using FillsResult = std::expected<FillSummary, std::string>;

// The arm that answers a venue's fill queries.
enum class OrderFillsArm : std::uint8_t {
    BinanceSpot,  // binance_spot and binance_japan (the spot REST base for both)
    BinanceUsdm,
    BinancePm,
    Bybit,
    Bitget,
    BitgetUta,
    Okx,
    Kucoin,
    BingX,
    Hyperliquid,
    Bitbank,
    BitoPro,
    CoinW,
    Grvt,
};

OrderFillsArm order_fills_arm(ExchangeType exchange) noexcept;
// Whether the arm is available in this build; every other venue's query fails with
// "{display name} order fills are not built yet".
bool order_fills_arm_built(OrderFillsArm arm) noexcept;

// The fills of one order on its venue. `product_type` matters to the portfolio-margin arm only,
// `grvt_session` (empty when none) to GRVT only. Keeps no state and writes nothing; the arm's error
// comes back unchanged. The credentials must outlive the call.
boost::asio::awaitable<FillsResult> fetch_order_fills(net::HttpClient client, ExchangeType exchange,
                                                      const AccountCredentials& credentials, std::string symbol,
                                                      std::string order_id, std::string product_type,
                                                      std::string grvt_session);

// ---- Binance arms ----
// Each sends one signed GET with "symbol={}&orderId={}" (both percent-encoded) and folds the trade
// list: quantity-weighted price, summed quantity, the absolute value of the summed commissions.
// Errors are those of the signed GET (transport, decoding, "Binance API error: code={} msg={}").

// "/api/v3/myTrades" on the spot base; the fee currency is the first non-empty commissionAsset as
// given (empty when none); an answer that is not a list gives the empty summary.
boost::asio::awaitable<FillsResult> fetch_binance_spot_order_fills(net::HttpClient client,
                                                                   const AccountCredentials& credentials,
                                                                   std::string symbol, std::string order_id);
// "/fapi/v1/userTrades" on the USD-M base; the fee currency is always "USDT".
boost::asio::awaitable<FillsResult> fetch_binance_order_fills(net::HttpClient client,
                                                              const AccountCredentials& credentials, std::string symbol,
                                                              std::string order_id);
// "/papi/v1/margin/myTrades" for product type exactly "SPOT", else "/papi/v1/um/userTrades", on the
// portfolio-margin base, folded by summarize_binance_fills.
boost::asio::awaitable<FillsResult> fetch_binance_pm_order_fills(net::HttpClient client,
                                                                 const AccountCredentials& credentials,
                                                                 std::string symbol, std::string order_id,
                                                                 std::string product_type);

}  // namespace tolvek
