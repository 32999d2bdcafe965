// GRVT's perpetual board for the funding-rate comparison: the active USDT perpetuals, then one
// ticker task per instrument, at most 20 talking to the venue at a time.
#pragma once

#include "exchange/funding_board.hpp"
#include "grvt/market.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <vector>

namespace tolvek {

inline constexpr std::size_t kGrvtBoardConcurrency = 20;

// {"kind":["PERPETUAL"],"quote":["USDT"],"is_active":true}
std::string grvt_instruments_board_body();

// Every item with a text `instrument`: bounds adjusted_funding_rate_cap and _floor (a number, else
// a numeric text, else 0) / 100.
std::vector<GrvtInstrumentEntry> grvt_instrument_caps(const nlohmann::json& items);

// The instruments (their request or decoding failing, or "instruments API: no result array",
// fails the board), then the tasks in instrument order; an instrument whose task failed is left out.
boost::asio::awaitable<FundingBoardResult> fetch_grvt_perp_board(net::HttpClient client);

}  // namespace tolvek
