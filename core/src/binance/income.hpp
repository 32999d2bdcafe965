// The realized total of every open position of a Binance USD-M or portfolio-margin account: the
// realized profit of the position's trades less their commission, plus the funding fees since it
// was opened. The open time is found by walking the trade history backwards, week by week, until
// the position's size is undone; the funding-fee history is cached per position so that later
// calls fetch only new income.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::uint64_t kBinanceTradeWindowMs = 604'800'000;         // 7 days
inline constexpr int kBinanceMaxTradeWindows = 26;                          // about 6 months
inline constexpr std::uint64_t kBinanceOpenTimeFallbackMs = 7'776'000'000;  // 90 days
inline constexpr double kBinanceRunningSizeTolerance = 1e-12;
inline constexpr double kBinanceSizeIncreaseTolerance = 1e-9;

// What is remembered of one position between calls.
struct PositionIncomeEntry {
    std::string side;                  // the side when the entry was made
    std::uint64_t open_time_ms = 0;    // the open time found
    std::uint64_t last_income_ms = 0;  // newest income time already counted
    double realized_total = 0.0;
    double size = 0.0;  // the position size at the last update
    bool operator==(const PositionIncomeEntry&) const = default;
};

// Symbol -> entry; owned by the caller and used by one call at a time.
using PositionIncomeCache = std::map<std::string, PositionIncomeEntry>;

// One open position: "long", or anything else for short; `size` is the absolute quantity.
struct IncomePosition {
    IncomePosition() = default;
    IncomePosition(std::string s, std::string sd, double sz) : symbol(std::move(s)), side(std::move(sd)), size(sz) {}
    std::string symbol;
    std::string side;
    double size = 0.0;
};

// Where an account's trades and income are read, with its credentials.
struct BinanceIncomeAccess {
    BinanceIncomeAccess(net::HttpClient c, std::string b, std::string trades, std::string income, std::string key,
                        std::string sec)
        : client(std::move(c)),
          base(std::move(b)),
          trades_path(std::move(trades)),
          income_path(std::move(income)),
          api_key(std::move(key)),
          secret(std::move(sec)) {}

    // The USD-M futures base with "/fapi/v1/userTrades" and "/fapi/v1/income".
    static BinanceIncomeAccess usdm(net::HttpClient client, std::string api_key, std::string secret);
    // The portfolio-margin base with "/papi/v1/um/userTrades" and "/papi/v1/um/income".
    static BinanceIncomeAccess portfolio_margin(net::HttpClient client, std::string api_key, std::string secret);

    net::HttpClient client;
    std::string base;
    std::string trades_path;
    std::string income_path;
    std::string api_key;
    std::string secret;
};

// "symbol={}&startTime={}&endTime={}&limit=1000", the symbol percent-encoded.
std::string binance_trades_params(std::string_view symbol, std::uint64_t start_ms, std::uint64_t end_ms);
// "symbol={}&incomeType=FUNDING_FEE&startTime={}&limit=1000", the symbol percent-encoded.
std::string binance_income_params(std::string_view symbol, std::uint64_t start_ms);

// (sum of `commission`, sum of `realizedPnl`) over the trades, signs as the venue sends them.
std::pair<double, double> sum_binance_trade_pnl(const std::vector<nlohmann::json>& trades);
// (sum of `income`, newest `time`) of one income page; (0, 0) for an empty page or a non-array.
std::pair<double, std::uint64_t> binance_income_page(const nlohmann::json& answer);

// One page of the symbol's funding-fee income from the start time (no paging within a call).
boost::asio::awaitable<std::expected<std::pair<double, std::uint64_t>, std::string>> fetch_binance_funding_income(
    BinanceIncomeAccess access, std::string symbol, std::uint64_t start_ms);

// Symbol -> realized total for every position, in list order; entries of symbols without a
// position are dropped from the cache first. Up to 26 weekly windows are walked (an empty week goes
// on to the one before; an answer that is not an array stops the walk at that window's start). A
// failed trades request (zero sums) or a walk that never undoes the size falls back to an open time
// 90 days back; such a stand-in never replaces an open time already cached for the same position.
// A failed income request ends the call with its error, keeping the cache updates made so far.
// Requests run one after another.
boost::asio::awaitable<std::expected<std::map<std::string, double>, std::string>> walk_position_trades(
    BinanceIncomeAccess access, std::vector<IncomePosition> positions, PositionIncomeCache& cache);

}  // namespace tolvek
