// One market order of one leg on a Bitget unified trading account (v3 API). A spot buy is sent
// as its amount in USDT, the base quantity times the best ask read just before from the public
// ticker; every other order is sent in base units. The venue's whole answer comes back.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitgetUtaPlaceOrderPath = "/api/v3/trade/place-order";
inline constexpr std::string_view kBitgetUtaTickersPath = "/api/v3/market/tickers";

// The quantity as the venue takes it: fixed notation with 8 decimals (correctly rounded), then
// trailing "0"s and a trailing "." removed (0.987654321 gives "0.98765432", 0.000000001 gives "0").
std::string bitget_uta_qty_text(double quantity);

// base + "/api/v3/market/tickers?category=..&symbol=..", both values percent-encoded.
std::string bitget_uta_ticker_url(std::string_view base, std::string_view category, std::string_view symbol);

// `ask1Price` of the first element of `data`, when it is a JSON text holding a number; else
// "Bitget UTA: failed to fetch ask price for {symbol} (Spot market BUY qty conversion)".
std::expected<double, std::string> read_bitget_uta_ask(const nlohmann::json& ticker_answer, std::string_view symbol);

// {"category":..,"orderType":"market","qty":..,["reduceOnly":"yes",]"side":..,"symbol":..}:
// reduceOnly only for a reduce-only order outside "SPOT".
nlohmann::json build_bitget_uta_order_body(std::string_view category, std::string_view symbol, bool buy,
                                           std::string_view qty_text, bool reduce_only);

// Places the order through bitget_signed_post. Failures: the ticker read's transport or decoding
// error and the ask-price text above (no order is sent then), or the signed POST's error
// unchanged (it carries the venue's code, such as 25223). Logs the order line before sending and,
// for a spot buy, the conversion line; nothing on failure; no retry.
boost::asio::awaitable<OrderResponse> place_bitget_uta_order(net::HttpClient client, std::string category,
                                                             std::string symbol, std::string api_key,
                                                             std::string secret_key, std::string passphrase,
                                                             double quantity, bool buy, bool reduce_only);

}  // namespace tolvek
