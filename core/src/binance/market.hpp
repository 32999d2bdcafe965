// Public Binance USD-M market reads over REST: current funding of one symbol or of every symbol,
// the per-symbol funding settings (kept for an hour), open interest, settled funding history,
// order rules and candles. Every read is an unsigned GET on the caller's HTTP client that records
// the answer's rate-limit headers.
#pragma once

#include "exchange/market_types.hpp"
#include "exchange/premium_index.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// ---- Funding rates, funding settings, open interest ----

inline constexpr std::uint64_t kBinanceDefaultIntervalHours = 8;
// How long one funding-settings table is served before it is fetched again.
inline constexpr std::chrono::seconds kBinanceFundingInfoTtl{3600};

// The funding settings of one symbol.
struct BinanceFundingInfoEntry {
    std::uint64_t interval_hours = kBinanceDefaultIntervalHours;
    double cap = 0.0;
    double floor = 0.0;
    bool operator==(const BinanceFundingInfoEntry&) const = default;
};

using BinanceFundingInfoTable = std::map<std::string, BinanceFundingInfoEntry, std::less<>>;

// One USDT symbol of the all-symbol funding read.
struct BinanceFundingRateRow {
    std::string symbol;
    double rate = 0.0;
    std::uint64_t next_settlement_ms = 0;
    std::uint64_t interval_hours = kBinanceDefaultIntervalHours;
    bool operator==(const BinanceFundingRateRow&) const = default;
};

// The table of a "/fapi/v1/fundingInfo" body: an element whose `symbol` is not text is skipped,
// `fundingIntervalHours` counts only as a non-negative JSON integer (8 otherwise), a later element
// of the same symbol replaces the earlier one; a body that is not an array gives an empty table.
std::expected<BinanceFundingInfoTable, std::string> parse_binance_funding_info(std::string_view body);

// The USDT rows of an all-symbol "/fapi/v1/premiumIndex" body in answer order, with the interval
// from the table (8 for a symbol it lacks); a body that is not an array gives no rows.
std::expected<std::vector<BinanceFundingRateRow>, std::string> parse_binance_premium_index_rows(
    std::string_view body, const BinanceFundingInfoTable& table);

// Current funding of one symbol: rate and next settlement from "/fapi/v1/premiumIndex", interval
// and caps from the funding-settings table (8 hours and no caps when the table lacks the symbol or
// cannot be read). A non-2xx answer or an object with an integer `code` is an error, never a 0.
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_binance_funding_rate(net::HttpClient client,
                                                                                           std::string symbol);

// The funding-settings table, from the process-wide cache while a non-empty table stored less than
// an hour ago is there, else fetched and stored. The caller gets its own copy.
boost::asio::awaitable<std::expected<BinanceFundingInfoTable, std::string>> fetch_binance_funding_info(
    net::HttpClient client);

// Funding of every USDT symbol: the all-symbol premium index and the settings table, read at the
// same time; either one's failure fails the read.
boost::asio::awaitable<std::expected<std::vector<BinanceFundingRateRow>, std::string>> fetch_binance_funding_rates(
    net::HttpClient client);

// Open interest of one symbol: (quantity x mark price, quantity). The mark price is asked only
// after the open interest was read.
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_binance_open_interest(
    net::HttpClient client, std::string symbol);

// Test hooks of the process-wide funding-settings cache.
namespace binance_funding_info_cache {
// Forgets the stored table.
void clear();
// Moves the instant of the stored table back by the duration, as if it had been stored earlier.
void age(std::chrono::steady_clock::duration by);
}  // namespace binance_funding_info_cache

// ---- Settled funding history ----

// Settlement times below this (July 2017) are not millisecond times and are dropped.
inline constexpr std::uint64_t kBinanceMinSettlementMs = 1'500'000'000'000;
// The most settlements one history request asks for.
inline constexpr std::uint32_t kBinanceHistoryMaxLimit = 1000;

// One settlement of the all-symbol history read.
struct BinanceFundingRecord {
    std::string symbol;
    std::uint64_t settlement_ms = 0;
    double rate = 0.0;
    bool operator==(const BinanceFundingRecord&) const = default;
};

// The settlements of a "/fapi/v1/fundingRate" answer in answer order; an element without a usable
// `fundingTime` or with a time before kBinanceMinSettlementMs is dropped. Never fails.
std::vector<FundingSettlement> parse_binance_funding_history(const nlohmann::json& answer);

// The latest settlements of one symbol, newest first; with end_ms (0: none) those up to that time
// ("endTime"). Fails on a non-2xx status, an undecodable body and an object answer with an integer
// `code` (0 included).
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_binance_funding_history(
    net::HttpClient client, std::string symbol, std::uint32_t limit, std::uint64_t end_ms = 0);

// Settlements of every symbol with the caller's query pairs (sent in the given order), ascending by
// time and then by symbol. Failures as fetch_binance_funding_history, naming the query.
boost::asio::awaitable<std::expected<std::vector<BinanceFundingRecord>, std::string>> fetch_binance_funding_history_all(
    net::HttpClient client, std::vector<std::pair<std::string, std::string>> params);

// The query pairs of an all-symbol read of one time range: "limit" (0 sent as 1, above 1000 as
// 1000), then "startTime" and "endTime", each only when not 0.
std::vector<std::pair<std::string, std::string>> binance_funding_range_query(std::uint64_t start_ms,
                                                                             std::uint64_t end_ms, std::uint32_t limit);
// fetch_binance_funding_history_all with those pairs; its results and failures.
boost::asio::awaitable<std::expected<std::vector<BinanceFundingRecord>, std::string>>
fetch_binance_funding_history_range_all(net::HttpClient client, std::uint64_t start_ms, std::uint64_t end_ms,
                                        std::uint32_t limit);

// ---- Order rules and candles ----

// The rules of the symbol from a USD-M "/fapi/v1/exchangeInfo" body: LOT_SIZE gives the minimum
// quantity and the step (the minimum quantity when `stepSize` is not readable), MIN_NOTIONAL the
// minimum notional (`notional`).
std::expected<MinOrderInfo, std::string> parse_binance_min_order_info(std::string_view body, std::string_view symbol);

// The rules of one USD-M symbol (reads the whole exchange information).
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_binance_min_order_info(net::HttpClient client,
                                                                                              std::string symbol);

// The latest candles of one USD-M symbol ("/fapi/v1/klines"), read as parse_binance_klines
// (binance_common/klines.hpp) does; the interval text is passed through.
boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, double>>, std::string>> fetch_binance_klines(
    net::HttpClient client, std::string symbol, std::string interval, std::uint32_t limit);

// ---- The premium-index route ----

// The funding caps and interval of every symbol from a "/fapi/v1/fundingInfo" answer: a cap or
// floor text that does not read keeps its default, an interval reads as an integer or its text.
BinanceFundingInfoMap read_binance_funding_info(const nlohmann::json& answer);
// GET /fapi/v1/fundingInfo read as above. Errors: "fetch failed: {transport}", "HTTP {status} on
// refresh", "JSON decode failed: {parser}".
boost::asio::awaitable<std::expected<BinanceFundingInfoMap, std::string>> fetch_binance_premium_funding_info(
    net::HttpClient client);

// The candles of a "/fapi/v1/premiumIndexKlines" answer in the order given: open time (a
// non-negative integer, else 0) and the close text as a number (0 when it does not read); rows of
// fewer than five members are skipped. The one reader of that answer.
PremiumIndexSeries read_binance_premium_klines(const nlohmann::json& answer);

// The reading of the premium route for an upper-cased symbol over the given interval: mark, index,
// rate and next settlement from "/fapi/v1/premiumIndex", the caps from the funding entry (the
// defaults without one), the interval's candles, and the weighted mean of the one-second samples
// of the running interval that the market stream keeps. A failed read leaves its members at 0.
boost::asio::awaitable<PremiumIndexReading> fetch_binance_premium_reading(
    net::HttpClient client, std::string symbol, std::uint64_t interval_hours,
    std::optional<PremiumFundingInfoEntry> funding);

}  // namespace tolvek
