// OKX public candles: one page of a swap's history, as (open time, close) pairs.
#pragma once

#include "exchange/premium_index.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kOkxCandlesPath = "/api/v5/market/candles";

using OkxCandle = std::pair<std::uint64_t, double>;  // open time in ms, close price

// The rows of `data` that are arrays, in answer order: the first entry as an unsigned decimal text
// (0 otherwise), the fifth as a decimal text (0 when missing or not numeric text). Neither `code`
// nor any other shape is an error: they give no rows.
std::vector<OkxCandle> parse_okx_candles(const nlohmann::json& answer);

// Unsigned GET with instId, bar, limit and after, in this order. Fails only for the transport and
// an undecodable body; a refusal gives an empty list.
boost::asio::awaitable<std::expected<std::vector<OkxCandle>, std::string>> fetch_okx_candles(
    net::HttpClient client, std::string inst_id, std::string bar, std::uint32_t limit, std::uint64_t after);

// ---- The premium-index route and the spot listing ----

// The premium route's reading: the funding (rate, settlements, caps 0.0075 when they do not read;
// the interval from the two settlements unless asked, 8 without either), mark and index price, and
// up to ten pages of premium history until one interval is held. Never fails: what could not be
// read stays 0.
boost::asio::awaitable<PremiumIndexReading> fetch_okx_premium_reading(net::HttpClient client, std::string symbol,
                                                                      std::optional<std::uint64_t> interval_hours);

// Whether the spot ticker of "{COIN}-USDT" answers (code "0" and a non-empty data list).
boost::asio::awaitable<bool> fetch_okx_spot_listed(net::HttpClient client, std::string upper_coin);

}  // namespace tolvek
