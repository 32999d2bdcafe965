// Binance's funding boards for the funding-rate comparison: the USD-M board (the all-symbol
// funding read joined with the book tickers) and the spot book-ticker boards of Binance Spot (USDT
// pairs) and Binance Japan (JPY pairs, turned into dollars by the caller's rate).
#pragma once

#include "binance/market.hpp"
#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBinanceUsdmBookTickerPath = "/fapi/v1/ticker/bookTicker";
inline constexpr std::string_view kBinanceSpotBookTickerPath = "/api/v3/ticker/bookTicker";
// The funding rows with the book tickers' prices (bidPrice and askPrice texts; 0 for a symbol the
// tickers lack or a book answer that is not an array); bounds 0.
FundingBoard build_binance_perp_board(const std::vector<BinanceFundingRateRow>& rows, const nlohmann::json& book);

// fetch_binance_funding_rates, then the USD-M book tickers (rate-limit headers recorded). Fails on
// either, or on a book answer that is not JSON.
boost::asio::awaitable<FundingBoardResult> fetch_binance_perp_board(net::HttpClient client);

// GET "/api/v3/ticker/bookTicker" on the spot base (all symbols, headers recorded), as JSON.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_binance_spot_book_tickers(
    net::HttpClient client);

// The single-ticker check of a USD-M symbol: "/fapi/v1/ticker/bookTicker?symbol=". An integer
// `code` below 0 fails with "Binance single ticker failed for {}: code={} msg={}".
boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_binance_single_ticker(net::HttpClient client,
                                                                                       std::string symbol);

}  // namespace tolvek
