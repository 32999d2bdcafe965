// CoinW's public market reads: the instrument facts (contract size `oneLotSize`, minimum order
// `minSize` in contracts, funding period and next settlement), the ticker and the current funding
// rate; the one-hour contract cache in the engine state that orders size themselves with; and what
// the venue-wide queries answer for a CoinW symbol (order rules, current funding, the one known
// settlement, open interest).
#pragma once

#include "exchange/market_types.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kCoinwInstrumentsPath = "/v1/perpum/instruments";
inline constexpr std::string_view kCoinwTickerPath = "/v1/perpumPublic/ticker";
inline constexpr std::string_view kCoinwFundingRatePath = "/v1/perpum/fundingRate";
// A cached contract entry is used while it is younger than this.
inline constexpr std::int64_t kCoinwContractCacheTtlMs = 3'600'000;

// Whether an entry may be used at `now`: now - fetched_at_ms < one hour, taken as a signed
// difference, so an entry stamped later than the clock counts as fresh.
bool coinw_contract_fresh(const CoinwContractInfo& entry, std::int64_t now) noexcept;

// oneLotSize and minSize of an instrument entry, stored as read (also 0 or negative).
CoinwContractInfo coinw_contract_info(const nlohmann::json& instrument, std::int64_t fetched_at_ms);

// The cached entry of an instrument name when it is fresh at `now`. Call under the engine lock.
std::optional<CoinwContractInfo> coinw_cached_contract(const EngineState& state, std::string_view instrument,
                                                       std::int64_t now);

// The first element of the instruments answer's `data` for the symbol's instrument name, unchanged
// (not compared with the name). "CoinW instruments: no data for {name}" when `data` is not a
// non-empty array; otherwise the request's error. Not cached.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_coinw_instrument(net::HttpClient client,
                                                                                          std::string symbol);

// settledPeriod (whole hours) of the symbol's instrument; none when the request fails, the list is
// empty or the period is 0. Never fails. `timeout` bounds the request.
boost::asio::awaitable<std::optional<std::uint64_t>> fetch_coinw_funding_interval(
    net::HttpClient client, std::string symbol, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The contract rules of the symbol's instrument: the cached entry when fresh, else one instruments
// request (the engine lock is released while it runs) whose result replaces the cache entry,
// stamped with the time read before the request. A failure stores nothing and is returned. A null
// engine handle reads the rules without the cache.
boost::asio::awaitable<std::expected<CoinwContractInfo, std::string>> fetch_coinw_contract_sizes(
    EngineStateHandle engine, std::string symbol, net::HttpClient client);

struct CoinwInstrumentAndTicker {
    std::expected<nlohmann::json, std::string> instrument;  // the instrument entry
    std::expected<nlohmann::json, std::string> ticker;      // the whole checked ticker answer
};
// The instrument read and the ticker request, both in flight at once and both awaited.
boost::asio::awaitable<CoinwInstrumentAndTicker> fetch_coinw_instrument_and_ticker(net::HttpClient client,
                                                                                   std::string symbol);

// The `data` of the funding-rate answer (null when it has none); the instrument is sent in lower
// case ("btc").
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_coinw_funding_rate(net::HttpClient client,
                                                                                            std::string symbol);

// Logs once per process, at warning level: "CoinW OI endpoint not documented; returning 0.0 until
// official OI API is available".
void warn_coinw_oi_unavailable();

// Tests only: the next warn_coinw_oi_unavailable() logs again, as the first of a process does, so
// that a test sees the once-only rule whichever test of the program ran first.
void rearm_coinw_oi_warning();

// The order rules from an instrument entry and a ticker answer: min_qty = minSize x oneLotSize when
// both are positive; min_notional = min_qty x (fair_price, else last_price) when that price is
// positive; qty_step = oneLotSize when positive. 0 for whatever is unknown.
MinOrderInfo coinw_min_order_info(const nlohmann::json& instrument, const nlohmann::json& ticker_answer);
// rate = `value` of the funding data, next settlement = settledAt, interval = settledPeriod with 0
// read as 1 hour; no caps.
FundingInfo coinw_funding_info(const nlohmann::json& instrument, const nlohmann::json& funding_data);
// The single settlement (ts, value) of the funding data; none when ts is 0 or absent.
std::vector<FundingSettlement> coinw_funding_settlements(const nlohmann::json& funding_data);
// (open_interest_value, open_interest) of the ticker answer's first entry; (0, 0) without one.
std::pair<double, double> coinw_open_interest(const nlohmann::json& ticker_answer);

// The venue-wide queries' CoinW answers; each fails with the first request error as described.
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_coinw_min_order_info(net::HttpClient client,
                                                                                            std::string symbol);
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_coinw_funding_info(net::HttpClient client,
                                                                                         std::string symbol);
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_coinw_funding_history(
    net::HttpClient client, std::string symbol);
// (open interest value, open interest); (0, 0) and the one-time warning when the ticker has neither.
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_coinw_open_interest(
    net::HttpClient client, std::string symbol);

}  // namespace tolvek
