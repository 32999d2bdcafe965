// The single-ticker check: the best bid and ask of one symbol on one venue read again with one
// public request, for the edge monitor to verify an edge before it alerts. One table of venue
// arms; a venue without an arm fails at once, without a request.
#pragma once

#include "exchange/exchange.hpp"
#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tolvek {

using SingleTickerResult = std::expected<BidAsk, std::string>;
using SingleTickerTask = boost::asio::awaitable<SingleTickerResult> (*)(net::HttpClient client, ExchangeType venue,
                                                                        std::string symbol);

struct SingleTickerRow {
    std::vector<ExchangeType> venues;
    SingleTickerTask task = nullptr;  // null: not supported
};

const std::vector<SingleTickerRow>& single_ticker_arms();

// Both prices above 0, or the venue's error text; "single ticker is not supported for {} in edge
// reverify" for Grvt, Bitget, Binance Spot, BitoPro, bitbank, OKX, Binance Japan, Binance PM,
// CoinW and BingX. Nothing is logged or retried.
boost::asio::awaitable<SingleTickerResult> fetch_single_ticker(net::HttpClient client, ExchangeType venue,
                                                               std::string symbol);

}  // namespace tolvek
