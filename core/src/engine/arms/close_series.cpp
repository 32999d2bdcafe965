/*
 * Turns a market request into open times with closes by handing it to one coroutine picked from a
 * table. fetch_close_series packs its arguments into a CloseSeriesCall, and the first row holding
 * the exchange id takes that call over, so the arm owns its data across suspensions. Several arms
 * translate the interval before calling a venue fetcher, while the Binance ones convert time and
 * close pairs through from_binance. The bitbank path is longer: it walks day by day, gathers yen
 * and FX candles side by side, then joins them by time. Failures travel as error values.
 */
#include "engine/arms/close_series.hpp"

#include "base/clock.hpp"
#include "binance/market.hpp"
#include "binance_spot/market.hpp"
#include "bitbank/funding_board.hpp"
#include "bitbank/klines.hpp"
#include "bitget/klines.hpp"
#include "bitopro/klines.hpp"
#include "bybit/klines.hpp"
#include "coinw/klines.hpp"
#include "exchange/public_rest.hpp"
#include "grvt/klines.hpp"
#include "hyperliquid/klines.hpp"
#include "kucoin/klines.hpp"
#include "net/endpoints.hpp"
#include "okx/close_series.hpp"
#include "usdjpy/fx_klines.hpp"
#include "usdjpy/rate.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using BinanceCandles = std::expected<std::vector<std::pair<std::uint64_t, double>>, std::string>;

// Divides an epoch time in milliseconds into a whole UTC day number: 172,800,001 ms falls in day
// 2, as the fraction is cut off.
constexpr std::int64_t kMsPerDay = 86'400'000;

// Passes an error through unchanged, else converts the pairs in their given order. The divisor has
// to be non-zero: callers give 1.0 to leave closes as quoted, or a rate already found to be above
// 0. With a divisor of 150, a close of 300 becomes 2.
CloseSeriesResult from_binance(BinanceCandles candles, double divisor) {
    if (!candles) return std::unexpected(std::move(candles.error()));
    CloseSeries out;
    out.reserve(candles->size());
    for (const auto& [open_ms, close] : *candles) out.push_back({static_cast<std::int64_t>(open_ms), close / divisor});
    return out;
}

asio::awaitable<CloseSeriesResult> bybit_arm(CloseSeriesCall call) {
    // Either the exchange id or the product type can select spot; with neither, the flag is false,
    // also when no product type was given.
    const bool spot = call.exchange == "bybit_spot" || call.spot_product();
    co_return co_await fetch_bybit_close_series(std::move(call.client), spot, std::move(call.symbol),
                                                std::string(bybit_kline_interval(call.interval)), call.limit);
}

asio::awaitable<CloseSeriesResult> bitget_arm(CloseSeriesCall call) {
    const bool spot = call.exchange == "bitget_uta_spot" || call.spot_product();
    // The product type goes along even when spot is set, and an absent one becomes an empty
    // string.
    co_return co_await fetch_bitget_close_series(std::move(call.client), spot, call.product_type.value_or(""),
                                                 std::move(call.symbol), bitget_kline_granularity(call.interval),
                                                 call.limit);
}

asio::awaitable<CloseSeriesResult> grvt_arm(CloseSeriesCall call) {
    co_return co_await fetch_grvt_close_series(std::move(call.client), std::move(call.symbol),
                                               std::string(grvt_kline_interval(call.interval)), call.limit);
}

asio::awaitable<CloseSeriesResult> bitbank_arm(CloseSeriesCall call) {
    // Worked out in a statement of its own because the call below moves call.interval, and the
    // order in which arguments are evaluated is not fixed. Inside the argument list it could read
    // a string already moved from.
    std::string candle_type(bitbank_candle_type(call.interval));
    co_return co_await fetch_bitbank_close_series(std::move(call.client), std::move(call.symbol),
                                                  std::move(candle_type), std::move(call.interval), call.limit,
                                                  call.usdjpy);
}

asio::awaitable<CloseSeriesResult> binance_usdm_arm(CloseSeriesCall call) {
    co_return from_binance(co_await fetch_binance_klines(std::move(call.client), std::move(call.symbol),
                                                         std::move(call.interval), call.limit),
                           1.0);
}

asio::awaitable<CloseSeriesResult> binance_spot_arm(CloseSeriesCall call) {
    co_return from_binance(co_await fetch_binance_spot_klines(std::move(call.client), std::move(call.symbol),
                                                              std::move(call.interval), call.limit),
                           1.0);
}

asio::awaitable<CloseSeriesResult> binance_pm_arm(CloseSeriesCall call) {
    // Just the exact product type SPOT leads to the spot candles; an absent or different one falls
    // through to the USD-M arm. The co_return keeps the call from being moved twice.
    if (call.spot_product()) co_return co_await binance_spot_arm(std::move(call));
    co_return co_await binance_usdm_arm(std::move(call));
}

// JPY closes in US dollars when the rate is known; left in JPY otherwise.
asio::awaitable<CloseSeriesResult> binance_japan_arm(CloseSeriesCall call) {
    // A rate of 0, below 0 or NaN fails the comparison and gives 1.0, so there is no division by
    // zero. At 150 yen per dollar a close of 15,000,000 becomes 100,000.
    const double divisor = call.usdjpy > 0.0 ? call.usdjpy : 1.0;
    co_return from_binance(co_await fetch_binance_spot_klines(std::move(call.client), std::move(call.symbol),
                                                              std::move(call.interval), call.limit),
                           divisor);
}

// Hands the TWD rate on as it is; unlike the Japan arm, nothing is converted here.
asio::awaitable<CloseSeriesResult> bitopro_arm(CloseSeriesCall call) {
    co_return co_await fetch_bitopro_close_series(std::move(call.client), std::move(call.symbol),
                                                  std::move(call.interval), call.limit, call.usdtwd);
}

asio::awaitable<CloseSeriesResult> coinw_arm(CloseSeriesCall call) {
    co_return co_await fetch_coinw_close_series(std::move(call.client), std::move(call.symbol),
                                                coinw_kline_granularity(call.interval), call.limit);
}

asio::awaitable<CloseSeriesResult> hyperliquid_arm(CloseSeriesCall call) {
    const bool spot = call.exchange == "hyperliquid_spot" || call.spot_product();
    co_return co_await fetch_hyperliquid_close_series(std::move(call.client), std::move(call.symbol), spot,
                                                      std::move(call.interval), call.limit);
}

asio::awaitable<CloseSeriesResult> okx_arm(CloseSeriesCall call) {
    co_return co_await fetch_okx_close_series(std::move(call.client), std::move(call.symbol),
                                              okx_kline_bar(call.interval), call.limit);
}

asio::awaitable<CloseSeriesResult> kucoin_arm(CloseSeriesCall call) {
    co_return co_await fetch_kucoin_close_series(std::move(call.client), std::move(call.symbol),
                                                 std::move(call.interval), call.limit);
}

using Answer = std::expected<nlohmann::json, std::string>;

// One day's answer rows (a failed or undecodable answer adds nothing).
template <typename Append>
void append_day(const Answer& answer, CloseSeries& out, Append append) {
    // The error text is dropped, so a series with missing days, or with none at all, still comes
    // back as a success.
    if (answer) append(*answer, out);
}

}  // namespace

// Built on the first call and kept until the process ends, so the returned reference stays valid.
// No id stands in two rows; if one did, the earlier row would win in fetch_close_series.
const std::vector<CloseSeriesRow>& close_series_arms() {
    static const std::vector<CloseSeriesRow> rows{
        {{"bybit", "bybit_spot"}, bybit_arm},
        {{"bitget", "bitget_uta", "bitget_uta_spot"}, bitget_arm},
        {{"grvt"}, grvt_arm},
        {{"bitbank"}, bitbank_arm},
        {{"binance", "binance_perp"}, binance_usdm_arm},
        {{"binance_pm"}, binance_pm_arm},
        {{"binance_spot"}, binance_spot_arm},
        {{"binance_japan"}, binance_japan_arm},
        {{"bitopro"}, bitopro_arm},
        {{"coinw"}, coinw_arm},
        {{"hyperliquid", "hyperliquid_spot"}, hyperliquid_arm},
        {{"okx"}, okx_arm},
        {{"kucoin_perp"}, kucoin_arm},
    };
    return rows;
}

asio::awaitable<CloseSeriesResult> fetch_close_series(net::HttpClient client, std::string exchange, std::string symbol,
                                                      std::optional<std::string> product_type, std::string interval,
                                                      std::uint32_t limit, double usdjpy, double usdtwd) {
    for (const CloseSeriesRow& row : close_series_arms()) {
        // The whole text has to match and case counts, so Bybit or kucoin finds no row.
        if (std::find(row.ids.begin(), row.ids.end(), exchange) == row.ids.end()) continue;
        // These moves stand in a loop but run once at most, since co_return leaves at the first
        // match. Until then exchange is untouched, which the error message after the loop relies
        // on.
        co_return co_await row.task(CloseSeriesCall(std::move(client), std::move(exchange), std::move(symbol),
                                                    std::move(product_type), std::move(interval), limit, usdjpy,
                                                    usdtwd));
    }
    co_return std::unexpected(fmt::format("Unknown exchange: {}", exchange));
}

// The day in progress is usually incomplete, hence one day more than the division gives. With 24
// candles a day, a limit of 100 gives 4 whole days and so 5; a limit of 10 gives 0 and so 2. The
// candles per day must not be 0.
std::uint32_t bitbank_days_for(std::string_view interval, std::uint32_t limit) noexcept {
    const std::uint32_t whole = limit / bitbank_candles_per_day(interval);
    return whole == 0 ? 2 : whole + 1;
}

CloseSeries bitbank_usd_closes(const CloseSeries& jpy, CloseSeries fx, double usdjpy, std::size_t limit) {
    std::unordered_map<std::int64_t, double> at;
    at.reserve(fx.size());
    // Filled before the sort, so where two FX candles share an open time the one that arrived last
    // supplies the exact match.
    for (const KlineClose& c : fx) at.insert_or_assign(c.open_time, c.close);
    sort_by_open_time(fx);
    CloseSeries out;
    out.reserve(jpy.size());
    for (const KlineClose& candle : jpy) {
        double rate = usdjpy;
        if (auto it = at.find(candle.open_time); it != at.end()) {
            rate = it->second;
        } else {
            // Finds the first FX candle later than this one; its predecessor is the latest earlier
            // candle. With FX at 100 and 200, a yen candle at 250 uses the one at 200, while one
            // at 50 has no predecessor and keeps usdjpy.
            auto after = std::upper_bound(fx.begin(), fx.end(), candle.open_time,
                                          [](std::int64_t t, const KlineClose& c) { return t < c.open_time; });
            if (after != fx.begin()) {
                const std::int64_t latest = std::prev(after)->open_time;
                // Steps back to the first candle of a run with the same open time, so duplicates
                // resolve to the front of that run in the sorted order.
                auto first = std::lower_bound(fx.begin(), after, latest,
                                              [](const KlineClose& c, std::int64_t t) { return c.open_time < t; });
                rate = first->close;
            }
        }
        out.push_back({candle.open_time, candle.close / rate});
    }
    // The days asked can hold more candles than the limit, so the surplus is cut once the order is
    // settled.
    sort_by_open_time(out);
    keep_newest(out, limit);
    return out;
}

asio::awaitable<CloseSeriesResult> fetch_bitbank_close_series(net::HttpClient client, std::string symbol,
                                                              std::string candle_type, std::string interval,
                                                              std::uint32_t limit, double usdjpy) {
    using namespace asio::experimental::awaitable_operators;
    // Written as a negation so that NaN is refused along with 0 and negative rates.
    if (!(usdjpy > 0.0)) co_return std::unexpected("Bitbank kline: USD/JPY rate not available");
    // Signed on purpose: the loop below counts down until back is less than 0, which an unsigned
    // counter never reaches.
    const std::int64_t days = bitbank_days_for(interval, limit);
    const std::int64_t today = static_cast<std::int64_t>(now_ms()) / kMsPerDay;
    const std::string bitbank_base = net::endpoints::base(kBitbankPublicRestEndpoint);
    const std::string fx_base = net::endpoints::base(kGmoFxRestEndpoint);
    CloseSeries jpy;
    CloseSeries fx;
    // With 3 days, back runs 2, 1, 0, which ends on today. The days follow one another, so at most
    // two requests of this call are open at a time.
    for (std::int64_t back = days - 1; back >= 0; --back) {
        const std::string date = utc_date_text(today - back);
        auto candles = public_json_request(
            client, net::HttpRequest::get(bitbank_candlestick_url(bitbank_base, symbol, candle_type, date)));
        auto rates = public_json_request(client, net::HttpRequest::get(gmo_fx_klines_url(fx_base, candle_type, date)));
        // Neither request starts before this line; the operator runs both and waits for both. A
        // failure held in an answer is a value, not an exception, so it does not cancel the other
        // request.
        auto [candle_answer, rate_answer] = co_await (std::move(candles) && std::move(rates));
        append_day(candle_answer, jpy, append_bitbank_candles);
        append_day(rate_answer, fx, append_gmo_fx_klines);
    }
    co_return bitbank_usd_closes(jpy, std::move(fx), usdjpy, limit);
}

}  // namespace tolvek
