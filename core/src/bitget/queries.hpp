// The classic Bitget futures answers to the venue-wide public market queries for one symbol: open
// interest, current funding, settled funding history and contract rules. Every request names the
// product type "USDT-FUTURES", whatever the side's product type. Unsigned GETs on the caller's
// client; neither the HTTP status nor `code` is looked at, except where the history says so.
#pragma once

#include "exchange/market_types.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitgetQueryProductType = "USDT-FUTURES";
inline constexpr std::string_view kBitgetOpenInterestPath = "/api/v2/mix/market/open-interest";
inline constexpr std::string_view kBitgetTickerPath = "/api/v2/mix/market/ticker";
inline constexpr std::string_view kBitgetContractsPath = "/api/v2/mix/market/contracts";

// (lastPr x size, size) of the open-interest and ticker reads, sent at once; either's failure fails.
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bitget_open_interest(
    net::HttpClient client, std::string symbol);

// "Bitget funding rate: no data" without an entry; interval 8 when fundingRateInterval is unreadable.
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bitget_funding_rate(net::HttpClient client,
                                                                                          std::string symbol);

// One page of `count` settlements, newest first (the history reader's errors).
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bitget_funding_settlements(
    net::HttpClient client, std::string symbol, std::uint32_t count);

// The rules of a contract entry: minTradeNum (required: "no minTradeNum", or the number reader's
// error), minTradeUSDT or 0, sizeMultiplier or minTradeNum.
std::expected<MinOrderInfo, std::string> bitget_contract_min_order_info(const nlohmann::json& contract);

// Errors: the request's, "Bitget contracts API: no data array",
// "symbol '{}' not found in Bitget contracts", or the rules' own.
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitget_min_order_info(net::HttpClient client,
                                                                                             std::string symbol);

}  // namespace tolvek
