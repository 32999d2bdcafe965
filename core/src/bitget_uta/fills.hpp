// The fills of one order of a Bitget unified trading account: its executions from the v3 fill
// list, with the fee currency of the largest fee.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitgetUtaFillsPath = "/api/v3/trade/fills";

// `data`.`list` folded: execPrice and execQty (texts) per execution, and every `fee` of its
// `feeDetail` array (a `feeDetail` of another shape adds no fee). The fee currency is the
// non-empty `feeCoin` of the entry with the largest absolute fee, a later entry winning a tie;
// else empty. Not a list: the empty fill with no currency.
FillSummary fold_bitget_uta_fills(const nlohmann::json& answer);

// Signed GET of the fill list with "orderId={}" (percent-encoded), then the fold. Errors are those
// of bitget_signed_get ("Bitget API error: code={} msg={}", transport, decoding).
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bitget_uta_order_fills(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string passphrase, std::string order_id);

}  // namespace tolvek
