// Premium-index series read from the venues' public REST APIs in pages: one-minute premium-index
// candles of Bybit, Binance USD-M and Bitget over a time range, and KuCoin's contract snapshot and
// premium series. The theoretical funding rates and the premium-index routes are built on them.
// The premium routes' own reads are one table of venue arms: a venue that answers its route from
// its REST API, or from premium samples its poller keeps, adds one row in premium_index.cpp.
#pragma once

#include "exchange/exchange.hpp"
#include "exchange/premium_index.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvek {

// The pause between two page requests of one fetch.
inline constexpr std::chrono::milliseconds kPremiumPagePause{40};
// Page requests of one fetch at most.
inline constexpr std::uint32_t kBybitPremiumMaxPages = 200;
inline constexpr std::uint32_t kBinancePremiumMaxPages = 200;
inline constexpr std::uint32_t kBitgetPremiumMaxPages = 400;
inline constexpr std::uint32_t kKucoinPremiumMaxPages = 200;

// The candles of [start, end] (both ends included), paged forward from start. An empty series
// without a request when the symbol is blank, start <= 0 or start >= end. Errors: the transport
// text, "HTTP {} from {path} (symbol={}): body_snippet={}", "JSON decode failed for {path}
// (symbol={}): {}", the venue's error ("Bybit API error from ...", "Binance API error from ...") and
// Binance's "unexpected payload from ...". Each answer's rate-limit headers are recorded.
boost::asio::awaitable<std::expected<PremiumIndexSeries, std::string>> fetch_bybit_premium_index_range(
    net::HttpClient client, std::string symbol, std::int64_t start_ms, std::int64_t end_ms);
boost::asio::awaitable<std::expected<PremiumIndexSeries, std::string>> fetch_binance_premium_index_range(
    net::HttpClient client, std::string symbol, std::int64_t start_ms, std::int64_t end_ms);
// The same paged backward from end, in pages of 100; also empty when the category is blank.
boost::asio::awaitable<std::expected<PremiumIndexSeries, std::string>> fetch_bitget_premium_index_range(
    net::HttpClient client, std::string symbol, std::string category, std::int64_t start_ms, std::int64_t end_ms);

// What the premium routes and the theoretical rates read of one KuCoin contract.
struct KucoinContractSnapshot {
    std::string premium_symbol;  // "premiumsSymbol1M"
    std::uint64_t interval_hours = 0;
    double mark_price = 0.0;
    double index_price = 0.0;
    double funding_rate = 0.0;
    std::uint64_t next_funding_time = 0;
    double cap = 0.003;
    double floor = -0.003;
    bool operator==(const KucoinContractSnapshot&) const = default;
};

// GET /api/v1/contracts/{symbol}. The interval is the override when it is present and not 0, else
// the contract's funding granularity in whole hours (8 when it gives none). Errors: the transport
// or decoding text, or "KuCoin contracts error ({symbol}): {msg}" for a code other than "200000".
boost::asio::awaitable<std::expected<KucoinContractSnapshot, std::string>> fetch_kucoin_contract_snapshot(
    std::optional<std::uint64_t> interval_override, net::HttpClient client, std::string symbol);

// The premium values of [start, end], paged backward from end while the venue says it has more.
// Never fails: a failed page is logged at warning level and the walk ends with what it has.
boost::asio::awaitable<PremiumIndexSeries> fetch_kucoin_premium_series(net::HttpClient client,
                                                                       std::string premium_symbol,
                                                                       std::int64_t start_ms, std::int64_t end_ms);

// ---- The premium routes' reads, one row per venue ----

struct PremiumIndexCall {
    net::HttpClient client;
    std::string symbol;
    std::optional<std::uint64_t> interval_hours;     // as asked; the Binance row reads it as decided
    std::string category;                            // Bitget's product type
    std::optional<PremiumFundingInfoEntry> funding;  // Binance: the symbol's cached caps
};
using PremiumIndexTask =
    boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> (*)(PremiumIndexCall call);
using PremiumFundingInfoTask =
    boost::asio::awaitable<std::expected<BinanceFundingInfoMap, std::string>> (*)(net::HttpClient client);

struct PremiumIndexRow {
    std::vector<ExchangeType> venues;
    PremiumIndexTask read = nullptr;  // the route's reading; an error is the route's 502 text
    // The funding caps and intervals of every symbol, which the server caches (Binance).
    PremiumFundingInfoTask funding_info = nullptr;
    // The funding interval the market stream inferred for a symbol, if it did (Binance).
    std::optional<std::uint64_t> (*stream_interval)(std::string_view symbol) = nullptr;
    // The premium samples a background poller recorded for a symbol, oldest first (BingX).
    std::vector<PremiumSample> (*recorded_samples)(std::string_view symbol) = nullptr;
    // Starts that poller on a thread of its own that runs on the engine's runtime until the stop.
    std::thread (*start_poller)(const Engine& engine, std::stop_token stop) = nullptr;
};

const std::vector<PremiumIndexRow>& premium_index_arms();

// The venue's row's read; "{display name} premium index is not built yet" without one.
boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> read_premium_index(ExchangeType exchange,
                                                                                           PremiumIndexCall call);
// The venue's funding information; "{display name} funding information is not built yet" without it.
boost::asio::awaitable<std::expected<BinanceFundingInfoMap, std::string>> fetch_premium_funding_info(
    ExchangeType exchange, net::HttpClient client);
// None where the venue's row has no stream interval.
std::optional<std::uint64_t> premium_stream_interval(ExchangeType exchange, std::string_view symbol);
// Empty where the venue's row records no samples.
std::vector<PremiumSample> recorded_premium_samples(ExchangeType exchange, std::string_view symbol);
// Starts the premium pollers of every row that has one, in table order; the caller joins or
// detaches the threads.
std::vector<std::thread> start_premium_pollers(const Engine& engine, std::stop_token stop);

}  // namespace tolvek
