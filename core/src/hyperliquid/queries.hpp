// Hyperliquid's answers to the venue-wide public market queries for one coin: open interest and
// current funding from the asset contexts, the settled funding of the last (count + 1) hours and
// the size rules of a perpetual or spot coin. Info requests on the caller's client.
#pragma once

#include "exchange/funding_board.hpp"
#include "exchange/market_types.hpp"
#include "exchange/premium_index.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

// The fixed minimum order value of every Hyperliquid market.
inline constexpr double kHyperliquidMinNotional = 10.0;

// The start of the next whole UTC hour after `now_ms` (a time on the hour gives the following one).
std::uint64_t hyperliquid_next_funding_ms(std::uint64_t now_ms) noexcept;

// (markPx x openInterest, openInterest) of the coin's asset context. Errors: the request's,
// "Hyperliquid meta: no universe", "Hyperliquid: symbol {} not found",
// "Hyperliquid: assetCtxs not array", "Hyperliquid: no assetCtx at index {}".
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_hyperliquid_open_interest(
    const net::HttpClient& client, std::string coin);

// The coin's `funding`, settled hourly (next whole hour of the clock, interval 1, no caps). Errors:
// the request's, "Hyperliquid meta: no universe array", "Hyperliquid: symbol {} not found in
// universe", "Hyperliquid: assetCtxs not an array", "Hyperliquid: no assetCtx for index {}".
// Reads one metaAndAssetCtxs answer: the per-side cost of a funding pass.
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_hyperliquid_funding_rate(
    const net::HttpClient& client, std::string coin);

// {"coin","endTime":now,"startTime":now - (count + 1) hours,"type":"fundingHistory"}.
nlohmann::json hyperliquid_funding_window_body(std::string_view coin, std::uint64_t now_ms, std::uint32_t count);

// The settlements of the last (count + 1) hours, newest first, at most `count`. Errors: the
// request's, "fundingHistory: expected array".
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_hyperliquid_recent_funding(
    const net::HttpClient& client, std::string coin, std::uint32_t count);

// The perpetual funding board of a (meta, asset contexts) pair: one row per universe element that
// has a text `name` and whose `isDelisted` is not true, with `funding` (text or number, 0 when
// absent) of the context at the same position, interval 1 and the next settlement `next_ms`; no
// prices. Errors: "Hyperliquid meta: no universe array", "Hyperliquid: assetCtxs not an array".
FundingBoardResult build_hyperliquid_funding_rates(const nlohmann::json& meta, const nlohmann::json& contexts,
                                                   std::uint64_t next_ms);

// One metaAndAssetCtxs request read by build_hyperliquid_funding_rates, settling at the next whole
// hour of the clock. Errors: the request's and its two shape checks, and the two above.
boost::asio::awaitable<FundingBoardResult> fetch_hyperliquid_funding_rates(const net::HttpClient& client);

// {10^-sz, 10, 10^-sz} from meta (perpetual) or spotMeta (spot). Errors: the request's,
// "Hyperliquid meta: no universe", "Hyperliquid: symbol {} not found in universe",
// "Hyperliquid Spot: {} not found in spotMeta tokens".
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_hyperliquid_min_order_info(
    const net::HttpClient& client, std::string coin, bool spot);

// ---- The premium-index route and the spot listing ----

// The premium route's reading from one "metaAndAssetCtxs" snapshot: the asset named as the symbol
// (any letter case), hourly funding with the next settlement at the next whole hour. Errors: the
// transport text, "unexpected response shape", "missing universe/assetCtxs".
boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> fetch_hyperliquid_premium_reading(
    net::HttpClient client, std::string symbol);

// Whether the spot tokens list the (upper-cased) coin by name; false on any failure.
boost::asio::awaitable<bool> fetch_hyperliquid_spot_listed(net::HttpClient client, std::string upper_coin);

}  // namespace tolvek
