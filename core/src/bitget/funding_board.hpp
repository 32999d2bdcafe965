// Bitget for the funding-rate comparison: the spot board (USDT pairs of the spot tickers) and the
// single-ticker check of a USDT-FUTURES symbol. The perpetual board is fetch_bitget_funding_tickers
// (bitget/market.hpp).
#pragma once

#include "exchange/funding_board.hpp"
#include "bitget/rest.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

// GET "/api/v2/spot/market/tickers": `data`, symbols ending in "USDT", bidPr and askPr; the base
// asset by the rule of `venue` (Bitget or Bitget UTA). Fails on the transport or a body that is
// not JSON; a missing list gives no entries.
boost::asio::awaitable<FundingBoardResult> fetch_bitget_spot_board(net::HttpClient client, ExchangeType venue);

// GET "/api/v2/mix/market/ticker?productType=USDT-FUTURES&symbol=": a `code` text other than
// "00000" fails with "Bitget single ticker failed for {}: code={} msg={}"; prices of the first
// `data` element ("Bitget single ticker: empty data for {}"), read for `venue`.
boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_bitget_single_ticker(net::HttpClient client,
                                                                                      ExchangeType venue,
                                                                                      std::string symbol);

}  // namespace tolvek
