// OKX's answers to the venue-wide public market queries for one swap: open interest, current
// funding with its interval, settled funding history (paged by 100) and order rules in base units.
// Unsigned GETs on the caller's client; the HTTP status is not looked at, the `code` text is where
// the query says so.
#pragma once

#include "exchange/market_types.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "okx_auth/rest.hpp"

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

inline constexpr std::string_view kOkxOpenInterestPath = "/api/v5/public/open-interest";
inline constexpr std::string_view kOkxFundingRatePath = "/api/v5/public/funding-rate";
inline constexpr std::string_view kOkxFundingHistoryPath = "/api/v5/public/funding-rate-history";
// Settlements one history page carries at most.
inline constexpr std::uint32_t kOkxFundingHistoryPageLimit = 100;

// (oiUsd, oiCcy) of the first entry. Errors: "OKX OI error: code={} msg={}", "OKX OI: no data for {}".
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_okx_open_interest(
    net::HttpClient client, std::string inst_id);

// The interval in hours: fundPeriod (ms) of the instrument when at least an hour, else the gap
// from fundingTime to nextFundingTime when positive, else 8.
std::uint64_t okx_funding_interval_hours(const nlohmann::json& instrument, const nlohmann::json& funding);

// The funding-rate and instruments reads at once; the next settlement is fundingTime (the end of
// the running interval). Error: either request's (the funding one first), or
// "OKX funding rate: no data for {}".
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_okx_funding_rate(net::HttpClient client,
                                                                                       std::string inst_id);

// Up to `count` settlements, newest first, in pages of at most 100, each later page with "after" =
// the last settlement collected. An error on any page fails the whole read:
// "OKX FR history error: code={} msg={}".
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_okx_funding_history(
    net::HttpClient client, std::string inst_id, std::uint32_t count);

// {minSz x ctVal, 0, lotSz x ctVal}. Errors: "OKX instruments error: code={} msg={}",
// "OKX instruments: no data for {}".
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_okx_min_order_info(net::HttpClient client,
                                                                                          std::string inst_id);

// The history collectors' read of the realised funding rates of a canonical symbol's swap
// (BTCUSDT -> instId BTC-USDT-SWAP), in the venue's order: one page of min(limit, 400) rows, at
// least 1 (400 without a limit), with the "before" and "after" cursors when given. A row without a
// readable fundingTime or realizedRate is skipped with a warning. Errors: "OKX FR history invalid
// canonical symbol: {}" (nothing sent), "OKX FR history error: code={} msg={}", the request's.
inline constexpr std::uint32_t kOkxRealizedHistoryMaxLimit = 400;
std::expected<std::vector<FundingSettlement>, std::string> read_okx_realized_funding(const nlohmann::json& reply,
                                                                                     std::string_view inst_id,
                                                                                     std::string_view canonical);
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_okx_realized_funding_history(
    net::HttpClient client, std::string canonical, std::optional<std::uint64_t> before,
    std::optional<std::uint64_t> after, std::optional<std::uint32_t> limit);

// The live USDT-settled swaps of an instruments answer as canonical symbols ("BTC-USDT-SWAP" ->
// BTCUSDT), in the answer's order; an instrument without a text state counts as live. Error:
// "OKX instruments error: code={} msg={}".
std::expected<std::vector<std::string>, std::string> read_okx_usdt_swaps(const nlohmann::json& reply);
// GET "/api/v5/public/instruments?instType=SWAP", read as above.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_okx_usdt_swaps(
    net::HttpClient client);

}  // namespace tolvek
