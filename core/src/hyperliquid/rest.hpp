// The sending layer: info queries, the funding history, and order placement through the shared
// HTTP client against the Hyperliquid API host (info "/info" and exchange "/exchange").
#pragma once

#include "hyperliquid/info.hpp"
#include "hyperliquid/order.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The endpoint-table entry of the API host.
inline constexpr std::string_view kHyperliquidApiEndpoint = "HYPERLIQUID_API";

// Every operation takes the caller's client by reference: it must stay alive until the operation ends.

// POST "/info" with the body; the reply decoded as JSON whatever its HTTP status. Errors are the
// client's transport error or the decoder's message. No retry, no log.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> hyperliquid_info_post(const net::HttpClient& client,
                                                                                         nlohmann::json body);

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_hyperliquid_meta(
    const net::HttpClient& client);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_hyperliquid_spot_meta(
    const net::HttpClient& client);
// (meta, asset contexts) of a "metaAndAssetCtxs" reply.
boost::asio::awaitable<std::expected<std::pair<nlohmann::json, nlohmann::json>, std::string>>
fetch_hyperliquid_meta_and_asset_ctxs(const net::HttpClient& client);

// The settlements of the 21 days before `before_ms` (0: now), newest first, at most min(limit, 500).
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_hyperliquid_funding_history(
    const net::HttpClient& client, std::string coin, std::uint64_t before_ms, std::uint32_t limit);

// POST "/exchange" with a signed body; the answer decoded as JSON whatever its HTTP status.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> hyperliquid_exchange_post(
    const net::HttpClient& client, std::string body);

struct HyperliquidOrderTimings {
    // The pause after failed set-up attempt n is n times this.
    std::chrono::milliseconds setup_pause{kHyperliquidSetupPauseMs};
};

// One IOC limit order priced off the mid: set-up (allMids and meta or spotMeta, up to 3 attempts),
// signing, the exchange request and the reading of its answer. The venue's whole answer on success.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> place_hyperliquid_order(
    const net::HttpClient& client, HyperliquidOrderInput input, HyperliquidOrderTimings timings = {});

// The span of one request of the ranged funding-history read: 21 days less a millisecond.
inline constexpr std::uint64_t kHyperliquidFundingRangeChunkMs = 1'814'399'999;

// The settlements of [start_ms, end_ms] (0: now), newest first, for the history collectors: one
// "fundingHistory" request per 21-day chunk with `chunk_pause` between two; stops once
// `max_entries` are held and keeps the oldest `max_entries`, so that the next read goes on from
// the newest of them without a gap. A start after the end gives none without a request. Errors:
// the request's, "fundingHistory range: expected array (coin={} start={} end={})".
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>>
fetch_hyperliquid_funding_history_range(const net::HttpClient& client, std::string coin, std::uint64_t start_ms,
                                        std::uint64_t end_ms, std::uint32_t max_entries,
                                        std::chrono::milliseconds chunk_pause);

// A coin as the canonical symbol the history database stores (BTC -> BTCUSDT; a name that already
// ends in USDT stays).
std::string hyperliquid_canonical_symbol(std::string_view coin);
// The other way: the symbol without its trailing USDT (kPEPEUSDT -> kPEPE); without one the whole
// symbol.
std::string hyperliquid_coin_of(std::string_view canonical);

}  // namespace tolvek
