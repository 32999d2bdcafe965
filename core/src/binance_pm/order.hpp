// One Binance portfolio-margin order: on the UM futures account ("/papi/v1/um/order", priced from
// the USD-M book, reduce-only honoured), or on the margin account ("/papi/v1/margin/order", priced
// from the spot book, never reduce-only, no borrowing and the full answer) when the product type is
// exactly "SPOT".
#pragma once

#include "binance_common/order.hpp"
#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tolvek {

BinanceOrderRoute binance_pm_order_route(std::string_view product_type);

boost::asio::awaitable<OrderResponse> place_binance_pm_order(net::HttpClient client, BinanceOrderArgs args,
                                                             std::string product_type);

}  // namespace tolvek
