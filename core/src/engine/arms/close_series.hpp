// The close series of one market of any venue (fetch_close_series): one table of venue arms by
// exchange id, each translating the interval into the venue's own code and asking the venue's
// public candles. The closes of the JPY- and TWD-quoted venues come back in US dollars where a
// rate is known. Nothing is cached or retried.
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// Not an aggregate: g++ 12 mis-destroys aggregate temporaries inside a co_await expression.
struct CloseSeriesCall {
    CloseSeriesCall(net::HttpClient c, std::string e, std::string s, std::optional<std::string> p, std::string i,
                    std::uint32_t l, double jpy, double twd)
        : client(std::move(c)),
          exchange(std::move(e)),
          symbol(std::move(s)),
          product_type(std::move(p)),
          interval(std::move(i)),
          limit(l),
          usdjpy(jpy),
          usdtwd(twd) {}
    net::HttpClient client;
    std::string exchange;
    std::string symbol;
    std::optional<std::string> product_type;
    std::string interval;
    std::uint32_t limit = 0;
    double usdjpy = 0.0;  // 0 or less: not known
    double usdtwd = 0.0;
    bool spot_product() const { return product_type == "SPOT"; }
};

using CloseSeriesTask = boost::asio::awaitable<CloseSeriesResult> (*)(CloseSeriesCall call);

struct CloseSeriesRow {
    std::vector<std::string_view> ids;  // exchange ids, compared exactly
    CloseSeriesTask task = nullptr;
};

const std::vector<CloseSeriesRow>& close_series_arms();

// The series of the exchange id's arm; "Unknown exchange: {}" without any request for an id that
// has none.
boost::asio::awaitable<CloseSeriesResult> fetch_close_series(net::HttpClient client, std::string exchange,
                                                             std::string symbol,
                                                             std::optional<std::string> product_type,
                                                             std::string interval, std::uint32_t limit, double usdjpy,
                                                             double usdtwd);

// bitbank: the UTC days that hold `limit` candles (two at least), oldest first, each day's JPY
// candles and USD/JPY candles asked together; a day that fails adds nothing. Closes in US dollars
// (bitbank_usd_closes). "Bitbank kline: USD/JPY rate not available" before any request when the
// rate is not above 0.
boost::asio::awaitable<CloseSeriesResult> fetch_bitbank_close_series(net::HttpClient client, std::string symbol,
                                                                     std::string candle_type, std::string interval,
                                                                     std::uint32_t limit, double usdjpy);

// The days asked for `limit` candles of the interval: limit / candles per day + 1, two at least.
std::uint32_t bitbank_days_for(std::string_view interval, std::uint32_t limit) noexcept;

// Every JPY candle divided by the USD/JPY close of the same instant, else of the latest earlier
// FX candle, else by `usdjpy`; ascending, the newest `limit`.
CloseSeries bitbank_usd_closes(const CloseSeries& jpy, CloseSeries fx, double usdjpy, std::size_t limit);

}  // namespace tolvek
