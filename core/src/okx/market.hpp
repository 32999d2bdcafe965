// OKX public candles: one page of a swap's history, as (open time, close) pairs.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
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

}  // namespace tolvek
