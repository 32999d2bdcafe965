// BingX's answers to the venue-wide public market queries for one perpetual: open interest,
// current funding, settled funding history and contract rules. Unsigned GETs with the dashed
// symbol on the client the caller hands in, each carrying the source header; the reply's `code`
// must be the JSON integer 0 where a query says so.
#pragma once

#include "bingx/rest.hpp"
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

inline constexpr std::string_view kBingxOpenInterestPath = "/openApi/swap/v2/quote/openInterest";
inline constexpr std::string_view kBingxFundingRatePath = "/openApi/swap/v2/quote/fundingRate";

// "BingX {operation}({symbol}): code={} msg={}" with code and msg written as JSON (null when
// absent) unless `code` is the JSON integer 0.
std::expected<void, std::string> check_bingx_query_code(const nlohmann::json& reply, std::string_view operation,
                                                        std::string_view symbol);

// (mark x oi, oi) of the open-interest and premium-index reads, sent at once.
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bingx_open_interest(
    net::HttpClient client, std::string symbol);

// The premium-index entry (the object, or the first element of an array; an empty array gives
// "BingX premiumIndex: no data for {}").
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bingx_funding_rate(net::HttpClient client,
                                                                                         std::string symbol);

// The settlements of a fundingRate reply in reply order (not sorted): entries whose fundingTime is
// not a positive JSON integer are dropped.
std::vector<FundingSettlement> parse_bingx_funding_history(const nlohmann::json& reply);
// The latest `count` settlements ("limit") up to end_ms ("endTime", 0: not sent); with start_ms (0:
// none) the window from "startTime", sent as symbol, startTime, endTime, limit.
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bingx_funding_history(
    net::HttpClient client, std::string symbol, std::uint32_t count, std::uint64_t start_ms = 0,
    std::uint64_t end_ms = 0);

// {tradeMinQuantity, tradeMinUSDT, 10^-quantityPrecision} of the first contract.
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bingx_min_order_info(net::HttpClient client,
                                                                                            std::string symbol);

// The trading USDT contracts of a contracts answer (status the JSON integer 1, currency USDT) as
// canonical symbols ("BTC-USDT" -> BTCUSDT), in the answer's order, duplicates kept. Error: "BingX
// contracts: code={} msg={}" unless `code` is the JSON integer 0.
std::expected<std::vector<std::string>, std::string> read_bingx_usdt_contracts(const nlohmann::json& reply);
// GET "/openApi/swap/v2/quote/contracts" with the source header, read as above.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_bingx_usdt_contracts(
    net::HttpClient client);

}  // namespace tolvek
