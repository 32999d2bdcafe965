// CoinW for the funding-rate comparison: the perpetual board (online instruments with their
// funding, priced by the last price of the USDT tickers) and the set of online instrument names
// of the common-token list.
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kCoinwTickersPath = "/v1/perpumPublic/tickers";

// The instruments of `data` whose `status` is "online" and `name` a non-empty text, upper-cased
// (symbol and underlying alike): settlementRate, settledAt, settledPeriod (1 when 0); bid and ask
// both the last price of the ticker whose base_coin upper-cased is the name (quote_coin "usdt",
// last_price above 0). `tickers` may be null (no prices).
FundingBoard build_coinw_perp_board(const nlohmann::json& instruments, const nlohmann::json& tickers);

// Both lists at once; only the instruments' error fails the board.
boost::asio::awaitable<FundingBoardResult> fetch_coinw_perp_board(net::HttpClient client);

// The upper-cased names of the online instruments; `data` that is no array gives none.
std::set<std::string> coinw_online_names(const nlohmann::json& instruments);
boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_coinw_online_names(
    net::HttpClient client);

}  // namespace tolvek
