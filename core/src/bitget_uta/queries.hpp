// The Bitget unified-account answers to the venue-wide public market queries for one symbol: open
// interest, current funding, settled funding history and instrument rules, each sending the side's
// product type unchanged as the "category". Unsigned GETs on the caller's client; neither the HTTP
// status nor `code` is looked at.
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

inline constexpr std::string_view kBitgetUtaOpenInterestPath = "/api/v3/market/open-interest";
inline constexpr std::string_view kBitgetUtaCurrentFundRatePath = "/api/v3/market/current-fund-rate";
inline constexpr std::string_view kBitgetUtaHistoryFundRatePath = "/api/v3/market/history-fund-rate";
inline constexpr std::string_view kBitgetUtaInstrumentsPath = "/api/v3/market/instruments";
// Settlement times below this are not millisecond times and are dropped.
inline constexpr std::uint64_t kBitgetUtaMinSettlementMs = 1'500'000'000'000;

// (oi x price, oi) of an open-interest answer: oi from data.list[0].openInterest, else
// data.openInterest; price from data.lastPrice, else data.markPrice. No readable oi gives (0, 0);
// oi <= 0, or no readable price, gives (oi, oi).
std::pair<double, double> bitget_uta_open_interest(const nlohmann::json& answer);
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bitget_uta_open_interest(
    net::HttpClient client, std::string symbol, std::string category);

// "UTA funding rate: no data" without an entry.
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bitget_uta_funding_rate(net::HttpClient client,
                                                                                              std::string symbol,
                                                                                              std::string category);

// The settlements of a history answer (data.resultList, else data), in answer order: entries
// without a readable fundingRateTimestamp text or before kBitgetUtaMinSettlementMs are dropped.
std::vector<FundingSettlement> parse_bitget_uta_funding_history(const nlohmann::json& answer);
// One page ("limit" = count, "cursor" = the page number, from 1), newest first.
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bitget_uta_funding_history(
    net::HttpClient client, std::string symbol, std::string category, std::uint32_t count, std::uint32_t cursor = 1);

// minOrderQty (else minTradeNum; required: "no minOrderQty", or the number reader's error),
// minOrderAmount or 0, quantityMultiplier or the minimum quantity.
std::expected<MinOrderInfo, std::string> bitget_uta_instrument_min_order_info(const nlohmann::json& instrument);
// "symbol '{}' not found in UTA instruments ({})" without the exact symbol in `data`.
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bitget_uta_min_order_info(net::HttpClient client,
                                                                                                 std::string symbol,
                                                                                                 std::string category);

}  // namespace tolvek
