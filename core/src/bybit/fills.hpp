// The fills of one Bybit order: its executions from the execution list, folded into one fill.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBybitExecutionListPath = "/v5/execution/list";

// "category=spot&orderId={}" for the product type exactly "SPOT", else "category=linear&orderId={}";
// the order id percent-encoded.
std::string bybit_execution_query(std::string_view order_id, std::string_view product_type);

// `result`.`list` folded: execPrice, execQty, execFee (texts); the fee currency is the first
// non-empty feeCurrency, else empty. Not a list: the empty fill with no currency.
FillSummary fold_bybit_executions(const nlohmann::json& answer);

// The signed GET and the fold. Errors are those of bybit_signed_get (the clock, the signature, the
// transport, the decoding, "Bybit API error: retCode={} retMsg={}").
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bybit_order_fills(net::HttpClient client,
                                                                                        std::string api_key,
                                                                                        std::string api_secret,
                                                                                        std::string order_id,
                                                                                        std::string product_type);

}  // namespace tolvek
