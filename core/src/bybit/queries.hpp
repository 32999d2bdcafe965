// Bybit's answers to the venue-wide public market queries for one symbol: open interest, current
// funding with the instrument's interval and bounds, settled funding history and order rules of a
// linear or spot instrument. Unsigned GETs on the caller's client.
#pragma once

#include "bybit/rest.hpp"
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

inline constexpr std::string_view kBybitFundingHistoryPath = "/v5/market/funding/history";

// (openInterestValue, openInterest) of the linear ticker; "Bybit OI: no data for {}" without one.
// retCode is not looked at.
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bybit_open_interest(
    net::HttpClient client, std::string symbol);

// The interval in whole hours of an instrument's fundingInterval (minutes, as text or as a JSON
// integer); 8 when the instrument is null or lacks it.
std::uint64_t bybit_funding_interval_hours(const nlohmann::json& instrument);

// The linear ticker and instrument read at once. Errors: either request's (the ticker's first),
// "Bybit tickers: no data for {}". An empty instrument list gives 8 hours and no bounds.
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bybit_funding_rate(net::HttpClient client,
                                                                                         std::string symbol);

// The latest `count` settlements ("limit"), newest first, within the optional bounds "startTime"
// and "endTime" (0: not sent); rate-limit headers recorded. Errors:
// "HTTP {} from /v5/market/funding/history (symbol={}): body_snippet={}",
// "JSON decode failed for /v5/market/funding/history (symbol={}): {}",
// "Bybit API error from /v5/market/funding/history (symbol={}): retCode={} retMsg={}".
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bybit_funding_history_page(
    net::HttpClient client, std::string symbol, std::uint32_t count, std::uint64_t start_ms = 0,
    std::uint64_t end_ms = 0);

// The rules of the lotSizeFilter of an instrument entry: minOrderQty (required: "no minOrderQty
// for {}"), minOrderAmt else minNotionalValue else 0, qtyStep else basePrecision else minOrderQty.
std::expected<MinOrderInfo, std::string> bybit_min_order_info(const nlohmann::json& instrument,
                                                              std::string_view symbol);

// Category "spot" for the product type "SPOT", else "linear". Errors: the request's,
// "Bybit instruments: no data for {} (category={})", or the rules' own.
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bybit_min_order_info(net::HttpClient client,
                                                                                            std::string symbol,
                                                                                            std::string product_type);

}  // namespace tolvek
