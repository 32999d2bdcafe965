// The fills of one BingX perpetual-swap order: its fill orders of the last seven days, read
// through the process-wide BingX client, folded into one fill.
#pragma once

#include "base/helpers.hpp"
#include "exchange/query_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBingxAllFillOrdersPath = "/openApi/swap/v2/trade/allFillOrders";
// The window asked: from seven days before the query to one minute after it.
inline constexpr std::uint64_t kBingxFillsLookbackMs = 604'800'000;
inline constexpr std::uint64_t kBingxFillsLookaheadMs = 60'000;

// symbol (dashed form), orderId, tradingUnit "COIN", startTs (now - 7 days, not below 0) and
// endTs (now + 1 minute), in this order, before signing.
QueryParams bingx_fill_orders_params(std::string_view symbol, std::string_view order_id, std::uint64_t now);

// `data` when it is a list, else `data`.`fill_orders`, folded: price, qty, fee (texts); fee
// currency "USDT". Neither a list: the empty fill in "USDT".
FillSummary fold_bingx_fills(const nlohmann::json& reply);

// The signed GET on the BingX client, its envelope checked under the path, then the fold. Errors:
// the signer's, the transport's, the decoder's, "BingX {path}: code={} msg={}".
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bingx_order_fills(std::string api_key,
                                                                                        std::string secret,
                                                                                        std::string symbol,
                                                                                        std::string order_id);

}  // namespace tolvek
