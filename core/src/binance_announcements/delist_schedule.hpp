// Binance's schedule of spot delistings: a list of delist times, each with the spot symbols that
// leave the market then. Read with one account's API key (the call is keyed, not signed).
#pragma once

#include "net/http_client.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBinanceSpotDelistSchedulePath = "/sapi/v1/spot/delist-schedule";

// The (symbol, delist time) pairs of a schedule body in answer order: entries in order, and within
// one its symbols in order; a symbol may come twice. An entry counts only with a JSON-integer
// `delistTime` above 0 and a `symbols` array; empty or non-text symbols are skipped. Fails with the
// decoding error, "Binance Spot delist-schedule API error: code={} msg={}" for an integer `code`
// other than 0 and 200, or "delist-schedule: unexpected response shape" for any other non-array.
std::expected<std::vector<DelistingPair>, std::string> parse_binance_spot_delist_schedule(std::string_view body);

// GET /sapi/v1/spot/delist-schedule on the spot base with "X-MBX-APIKEY" and nothing else (no
// query, no timestamp, no signature); rate-limit headers recorded whatever the status; then the
// parse above. Transport errors come from the client.
boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_binance_spot_delist_schedule(
    net::HttpClient client, std::string api_key);

}  // namespace tolvek
