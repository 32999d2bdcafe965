// Bybit for the funding-rate comparison: the spot board (USDT pairs of the spot tickers) and the
// single-ticker check of a linear symbol. The perpetual board is fetch_bybit_funding_rates
// (bybit/market.hpp).
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tolvek {

// GET "/v5/market/tickers?category=spot": `result.list`, symbols ending in "USDT", bid1Price and
// ask1Price. Fails on the transport or a body that is not JSON; a missing list gives no entries.
boost::asio::awaitable<FundingBoardResult> fetch_bybit_spot_board(net::HttpClient client);

// GET "/v5/market/tickers?category=linear&symbol=": a retCode other than 0 (-1 when missing) fails
// with "Bybit single ticker failed for {}: retCode={} msg={}"; prices of the first `result.list`
// element ("Bybit single ticker: empty result.list for {}").
boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_bybit_single_ticker(net::HttpClient client,
                                                                                     std::string symbol);

}  // namespace tolvek
