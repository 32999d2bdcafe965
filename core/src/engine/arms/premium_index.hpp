// Premium-index series read from the venues' public REST APIs in pages: one-minute premium-index
// candles of Bybit, Binance USD-M and Bitget over a time range, and KuCoin's contract snapshot and
// premium series. The theoretical funding rates and the premium-index routes are built on them.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

// One one-minute premium-index sample: the candle's open time and its close, as a fraction.
struct PremiumIndexPoint {
    std::int64_t time_ms = 0;
    double value = 0.0;
    bool operator==(const PremiumIndexPoint&) const = default;
};
// Ascending by time, no two points at the same time.
using PremiumIndexSeries = std::vector<PremiumIndexPoint>;

// The pause between two page requests of one fetch.
inline constexpr std::chrono::milliseconds kPremiumPagePause{40};
// Page requests of one fetch at most.
inline constexpr std::uint32_t kBybitPremiumMaxPages = 200;
inline constexpr std::uint32_t kBinancePremiumMaxPages = 200;
inline constexpr std::uint32_t kBitgetPremiumMaxPages = 400;
inline constexpr std::uint32_t kKucoinPremiumMaxPages = 200;

inline constexpr std::int64_t kMsPerHour = 3'600'000;

// Arithmetic that stops at the limits of its type instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept;
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept;
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept;

// Stable sort by time, then every point whose time equals the one kept before it is dropped.
void sort_unique_by_time(PremiumIndexSeries& series);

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

}  // namespace tolvek
