// OKX's perpetual board for the funding-rate comparison: the SWAP tickers (prices) and
// instruments (the "-USDT-SWAP" list and its funding periods) at once, then the funding rate of
// each instrument, at most 20 requests in flight. Entries follow the completion order of those.
#pragma once

#include "exchange/funding_board.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kOkxTickersPath = "/api/v5/market/tickers";
inline constexpr std::size_t kOkxBoardConcurrency = 20;
// The bounds an entry carries when the venue gave none.
inline constexpr double kOkxDefaultCapLower = -0.0075;
inline constexpr double kOkxDefaultCapUpper = 0.0075;

// An OKX board entry and whether its funding read came back (a read that failed or was refused
// leaves the funding fields at their defaults; the comparison leaves such entries out).
struct OkxBoardEntry {
    FrCompareEntry entry;
    bool funding_read = false;
};

// The entry of one instrument from its funding answer (none: the request failed), the period
// hours of the instrument (0 when unknown) and its prices.
OkxBoardEntry okx_board_entry(std::string inst_id, const std::expected<nlohmann::json, std::string>& funding,
                              std::uint64_t period_hours, BidAsk prices);

boost::asio::awaitable<std::expected<std::vector<OkxBoardEntry>, std::string>> fetch_okx_board_entries(
    net::HttpClient client);

}  // namespace tolvek
