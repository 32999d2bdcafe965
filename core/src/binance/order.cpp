/*
 * Sends a USD-M order through the common Binance order routine: each call builds a fresh route
 * with the futures REST base, order path, market data and message texts, then moves it in with the
 * client and arguments.
 */
#include "binance/order.hpp"

#include "binance_common/rest.hpp"

#include <utility>

namespace tolvek {

BinanceOrderRoute binance_usdm_order_route() {
    BinanceOrderRoute route;
    route.base = binance_usdm_rest_base();
    route.order_path = "/fapi/v1/order";
    route.sends_reduce_only = true;
    route.market = binance_usdm_market_data();
    route.texts = {"Binance", "no data for {}", "no tickSize for {}"};
    return route;
}

boost::asio::awaitable<OrderResponse> place_binance_order(net::HttpClient client, BinanceOrderArgs args) {
    BinanceOrderRoute route = binance_usdm_order_route();
    co_return co_await place_binance_route_order(std::move(client), std::move(route), std::move(args));
}

}  // namespace tolvek
