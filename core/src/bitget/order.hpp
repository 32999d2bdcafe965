// Market orders of classic Bitget accounts on the v2 API: the futures order (USDT-, USDC- and
// coin-margined perpetuals) and the spot order. Each signs its body once and sends it once; the
// venue's whole answer comes back.
#pragma once

#include "exchange/order_types.hpp"
#include "bitget/rest.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitgetMixPlaceOrderPath = "/api/v2/mix/order/place-order";
inline constexpr std::string_view kBitgetSpotPlaceOrderPath = "/api/v2/spot/trade/place-order";

// The futures body, compact with its keys in byte order: marginCoin "USDT", marginMode,
// orderType "market", productType ("USDT-FUTURES" when empty), side, size (shortest plain
// decimal), symbol (bitget_plain_symbol), tradeSide. A reduce-only order names the side of the
// position it closes: a reduce-only buy goes as "sell" with "close".
std::string build_bitget_futures_order_body(std::string_view symbol, std::string_view margin_mode,
                                            std::string_view product_type, bool buy, double quantity, bool reduce_only);

// The spot body: force "gtc", orderType "market", side, size, symbol unchanged.
std::string build_bitget_spot_order_body(std::string_view symbol, bool buy, std::string_view size_text);

// `askPr` of the first element of `data`, when it is a text holding a positive number; else
// "Bitget Spot: cannot get ask price for {symbol}".
std::expected<double, std::string> read_bitget_spot_ask(const nlohmann::json& ticker_answer, std::string_view symbol);

// One futures order. Failures: the clock, the transport or decoding error, and "Bitget order
// failed: {the answer's compact JSON}" for an HTTP status outside 200-299 or a `code` other than
// "00000" (a refusal answered with 200 is no success). Logs the order line before sending.
boost::asio::awaitable<OrderResponse> place_bitget_order(net::HttpClient client, std::string symbol,
                                                         std::string margin_mode, std::string product_type,
                                                         std::string api_key, std::string secret_key,
                                                         std::string passphrase, double quantity, bool buy,
                                                         bool reduce_only);

// One spot order. A buy is sent as its quote amount: the ask read just before from the public
// ticker times the quantity (a sell in base units); no usable ask fails before anything is sent.
// A `code` other than "00000" fails with "Bitget Spot order error: code={} msg={}", whatever the
// HTTP status.
boost::asio::awaitable<OrderResponse> place_bitget_spot_order(net::HttpClient client, std::string symbol,
                                                              std::string api_key, std::string secret_key,
                                                              std::string passphrase, double quantity, bool buy);

}  // namespace tolvek
