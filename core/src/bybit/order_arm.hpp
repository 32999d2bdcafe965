// The order arm of Bybit accounts: one order through place_bybit_order and, when Bybit refuses it
// because the symbol's leverage is too high (code 110013 anywhere in the failure's text), one
// leverage set-up to 5x and the same order once more.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBybitLeverageRefusal = "110013";
inline constexpr std::uint32_t kBybitRetryLeverage = 5;

// The last order attempt's result: the first one's unless it failed with the refusal code, else the
// second one's (success or failure; there is never a third). Logs "Bybit leverage too high for {},
// auto-setting to 5x and retrying" before the leverage call, whose outcome is dropped.
boost::asio::awaitable<OrderResponse> place_bybit_order_with_leverage_retry(net::HttpClient client, std::string api_key,
                                                                            std::string api_secret, std::string symbol,
                                                                            bool buy, double quantity, bool reduce_only,
                                                                            std::string product_type,
                                                                            std::string order_type);

}  // namespace tolvek
