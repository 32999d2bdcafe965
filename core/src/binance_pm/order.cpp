#include "binance_pm/order.hpp"

#include "binance_common/rest.hpp"

#include <utility>

namespace tolvek {

BinanceOrderRoute binance_pm_order_route(std::string_view product_type) {
    BinanceOrderRoute route;
    route.base = binance_pm_rest_base();
    if (product_type == "SPOT") {
        route.order_path = "/papi/v1/margin/order";
        route.body_tail = "&sideEffectType=NO_SIDE_EFFECT&newOrderRespType=FULL";
        route.sends_reduce_only = false;
        route.market = binance_spot_market_data();
        route.texts = {"Binance PM margin", "no data for {}", "no PRICE_FILTER tickSize for {}"};
    } else {
        route.order_path = "/papi/v1/um/order";
        route.sends_reduce_only = true;
        route.market = binance_usdm_market_data();
        route.texts = {"Binance PM UM", "no data for {}", "no PRICE_FILTER tickSize for {}"};
    }
    return route;
}

boost::asio::awaitable<OrderResponse> place_binance_pm_order(net::HttpClient client, BinanceOrderArgs args,
                                                             std::string product_type) {
    BinanceOrderRoute route = binance_pm_order_route(product_type);
    co_return co_await place_binance_route_order(std::move(client), std::move(route), std::move(args));
}

}  // namespace tolvek
