// Public Binance spot reads over REST: the order rules of one symbol and its latest candles.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The rules of the symbol from a spot "/api/v3/exchangeInfo" answer: LOT_SIZE gives the minimum
// quantity and the step (each 0 when unreadable; no fallback of the step), NOTIONAL the minimum
// notional, MIN_NOTIONAL only while no minimum notional is known yet.
std::expected<MinOrderInfo, std::string> parse_binance_spot_min_order_info(const nlohmann::json& answer,
                                                                           std::string_view symbol);

// The rules of one spot symbol ("/api/v3/exchangeInfo?symbol=").
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_binance_spot_min_order_info(
    net::HttpClient client, std::string symbol);

// The latest candles of one spot symbol ("/api/v3/klines"), read as parse_binance_klines does.
boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, double>>, std::string>>
fetch_binance_spot_klines(net::HttpClient client, std::string symbol, std::string interval, std::uint32_t limit);

// ---- The spot listing ----

// Whether the spot price of "{COIN}USDT" answers with a price text; false on any failure.
boost::asio::awaitable<bool> fetch_binance_spot_listed(net::HttpClient client, std::string upper_coin);

}  // namespace tolvek
