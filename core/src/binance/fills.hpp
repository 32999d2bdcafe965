// The fills of one Binance USD-M futures order, from its trade list.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tolvek {

inline constexpr std::string_view kBinanceUserTradesPath = "/fapi/v1/userTrades";

// Signed GET "/fapi/v1/userTrades" with "symbol={}&orderId={}" on the USD-M REST base (the venue
// wants the symbol beside the order id), folded with the fee currency "USDT" whatever the trades
// say. Errors are those of the signed GET.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_binance_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string symbol, std::string order_id);

}  // namespace tolvek
