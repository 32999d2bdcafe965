// The fill of one BitoPro order, read from the order itself (BitoPro reports its executed amount
// and average price on the order).
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// "/orders/{pair}/{order id}", each a percent-encoded path segment.
std::string bitopro_order_path(std::string_view pair, std::string_view order_id);

// The order reply as a fill: avgExecutionPrice as the price; executedAmount divided by that price
// for the action exactly "BUY" with a price above 0 (a buy's executed amount is in the quote
// currency), else executedAmount itself; the absolute value of fee in feeSymbol. Logs
// "BitoPro fill detail: action={} fee={} bitoFee={} feeSymbol={} avgPrice={} execAmount={}".
FillSummary bitopro_order_fill(const nlohmann::json& order);

// The signed GET of the order and the reading above. Errors are those of the signed GET
// ("BitoPro API error: {}", transport, decoding).
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bitopro_order_fills(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string pair, std::string order_id);

}  // namespace tolvek
