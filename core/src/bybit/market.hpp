// Bybit's public funding data: the funding board of the USDT perpetuals (tickers joined with the
// instruments' funding intervals and rate bounds) and the reader of the settled-funding history.
#pragma once

#include "exchange/premium_index.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

// One USDT perpetual of the board.
struct FundingBoardEntry {
    std::string symbol;
    double rate = 0.0;                     // current rate per interval, as a fraction
    std::uint64_t next_settlement_ms = 0;  // 0 when unknown
    std::uint64_t interval_hours = 8;      // whole hours; 8 when the instrument does not say
    double bid = 0.0;
    double ask = 0.0;
    double cap_lower = 0.0;  // lowest and highest rate the venue allows; 0 when unknown
    double cap_upper = 0.0;

    bool operator==(const FundingBoardEntry&) const = default;
};

// Funding times before this (14 July 2017) are not millisecond times and are dropped.
inline constexpr std::uint64_t kBybitMinSettlementMs = 1'500'000'000'000;
inline constexpr std::uint64_t kBybitDefaultIntervalHours = 8;

// Joins a tickers answer and an instruments answer (each a transport result; the status is not
// looked at). The tickers' failure or undecodable body wins over the instruments'. Tickers whose
// symbol does not end in "USDT" are left out; the rest keep the tickers' order.
std::expected<std::vector<FundingBoardEntry>, std::string> build_bybit_funding_board(
    const net::HttpResult& tickers, const net::HttpResult& instruments);

// The settlements of a /v5/market/funding/history answer in answer order; never fails.
std::vector<FundingSettlement> parse_bybit_funding_history(const nlohmann::json& answer);

// GET /v5/market/tickers?category=linear and /v5/market/instruments-info?category=linear&limit=1000
// at once (unsigned, nothing recorded), then the join above.
boost::asio::awaitable<std::expected<std::vector<FundingBoardEntry>, std::string>> fetch_bybit_funding_rates(
    net::HttpClient client);

// ---- The premium-index route and the spot listing ----

// Bybit's funding interval of the symbol in hours from an instruments-info answer; 8 when it gives
// none or 0.
std::uint64_t read_bybit_interval_hours(const nlohmann::json& answer);

// The premium route's reading: the interval (the asked one when not 0, else the instrument's), the
// premium-index candles of one interval oldest first, then the ticker and the instrument's caps.
// Errors: the transport text of the candles or their venue message ("unknown" without one).
boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> fetch_bybit_premium_reading(
    net::HttpClient client, std::string symbol, std::optional<std::uint64_t> interval_hours);

// Whether the spot tickers list the pair ("{COIN}USDT", percent-encoded); false on any failure.
boost::asio::awaitable<bool> fetch_bybit_spot_listed(net::HttpClient client, std::string upper_coin);

}  // namespace tolvek
