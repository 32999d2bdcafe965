// The fills of one OKX swap order: its fills from the trade-fill list, each size turned from
// contracts into base units with the instrument's contract value. Nothing is sized with a guessed
// contract value: without one the query fails, and the trade finalizer asks again.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kOkxFillsPath = "/api/v5/trade/fills";

// "ordId={}&instType=SWAP", the order id percent-encoded.
std::string okx_fills_query(std::string_view order_id);

// `data` folded with each fill's size fillSz x ct_val at fillPx and its fee (texts, sign kept);
// fee currency "USDT". Not a list: the empty fill in "USDT".
FillSummary fold_okx_fills(const nlohmann::json& answer, double ct_val);

// The contract value of the symbol (cached for the process), then the signed fills GET and the fold;
// logs "OKX fill: order={} ctVal={} total_base={:.6} avg_price={:.6}". Errors: "OKX ctVal fetch
// failed for {symbol}: {error}" (no fills request is sent then), and those of okx_signed_get.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_okx_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string passphrase, std::string symbol,
    std::string order_id);

}  // namespace tolvek
