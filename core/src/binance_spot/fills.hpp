// The fills of one Binance spot (or Binance Japan) order, from its trade list.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tolvek {

inline constexpr std::string_view kBinanceSpotMyTradesPath = "/api/v3/myTrades";

// Signed GET "/api/v3/myTrades" with "symbol={}&orderId={}" on the spot REST base, folded: the fee
// currency is the first non-empty commissionAsset as given (empty when none); an answer that is
// not a list gives the empty fill. Errors are those of the signed GET.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_binance_spot_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string symbol, std::string order_id);

}  // namespace tolvek
