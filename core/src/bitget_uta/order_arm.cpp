#include "bitget_uta/order_arm.hpp"

#include "base/log.hpp"
#include "bitget_uta/leverage.hpp"
#include "bitget_uta/order.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {
namespace {

constexpr std::string_view kOrderArmLog = "tolvek_core::exchange";

}  // namespace

boost::asio::awaitable<OrderResponse> place_bitget_uta_order_with_leverage_retry(
    net::HttpClient client, std::string category, std::string symbol, std::string api_key, std::string secret_key,
    std::string passphrase, double quantity, bool buy, bool reduce_only) {
    OrderResponse first = co_await place_bitget_uta_order(client, category, symbol, api_key, secret_key, passphrase,
                                                          quantity, buy, reduce_only);
    if (first || first.error().find(kBitgetUtaLeverageRefusal) == std::string::npos) co_return first;

    log::warn(kOrderArmLog, "Bitget UTA leverage too high, auto-setting to {}x and retrying", kBitgetUtaRetryLeverage);
    // The leverage call's outcome is not looked at: the second order shows whether it helped.
    auto leverage = co_await set_bitget_uta_leverage(client, category, symbol, api_key, secret_key, passphrase,
                                                     kBitgetUtaRetryLeverage);
    (void)leverage;
    co_return co_await place_bitget_uta_order(std::move(client), std::move(category), std::move(symbol),
                                              std::move(api_key), std::move(secret_key), std::move(passphrase),
                                              quantity, buy, reduce_only);
}

}  // namespace tolvek
