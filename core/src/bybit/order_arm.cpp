#include "bybit/order_arm.hpp"

#include "base/log.hpp"
#include "bybit/leverage.hpp"
#include "bybit/order.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {
namespace {

constexpr std::string_view kOrderArmLog = "tolvek_core::exchange";

}  // namespace

boost::asio::awaitable<OrderResponse> place_bybit_order_with_leverage_retry(net::HttpClient client, std::string api_key,
                                                                            std::string api_secret, std::string symbol,
                                                                            bool buy, double quantity, bool reduce_only,
                                                                            std::string product_type,
                                                                            std::string order_type) {
    OrderResponse first = co_await place_bybit_order(client, api_key, api_secret, symbol, buy, quantity, reduce_only,
                                                     product_type, order_type);
    if (first || first.error().find(kBybitLeverageRefusal) == std::string::npos) co_return first;

    log::warn(kOrderArmLog, "Bybit leverage too high for {}, auto-setting to {}x and retrying", symbol,
              kBybitRetryLeverage);
    // The leverage call's outcome is not looked at: the second order shows whether it helped.
    auto leverage = co_await set_bybit_leverage(client, symbol, api_key, api_secret, kBybitRetryLeverage);
    (void)leverage;
    co_return co_await place_bybit_order(std::move(client), std::move(api_key), std::move(api_secret),
                                         std::move(symbol), buy, quantity, reduce_only, std::move(product_type),
                                         std::move(order_type));
}

}  // namespace tolvek
