// KuCoin futures for the funding-rate comparison: the perpetual board (active contracts with the
// all-symbol tickers' best prices) and the single-ticker check.
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kKucoinActiveContractsPath = "/api/v1/contracts/active";
inline constexpr std::string_view kKucoinAllTickersPath = "/api/v1/allTickers";

// The contracts of `data` that are not inverse (`isInverse` true), end in "M" and have the status
// "Open": rate fundingFeeRate (a JSON number; text gives 0), next settlement
// nextFundingRateDateTime, interval fundingRateGranularity else currentFundingRateGranularity in
// ms / 3,600,000 (8 when neither is a number), prices from the tickers' `data`
// (parse_best_bid_ask_tickers; 0 when absent).
FundingBoard build_kucoin_perp_board(const nlohmann::json& contracts, const nlohmann::json& tickers);

// The contracts (transport, decoding and check_kucoin_response failures fail the board), then the
// tickers (transport and decoding failures fail it; no envelope check).
boost::asio::awaitable<FundingBoardResult> fetch_kucoin_perp_board(net::HttpClient client);

// The same board under the name of the funding-history symbol refresh, which reads it through the
// KuCoin history limiter (one reader for both users).
boost::asio::awaitable<FundingBoardResult> fetch_kucoin_funding_rates(net::HttpClient client);

// GET "/api/v1/ticker?symbol=": a `code` text other than "200000" fails with "KuCoin single ticker
// failed for {}: code={} msg={}"; prices from `data` (bestBidPrice, bestAskPrice).
boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_kucoin_single_ticker(net::HttpClient client,
                                                                                      std::string symbol);

}  // namespace tolvek
