// One Binance spot order over "/api/v3/order" (Binance Japan's too: the same base, paths and
// bodies): a market order or an IOC limit order priced 3 % through the spot book, always with the
// full answer. Spot orders have no reduce-only flag.
#pragma once

#include "binance_common/order.hpp"
#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

namespace tolvek {

BinanceOrderRoute binance_spot_order_route();

// `args.reduce_only` is not read.
boost::asio::awaitable<OrderResponse> place_binance_spot_order(net::HttpClient client, BinanceOrderArgs args);

}  // namespace tolvek
