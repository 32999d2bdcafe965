// The fills of one Binance portfolio-margin order, from the margin or the UM trade list.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBinancePmMarginTradesPath = "/papi/v1/margin/myTrades";
inline constexpr std::string_view kBinancePmUmTradesPath = "/papi/v1/um/userTrades";

// The trade list of an order: the margin list for the product type exactly "SPOT", the UM list for
// any other.
std::string_view binance_pm_trades_path(std::string_view product_type) noexcept;

// Signed GET of that list with "symbol={}&orderId={}" on the portfolio-margin REST base, folded by
// summarize_binance_fills. Errors are those of the signed GET.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_binance_pm_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string symbol, std::string order_id,
    std::string product_type);

}  // namespace tolvek
