// One BitoPro spot market order over "/orders/{pair}". BitoPro takes a market sell in base units
// but a market buy in TWD, so a buy first reads the best ask from the public order book and spends
// its cost rounded up to whole hundredths. The order is always a market order.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// "/order-book/{pair}?limit=1" and "/orders/{pair}", the pair percent-encoded as one path segment.
std::string bitopro_order_book_path(std::string_view pair);
std::string bitopro_order_path(std::string_view pair);

// The `price` text of the first element of `asks`, when it is a number above 0; else "BitoPro:
// cannot get ask price for {pair}".
std::expected<double, std::string> read_bitopro_best_ask(const nlohmann::json& book, std::string_view pair);

// ceil(ask x quantity x 100) / 100: the cost at the best ask, never rounded down.
double bitopro_buy_amount(double ask, double quantity);

// The compact text {"action":"BUY"|"SELL","amount":"{amount}","timestamp":{ms},"type":"MARKET"},
// written in place in this order (the members' byte order), as bitopro_payload_text writes it.
std::string bitopro_order_body_text(bool buy, double amount, std::uint64_t timestamp_ms);

// A buy reads the book first (no order without a usable ask); then the signed POST. Logs the order
// and the answer at info level.
boost::asio::awaitable<OrderResponse> place_bitopro_order(net::HttpClient client, std::string api_key,
                                                          std::string secret, std::string pair, bool buy,
                                                          double quantity);

}  // namespace tolvek
