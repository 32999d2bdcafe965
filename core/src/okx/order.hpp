// One market order on an OKX USDT-margined perpetual swap over /api/v5/trade/order. The size in
// base units becomes contracts through the instrument's contract value, floored onto its size
// step; the instrument is read fresh for every order. No reduce-only flag is sent: a close-out
// leg larger than the held position would open or flip one, so callers cap close-out legs to the
// held size.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kOkxOrderPath = "/api/v5/trade/order";

// "isolated" for exactly "isolated", "cross" for every other margin mode.
std::string_view okx_td_mode(std::string_view margin_mode);

// quantity / ct_val contracts floored onto lot_sz (onto whole contracts without a lot size),
// keeping a value already on the grid despite floating-point noise, written with the lot size's
// decimals: ct_val 0.01, lot_sz 1 and 0.0567 give "5"; ct_val 1, lot_sz 0.1 and 0.3 give "0.3".
std::string okx_contract_size_text(double quantity, double ct_val, double lot_sz);

// {"instId","ordType":"market","side","sz","tdMode"}, compact with its keys in byte order.
std::string build_okx_order_body(std::string_view inst_id, bool buy, std::string_view sz, std::string_view td_mode);

// Reads the instrument (its failure, a missing or zero ctVal included, ends the order with nothing
// sent and no error line), logs the order line, sends the signed order once. A failed order is
// logged as "OKX order failed: {} | body sent: {}" and returned unchanged; success logs the answer
// and returns it whole.
boost::asio::awaitable<OrderResponse> place_okx_order(net::HttpClient client, std::string inst_id,
                                                      std::string margin_mode, std::string api_key,
                                                      std::string secret_key, std::string passphrase, double quantity,
                                                      bool buy, bool reduce_only);

}  // namespace tolvek
