// One Bybit order over /v5/order/create: a market order, or an IOC limit order priced 3 % through
// the last trade price, on the linear or the spot category. The venue's answer comes back whole.
#pragma once

#include "bybit/rest.hpp"
#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBybitOrderCreatePath = "/v5/order/create";

// "spot" for exactly "SPOT", "linear" for every other product type.
std::string_view bybit_order_category(std::string_view product_type);

// GET base + /v5/market/tickers?category=..&symbol=.. (form-encoded), with no Bybit headers.
std::string bybit_ticker_url(std::string_view base, std::string_view category, std::string_view symbol);

// The lastPrice text of the first ticker of result -> list; "Bybit: cannot get lastPrice for {}"
// when any step is missing or it is not a JSON string.
std::expected<std::string, std::string> read_bybit_last_price(const nlohmann::json& ticker_answer,
                                                              std::string_view symbol);

// last price x 1.03 for a buy, x 0.97 for a sell, written with as many decimals as the received
// text has after its "."; "Bybit: invalid lastPrice '{}' for {}" when the text is not a number.
std::expected<std::string, std::string> bybit_limit_price(std::string_view last_price_text, bool buy,
                                                          std::string_view symbol);

// The compact order body with its keys in byte order: category, [marketUnit "baseCoin" for a spot
// market order], orderType, [price], qty (shortest plain decimal), [reduceOnly unless spot], side,
// symbol, timeInForce "IOC". A price makes it a limit order.
std::string build_bybit_order_body(std::string_view category, std::string_view symbol, bool buy, double quantity,
                                   bool reduce_only, const std::optional<std::string>& price);

// Places one order. The request timestamp is taken right before signing, after the ticker read of
// a limit order, so a slow ticker read cannot push the order outside the receive window. Success is
// the whole answer (retCode 0); a refusal fails with "Bybit order failed: retCode={} retMsg={}".
boost::asio::awaitable<OrderResponse> place_bybit_order(net::HttpClient client, std::string api_key,
                                                        std::string api_secret, std::string symbol, bool buy,
                                                        double quantity, bool reduce_only, std::string product_type,
                                                        std::string order_type);

}  // namespace tolvek
