// BingX's perpetual board for the funding-rate comparison: the all-symbol premium index (funding)
// joined with the all-symbol tickers (best prices), both read at once with the source header.
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBingxTickerPath = "/openApi/swap/v2/quote/ticker";

// The "-USDT" symbols of the premium index's `data` with the dashes removed: lastFundingRate,
// nextFundingTime, fundingIntervalHours (8 unless a number), minFundingRate and maxFundingRate;
// prices from the tickers (only when their `code` is the integer 0). A premium-index `code` other
// than the integer 0 fails with "BingX premiumIndex(all): code={} msg={}" (both written as JSON).
FundingBoardResult build_bingx_perp_board(const nlohmann::json& premium, const nlohmann::json& tickers);

// Both lists at once; a transport or decoding error of either fails the board.
boost::asio::awaitable<FundingBoardResult> fetch_bingx_perp_board(net::HttpClient client);

}  // namespace tolvek
