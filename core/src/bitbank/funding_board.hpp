// bitbank for the funding-rate comparison: its JPY spot pairs from the public tickers, priced in
// US dollars by the caller's USD/JPY rate. No funding.
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitbankPublicRestEndpoint = "BITBANK_REST_PUBLIC";
inline constexpr std::string_view kBitbankTickersPath = "/tickers";

// The "_jpy" pairs of `data`: buy / rate and sell / rate (a missing price 0). "bitbank tickers: no
// data" when `data` is not an array.
FundingBoardResult build_bitbank_board(const nlohmann::json& tickers, double jpy_per_usd);

// GET "/tickers" on the public base, as JSON.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_bitbank_tickers(net::HttpClient client);

}  // namespace tolvek
