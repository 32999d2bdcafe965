// The fills of one Bitbank spot order, from its trade history.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace tolvek {

// `data`.`trades` folded: price, amount, fee_amount_quote (texts); fee currency "JPY", also for a
// reply without that list.
FillSummary fold_bitbank_trades(const nlohmann::json& reply);

// The signed trade-history read of the pair and order, then the fold. Errors are those of the
// signed GET ("Bitbank API error: code={} response={}", transport, decoding).
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bitbank_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string pair, std::string order_id);

}  // namespace tolvek
