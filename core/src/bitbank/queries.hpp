// Bitbank's answer to the venue-wide order-rules query: the size rules of one spot pair from the
// public pair list ("/spot/pairs" below the API root), asked unsigned on the caller's client.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace tolvek {

inline constexpr std::string_view kBitbankPairsPath = "/spot/pairs";

// amount_digits as a JSON integer, or a text of an optional sign and digits within 32 bits; 0 for
// anything else.
std::int64_t bitbank_amount_digits(const nlohmann::json& pair);

// {unit_amount, 0, 10^-amount_digits when the digits are above 0, else unit_amount} of the pair
// whose name equals the symbol without regard to letter case. Errors: the request's,
// "Bitbank /spot/pairs API error: {reply}", "Bitbank /spot/pairs: no pairs array",
// "Bitbank /spot/pairs: pair {} not found", "Bitbank /spot/pairs: no unit_amount for {}".
std::expected<MinOrderInfo, std::string> bitbank_pair_min_order_info(const nlohmann::json& reply,
                                                                     std::string_view symbol);
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitbank_min_order_info(net::HttpClient client,
                                                                                              std::string symbol);

}  // namespace tolvek
