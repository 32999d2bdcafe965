// One order on a KuCoin USDT-margined futures contract over /api/v1/orders: a market order, or an
// IOC limit order priced 3 % through the best quote on the contract's tick, always in cross margin
// at leverage 5. The size in coins becomes whole contracts with the contract's multiplier, read
// fresh for every order. The venue's answer comes back whole.
#pragma once

#include "exchange/order_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinOrdersPath = "/api/v1/orders";
inline constexpr std::int64_t kKucoinOrderLeverage = 5;

// The tick as text: a JSON text as sent, otherwise the number with 16 decimals and its trailing
// zeros (and a bare ".") cut (0.01 -> "0.01", 1 -> "1", 0.5 -> "0.5").
std::string kucoin_tick_text(const nlohmann::json& tick_member, double tick);
// Digits after the "." of a tick text; 0 without a point.
std::size_t kucoin_tick_decimals(std::string_view tick_text);

// size / multiplier rounded to the nearest integer, halves away from zero; NaN gives 0 and values
// beyond int64 saturate.
std::int64_t kucoin_contract_count(double size, double multiplier);

// The compact order body with its keys in byte order: clientOid, leverage 5, marginMode "CROSS",
// [price], [reduceOnly true], side, size, symbol, [timeInForce "IOC"], type. A price makes it a
// limit order.
nlohmann::json build_kucoin_order_body(std::string_view client_oid, std::string_view symbol, bool buy,
                                       std::int64_t contracts, bool reduce_only,
                                       const std::optional<std::string>& price);

// A JSON text that parses as a decimal number gives it, else a JSON number its value, else 0.
double kucoin_price_value(const nlohmann::json& object, std::string_view member);

// The limit price of an IOC order: the best ask x 1.03 (buy) or best bid x 0.97 (sell) of a ticker
// reply, rounded onto the tick (up for a buy, down for a sell) and written with `decimals` digits.
// Errors: "KuCoin: invalid best bid/ask for {} (bid={}, ask={})" when the side's quote is not
// positive, "KuCoin limit_ioc price became non-positive: symbol={} raw={} tick={}".
std::expected<std::string, std::string> kucoin_limit_price(const nlohmann::json& ticker_reply, std::string_view symbol,
                                                           bool buy, double tick, std::size_t decimals);

// Places one order. Before anything is sent: the contract read and its envelope, a usable
// multiplier ("KuCoin: multiplier unknown for {}: {}"), a contract count of at least 1
// ("KuCoin: calculated contract size is 0 (size={}, multiplier={})"), the clock, and for
// "limit_ioc" (compared exactly) a positive tick ("KuCoin: invalid tickSize for {} (tickSize={})")
// before the ticker read and a positive quote. The order goes out once through the signed POST;
// its result is returned unchanged.
boost::asio::awaitable<OrderResponse> place_kucoin_order(net::HttpClient client, std::string api_key,
                                                         std::string secret_key, std::string passphrase,
                                                         std::string symbol, double size, bool buy, bool reduce_only,
                                                         std::string order_type);

}  // namespace tolvek
