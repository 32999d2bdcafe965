// GRVT's answers to the venue-wide public market queries for one perpetual instrument: open
// interest and current funding from the ticker (the interval from the newest funding entry), the
// settled funding history and the instrument's size rules. Unsigned POSTs to the market-data host
// on the caller's client; no session, no rate-limit record, no HTTP status test.
#pragma once

#include "exchange/market_types.hpp"
#include "exchange/query_types.hpp"
#include "grvt/rest.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

// The query's interval when the funding answer gives none.
inline constexpr std::uint64_t kGrvtQueryDefaultIntervalHours = 1;

// (oi x mark when both are above 0, else oi; oi) of a ticker answer.
std::pair<double, double> grvt_open_interest(const nlohmann::json& ticker_answer);
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_grvt_open_interest(
    net::HttpClient client, std::string instrument);

// The ticker first (its failure fails), then the clock in nanoseconds (its error fails), then one
// funding entry up to now, whose failure of any kind only leaves the interval at 1 hour.
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_grvt_funding_rate(net::HttpClient client,
                                                                                        std::string instrument);

// Up to `count` settlements up to now, newest first.
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_grvt_recent_funding(
    net::HttpClient client, std::string instrument, std::uint32_t count);

// {"is_active":true,"kind":["PERPETUAL"],"quote":["USDT"],"underlying":[text before the first "_"]}.
std::string grvt_instruments_body(std::string_view instrument);
// {min_size (required: "no min_size", or the number reader's error), min_notional or 0, min_size}
// of the entry named exactly. Errors: the request's, "instruments API: no result array",
// "instrument '{}' not found".
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_grvt_min_order_info(net::HttpClient client,
                                                                                           std::string instrument);

}  // namespace tolvek
