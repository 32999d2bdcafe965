// The market-data routes of the trading screen's charts and index panel: the close-price
// divergence of a tab's two sides (GET /api/kline-divergence) and the index constituents of one
// side's contract (GET /api/index-constituents). Nothing is cached: every call asks the venues.
#pragma once

#include "app_state.hpp"
#include "exchange/kline_close.hpp"
#include "json/record_fields.hpp"
#include "net/http_server.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

// Candles asked of each side's venue.
inline constexpr std::uint32_t kKlineDivergenceLimit = 1000;
inline constexpr std::string_view kKlineDivergenceDefaultInterval = "1m";

struct KlineDivergenceQuery {
    std::string exchange_a;
    std::string exchange_b;
    std::string symbol_a;
    std::string symbol_b;
    std::optional<std::string> product_type_a;
    std::optional<std::string> product_type_b;
    std::optional<std::string> interval;
};

template <>
struct json::Record<KlineDivergenceQuery> {
    static constexpr std::string_view name = "KlineDivergenceQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange_a", &KlineDivergenceQuery::exchange_a).required(),
        json::field("exchange_b", &KlineDivergenceQuery::exchange_b).required(),
        json::field("symbol_a", &KlineDivergenceQuery::symbol_a).required(),
        json::field("symbol_b", &KlineDivergenceQuery::symbol_b).required(),
        json::field("product_type_a", &KlineDivergenceQuery::product_type_a),
        json::field("product_type_b", &KlineDivergenceQuery::product_type_b),
        json::field("interval", &KlineDivergenceQuery::interval),
    };
};

struct DivergencePoint {
    std::int64_t t = 0;  // the open time both candles share
    double d = 0.0;      // (a / b - 1) x 100, four decimals
    double a = 0.0;
    double b = 0.0;
    bool operator==(const DivergencePoint&) const = default;
};

// The instants both series hold (exact millisecond equality; a repeated B time pairs with its
// later candle), B's close above 0, in ascending time (A's order among equal times).
std::vector<DivergencePoint> pair_divergence(const CloseSeries& a, const CloseSeries& b);

// {"data":[{"t","d","a","b"}, ...]}.
std::string divergence_json(const std::vector<DivergencePoint>& points);

// GET /api/kline-divergence: 200 {"data":[...]}; 400 when an exchange id is empty; 502 "A: {}"
// or "B: {}" when a side's series failed (side B is asked after side A, also when A failed).
boost::asio::awaitable<net::HttpResponse> get_kline_divergence(AppStateHandle state, KlineDivergenceQuery query);
boost::asio::awaitable<net::HttpResponse> kline_divergence_route(AppStateHandle state, net::ServerRequest request);

// GET /api/index-constituents: always 200 with the object of fetch_index_constituents.
boost::asio::awaitable<net::HttpResponse> get_index_constituents(AppStateHandle state, net::ServerRequest request);

}  // namespace tolvek
