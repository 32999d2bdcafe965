// The order arm of Bitget unified trading accounts: one order through place_bitget_uta_order and,
// when Bitget refuses it because the leverage is too high (code 25223 anywhere in the failure's
// text, the quoted answer of an HTTP error included), one leverage set-up to 10x for the order's
// category and symbol and the same order once more.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitgetUtaLeverageRefusal = "25223";
inline constexpr std::uint32_t kBitgetUtaRetryLeverage = 10;

// The last order attempt's result: the first one's unless it failed with the refusal code, else the
// second one's (there is never a third). Logs "Bitget UTA leverage too high, auto-setting to 10x and
// retrying" before the leverage call, whose outcome is dropped.
boost::asio::awaitable<OrderResponse> place_bitget_uta_order_with_leverage_retry(
    net::HttpClient client, std::string category, std::string symbol, std::string api_key, std::string secret_key,
    std::string passphrase, double quantity, bool buy, bool reduce_only);

}  // namespace tolvek
