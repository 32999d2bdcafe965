// One Bitbank spot market order over "/user/spot/order". Bitbank takes the amount in base units for
// both sides; the order is always a market order (no limit form, no reduce-only).
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitbankOrderPath = "/user/spot/order";

// {"amount":"{amount}","pair":"{pair}","side":"buy"|"sell","type":"market"}: compact, keys in byte
// order, the amount in its shortest plain decimal text. This text is signed and sent.
std::string bitbank_order_body(std::string_view pair, bool buy, double amount);

// Logs "Bitbank order: pair={} side={} amount={}" and sends the body with bitbank_signed_post; its
// answer (success 1) or its failure, unchanged.
boost::asio::awaitable<OrderResponse> place_bitbank_order(net::HttpClient client, std::string api_key,
                                                          std::string secret, std::string pair, bool buy,
                                                          double amount);

}  // namespace tolvek
