// GRVT's public market-data reads: the ticker task of the funding board (current funding, next
// settlement, interval, best bid and ask of one instrument, its two requests sent together) and
// the settled funding history of one instrument. Neither signs anything or logs.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "net/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kGrvtTickerPath = "/full/v1/ticker";
inline constexpr std::string_view kGrvtFundingPath = "/full/v1/funding";
// The interval when the funding answer gives none.
inline constexpr std::uint64_t kGrvtDefaultFundingIntervalHours = 8;

// One GRVT perpetual of the funding board, handed back unchanged with the task's result.
struct GrvtInstrumentEntry {
    std::string instrument;
    double funding_cap = 0.0;    // fraction
    double funding_floor = 0.0;  // fraction
    bool operator==(const GrvtInstrumentEntry&) const = default;
};

struct GrvtTickerFunding {
    double rate = 0.0;  // fraction per interval
    std::uint64_t next_settlement_ms = 0;
    std::uint64_t interval_hours = kGrvtDefaultFundingIntervalHours;
    double best_bid = 0.0;
    double best_ask = 0.0;
    bool operator==(const GrvtTickerFunding&) const = default;
};

struct GrvtTickerTaskResult {
    GrvtInstrumentEntry entry;
    std::expected<GrvtTickerFunding, std::string> result;
};

// {"instrument":..} and {"end_time":"<ns>","instrument":..,"limit":n}.
std::string grvt_ticker_body(std::string_view instrument);
std::string grvt_funding_body(std::uint64_t end_ns, std::string_view instrument, std::uint32_t limit);

// Rate, next settlement and best prices of a ticker answer (interval left at its default); a
// missing `result` object gives zeros.
GrvtTickerFunding read_grvt_ticker(const nlohmann::json& answer);
// `funding_interval_hours` of the first funding entry when it is a non-negative JSON integer, else 8.
std::uint64_t read_grvt_funding_interval(const nlohmann::json& answer);
// Every entry of `result` as a settlement (rate / 100, time ns / 10^6; unreadable gives 0), sorted
// stably by time; empty when `result` is no array.
std::vector<FundingSettlement> parse_grvt_funding_history(const nlohmann::json& answer);

// One board task: holds one permit over both requests (ticker and one funding entry, sent
// together). Errors (of the entry): the clock's, the ticker's transport error or its decoding
// error; a failed funding request only leaves the interval at 8.
boost::asio::awaitable<GrvtTickerTaskResult> fetch_grvt_ticker_funding(GrvtInstrumentEntry entry,
                                                                       net::HttpClient client,
                                                                       std::shared_ptr<net::AsyncSemaphore> semaphore);

// The settlements up to end_ms (0: now), at most `limit` as the venue gives them, sorted by time.
// Errors: the clock's, the transport error or the decoding error.
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_grvt_funding_history(
    net::HttpClient client, std::string instrument, std::uint64_t end_ms, std::uint32_t limit);

// The USDT perpetuals of an instruments answer as canonical symbols ("BTC_USDT_Perp" -> BTCUSDT;
// the suffix alone is no instrument), in the answer's order. Error: "instruments API: no result
// array".
std::expected<std::vector<std::string>, std::string> read_grvt_usdt_perpetuals(const nlohmann::json& answer);
// A canonical symbol's perpetual: BTCUSDT -> BTC_USDT_Perp; none without a trailing USDT or
// without a base.
std::optional<std::string> grvt_perpetual_of(std::string_view canonical);
// POST "/full/v1/instruments" for the active perpetuals, read as above.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_grvt_usdt_perpetuals(
    net::HttpClient client);

}  // namespace tolvek
