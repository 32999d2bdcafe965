// One Binance USD-M futures order over "/fapi/v1/order": a market order, or an IOC limit order
// priced 3 % through the USD-M book; "&reduceOnly=true" marks a reduce-only order.
#pragma once

#include "binance_common/order.hpp"
#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

namespace tolvek {

BinanceOrderRoute binance_usdm_order_route();

// The answer of binance_signed_post, unchanged, or the first failure (see place_binance_route_order).
boost::asio::awaitable<OrderResponse> place_binance_order(net::HttpClient client, BinanceOrderArgs args);

}  // namespace tolvek
