/*
 * Compares the closing prices of two contracts candle by candle, and passes on the make-up of an
 * index. For the comparison, the route reads the query, get_kline_divergence fetches both series
 * with one set of currency rates, pair_divergence matches them by open time and divergence_json
 * writes the points. The index route takes its two parameters straight from the query string and
 * leaves the rest to the fetch.
 */
#include "api/klines.hpp"

#include "engine/arms/close_series.hpp"
#include "engine/arms/index_constituents.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

// Goes through the JSON writer because the text may come from a failed fetch and hold characters
// that need escaping.
net::HttpResponse error_response(int status, std::string_view error) {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.string_value(error);
    w.end_object();
    return json_response(status, w.take());
}

}  // namespace

// Indexes B by time and walks A once, so neither series has to be sorted or free of gaps.
std::vector<DivergencePoint> pair_divergence(const CloseSeries& a, const CloseSeries& b) {
    std::unordered_map<std::int64_t, double> b_at;
    b_at.reserve(b.size());
    for (const KlineClose& candle : b) b_at.insert_or_assign(candle.open_time, candle.close);
    std::vector<DivergencePoint> points;
    points.reserve(std::min(a.size(), b.size()));
    for (const KlineClose& candle : a) {
        const auto it = b_at.find(candle.open_time);
        // Written as a negation so that a NaN close is dropped along with zero and negative ones;
        // it also guards the division below.
        if (it == b_at.end() || !(it->second > 0.0)) continue;
        const double d = (candle.close / it->second + -1.0) * 100.0;
        // Rounds the percentage to four decimals: closes of 100.1234567 and 100 give 0.1234567,
        // which is scaled to 1234.567, rounded to 1235 and stored as 0.1235. The closes themselves
        // stay unrounded.
        points.push_back({candle.open_time, std::round(d * 10000.0) / 10000.0, candle.close, it->second});
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const DivergencePoint& x, const DivergencePoint& y) { return x.t < y.t; });
    return points;
}

std::string divergence_json(const std::vector<DivergencePoint>& points) {
    json::Writer w;
    w.begin_object();
    w.key("data");
    w.begin_array();
    for (const DivergencePoint& p : points) {
        w.begin_object();
        w.key("t");
        w.int_value(p.t);
        w.key("d");
        w.double_value(p.d);
        w.key("a");
        w.double_value(p.a);
        w.key("b");
        w.double_value(p.b);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

asio::awaitable<net::HttpResponse> get_kline_divergence(AppStateHandle state, KlineDivergenceQuery query) {
    // Only the exchange ids are tested here; an empty symbol goes on to the fetch.
    if (query.exchange_a.empty() || query.exchange_b.empty())
        co_return error_response(400, "exchange_a and exchange_b are required");
    const std::string interval = query.interval.value_or(std::string(kKlineDivergenceDefaultInterval));
    double usdjpy = 0.0;
    double usdtwd = 0.0;
    {
        // The block ends the hold on the engine state before the first co_await, as a lock kept
        // across a suspension would stall its other users. Both sides then convert with the same
        // rates.
        auto engine = state->engine.state->lock();
        usdjpy = engine->usdjpy_rate;
        usdtwd = engine->usdtwd_rate;
    }
    auto a_job = fetch_close_series(state->http_client, std::move(query.exchange_a), std::move(query.symbol_a),
                                    std::move(query.product_type_a), interval, kKlineDivergenceLimit, usdjpy, usdtwd);
    CloseSeriesResult series_a = co_await std::move(a_job);
    auto b_job = fetch_close_series(state->http_client, std::move(query.exchange_b), std::move(query.symbol_b),
                                    std::move(query.product_type_b), interval, kKlineDivergenceLimit, usdjpy, usdtwd);
    CloseSeriesResult series_b = co_await std::move(b_job);
    // Tested after both fetches, so when both sides fail the answer names A.
    if (!series_a) co_return error_response(502, "A: " + series_a.error());
    if (!series_b) co_return error_response(502, "B: " + series_b.error());
    co_return json_response(200, divergence_json(pair_divergence(*series_a, *series_b)));
}

asio::awaitable<net::HttpResponse> kline_divergence_route(AppStateHandle state, net::ServerRequest request) {
    auto query = read_query<KlineDivergenceQuery>(request);
    // The error is already a complete response and is returned as it stands.
    if (!query) co_return std::move(query.error());
    // Called outside the co_await: g++ 12 mis-destroys aggregate temporaries inside one.
    auto answer = get_kline_divergence(std::move(state), std::move(*query));
    co_return co_await std::move(answer);
}

asio::awaitable<net::HttpResponse> get_index_constituents(AppStateHandle state, net::ServerRequest request) {
    std::string exchange;
    std::string symbol;
    // A later repeat of a key overwrites the earlier value, other keys are ignored, and a missing
    // one is passed on as empty text.
    for (auto& [key, value] : query_pairs(request.query)) {
        if (key == "exchange") exchange = std::move(value);
        if (key == "symbol") symbol = std::move(value);
    }
    auto job = fetch_index_constituents(state->http_client, std::move(exchange), std::move(symbol));
    IndexConstituentsAnswer answer = co_await std::move(job);
    co_return json_response(200, index_constituents_json(answer));
}

}  // namespace tolvek
