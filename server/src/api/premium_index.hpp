// The premium-index routes of the trading screen, one per venue family: the premium-index series
// of the running funding interval in one-minute points, the current premium, mark and index price,
// the funding rate with its caps, the next settlement and the interval. Every answer is a JSON
// object with its keys in ascending byte order; a venue failure is 502 {"error": text} where the
// member has one, else zeros and empty lists.
#pragma once

#include "app_state.hpp"
#include "engine/arms/premium_index.hpp"
#include "json/record_fields.hpp"
#include "net/http_server.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

struct PremiumIndexQuery {
    std::string symbol;
    std::optional<std::uint64_t> interval_hours;
};

template <>
struct json::Record<PremiumIndexQuery> {
    static constexpr std::string_view name = "PremiumIndexQuery";
    static constexpr auto fields = std::tuple{
        json::field("symbol", &PremiumIndexQuery::symbol).required(),
        json::field("interval_hours", &PremiumIndexQuery::interval_hours),
    };
};

struct BitgetPremiumIndexQuery {
    std::string symbol;
    std::optional<std::uint64_t> interval_hours;
    std::string category;
};

template <>
struct json::Record<BitgetPremiumIndexQuery> {
    static constexpr std::string_view name = "BitgetPremiumIndexQuery";
    static constexpr auto fields = std::tuple{
        json::field("symbol", &BitgetPremiumIndexQuery::symbol).required(),
        json::field("interval_hours", &BitgetPremiumIndexQuery::interval_hours),
        json::field("category", &BitgetPremiumIndexQuery::category).when_absent("USDT-FUTURES"),
    };
};

// One element of `data`: written as {"t": time_ms, "v": value}.
using PremiumPoint = PremiumIndexPoint;

// The answer: the engine's reading of the venue, written as it stands.
using PremiumIndexAnswer = PremiumIndexReading;

// The extra members of the Binance answer.
using BinanceTwap = PremiumTwap;

// The answer's JSON text: the common keys, plus `twap_1s_avg_p` and `twap_1s_sample_count` with a
// Binance record; the BingX form writes `current_pi` and `sample_count` instead of `premium_current`.
std::string premium_index_answer_json(const PremiumIndexAnswer& answer, const BinanceTwap* binance = nullptr);
std::string bingx_premium_answer_json(const PremiumIndexAnswer& answer, std::uint64_t sample_count);

// ---- Binance USD-M funding caps and intervals, refreshed at most hourly ----

inline constexpr std::chrono::seconds kPremiumFundingInfoTtl{3600};

// The cached table while it is fresh (younger than an hour and not empty), else a refresh from
// GET /fapi/v1/fundingInfo; a failed or empty refresh falls back to use_stale_binance_funding_info.
boost::asio::awaitable<BinanceFundingInfoMap> premium_funding_info(const net::HttpClient& client);
// The stored table whatever its age (logged as stale), or an empty one.
BinanceFundingInfoMap use_stale_binance_funding_info();

// Test hooks of the table's process-wide store.
namespace premium_funding_info_cache {
void clear();
// Moves the instant of the stored table back by the duration.
void age(std::chrono::steady_clock::duration by);
}  // namespace premium_funding_info_cache

// ---- The handlers ----

boost::asio::awaitable<net::HttpResponse> binance_premium_index_kline(AppStateHandle state, PremiumIndexQuery query);
boost::asio::awaitable<net::HttpResponse> bybit_premium_index_kline(AppStateHandle state, PremiumIndexQuery query);
boost::asio::awaitable<net::HttpResponse> bitget_premium_index_kline(AppStateHandle state,
                                                                     BitgetPremiumIndexQuery query);
boost::asio::awaitable<net::HttpResponse> okx_premium_index_kline(AppStateHandle state, PremiumIndexQuery query);
boost::asio::awaitable<net::HttpResponse> kucoin_premium_index_kline(AppStateHandle state, PremiumIndexQuery query);
boost::asio::awaitable<net::HttpResponse> hyperliquid_premium_index_kline(AppStateHandle state,
                                                                          PremiumIndexQuery query);
boost::asio::awaitable<net::HttpResponse> coinw_premium_index_kline(AppStateHandle state, PremiumIndexQuery query);
boost::asio::awaitable<net::HttpResponse> bingx_premium_index_kline(AppStateHandle state, PremiumIndexQuery query);

// The CoinW history key of an asked symbol: trimmed, upper case, cut at the first "-" and then at
// the first "_", one trailing "USDT" and then one "USDC" removed when something remains.
std::string coinw_premium_key(std::string_view symbol);

// Copies one tab side's live values into the answer: mark and index only when above 0, the rate
// and both caps always, the next settlement and the interval only when not 0. The CoinW form does
// so only when the side's base token is the key.
void apply_coinw_side_values(PremiumIndexAnswer& answer, std::string_view key, std::string_view side_symbol,
                             double mark_price, double index_price, const FundingInfo& funding);
void apply_bingx_side_values(PremiumIndexAnswer& answer, double mark_price, double index_price,
                             const FundingInfo& funding);

// The route of a premium handler: the query read into its record (a refusal is the answer), then
// the handler.
template <typename Query>
using PremiumHandler = boost::asio::awaitable<net::HttpResponse> (*)(AppStateHandle, Query);
boost::asio::awaitable<net::HttpResponse> premium_index_route(AppStateHandle state, net::ServerRequest request,
                                                              PremiumHandler<PremiumIndexQuery> handler);
boost::asio::awaitable<net::HttpResponse> bitget_premium_index_route(AppStateHandle state, net::ServerRequest request);

}  // namespace tolvek
