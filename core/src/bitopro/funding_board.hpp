// BitoPro for the funding-rate comparison: its TWD spot pairs with the best bid and ask of each
// order book, turned into US dollars by the USD/TWD rate (32 when that read fails). No funding.
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitoproTickersPath = "/tickers";

// (pair, base asset) of every item whose `pair` text ends in "_twd".
std::vector<std::pair<std::string, std::string>> bitopro_twd_pairs(const nlohmann::json& items);

// The first bid and the first ask `price` of an order-book answer; none unless both are there.
std::optional<BidAsk> read_bitopro_best_bid_ask(const nlohmann::json& book);
// GET the URL (an order book); none on any failure.
boost::asio::awaitable<std::optional<BidAsk>> fetch_bitopro_best_bid_ask(std::string url, net::HttpClient client);

// USD/TWD, the tickers (their failure fails the board), then every TWD pair's order book at once.
boost::asio::awaitable<FundingBoardResult> fetch_bitopro_board(net::HttpClient client);

}  // namespace tolvek
