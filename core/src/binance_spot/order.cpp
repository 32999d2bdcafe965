#include "binance_spot/order.hpp"

#include "binance_common/rest.hpp"

#include <utility>

namespace tolvek {

BinanceOrderRoute binance_spot_order_route() {
    BinanceOrderRoute route;
    route.base = binance_spot_rest_base();
    route.order_path = "/api/v3/order";
    route.body_tail = "&newOrderRespType=FULL";
    route.sends_reduce_only = false;
    route.market = binance_spot_market_data();
    route.texts = {"Binance Spot", "symbol {} not found", "no PRICE_FILTER tickSize for {}"};
    return route;
}

boost::asio::awaitable<OrderResponse> place_binance_spot_order(net::HttpClient client, BinanceOrderArgs args) {
    BinanceOrderRoute route = binance_spot_order_route();
    co_return co_await place_binance_route_order(std::move(client), std::move(route), std::move(args));
}

}  // namespace tolvek
