#include "binance/income.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace tolvek {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kLog = "tolvek_core::binance";

// A JSON non-negative integer, else 0.
std::uint64_t json_u64(const nlohmann::json& object, std::string_view field) {
    if (!object.is_object()) return 0;
    auto it = object.find(field);
    if (it == object.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// `qty` as decimal text, else as a JSON number, else 0.
double trade_qty(const nlohmann::json& trade) {
    if (!trade.is_object()) return 0.0;
    auto it = trade.find("qty");
    if (it == trade.end()) return 0.0;
    if (it->is_string()) return parse_f64_finite(it->get_ref<const std::string&>()).value_or(0.0);
    if (it->is_number()) return it->get<double>();
    return 0.0;
}

std::string trade_side(const nlohmann::json& trade) {
    if (!trade.is_object()) return {};
    auto it = trade.find("side");
    if (it == trade.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Not an aggregate on purpose: it is the result of a co_awaited call, and g++ 12 mis-destroys
// aggregate temporaries inside co_await expressions.
struct OpenTime {
    OpenTime(std::uint64_t open, double comm, double pnl, bool fb)
        : open_ms(open), commission(comm), realized_pnl(pnl), fallback(fb) {}
    std::uint64_t open_ms;
    double commission;
    double realized_pnl;
    bool fallback;  // a stand-in time (90 days back), not one read from the history
};

std::uint64_t fallback_open_time(std::uint64_t now) {
    return now >= kBinanceOpenTimeFallbackMs ? now - kBinanceOpenTimeFallbackMs : 0;
}

awaitable<OpenTime> find_open_time(const BinanceIncomeAccess& access, const IncomePosition& position,
                                   std::uint64_t now) {
    const double signed_size = position.side == "long" ? position.size : -position.size;
    double running = signed_size;
    std::uint64_t end = now;
    std::vector<nlohmann::json> collected;

    for (int window = 0; window < kBinanceMaxTradeWindows; ++window) {
        const std::uint64_t start = end >= kBinanceTradeWindowMs ? end - kBinanceTradeWindowMs : 0;
        auto answer = co_await binance_signed_get(access.client, access.base, access.trades_path,
                                                  binance_trades_params(position.symbol, start, end), access.api_key,
                                                  access.secret);
        if (!answer) {
            log::warn(kLog, "Failed to walk position trades for {}: {}", position.symbol, answer.error());
            co_return OpenTime(fallback_open_time(now), 0.0, 0.0, true);
        }
        if (!answer->is_array()) {
            const auto [commission, pnl] = sum_binance_trade_pnl(collected);
            co_return OpenTime(start, commission, pnl, false);
        }
        // An empty week only means no trade in it: the walk goes on to the week before.
        std::vector<nlohmann::json> trades(answer->begin(), answer->end());
        std::stable_sort(trades.begin(), trades.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
            return json_u64(a, "time") > json_u64(b, "time");
        });
        for (auto& trade : trades) {
            const double qty = trade_qty(trade);
            const std::string side = trade_side(trade);
            if (side == "BUY")
                running -= qty;
            else if (side == "SELL")
                running += qty;
            const std::uint64_t time = json_u64(trade, "time");
            collected.push_back(std::move(trade));
            const bool found = std::abs(running) < kBinanceRunningSizeTolerance ||
                               (running < -kBinanceRunningSizeTolerance && signed_size > 0.0) ||
                               (running > kBinanceRunningSizeTolerance && signed_size < 0.0);
            if (found) {
                const auto [commission, pnl] = sum_binance_trade_pnl(collected);
                log::info(kLog, "Position {} open at {}: {} trades, commission={:.8f}, realizedPnl={:.8f}",
                          position.symbol, time, collected.size(), commission, pnl);
                co_return OpenTime(time, commission, pnl, false);
            }
        }
        end = start;
    }

    log::warn(kLog, "Could not find position open time for {} within 6 months, using 90-day fallback", position.symbol);
    const auto [commission, pnl] = sum_binance_trade_pnl(collected);
    co_return OpenTime(fallback_open_time(now), commission, pnl, true);
}

}  // namespace

BinanceIncomeAccess BinanceIncomeAccess::usdm(net::HttpClient client, std::string api_key, std::string secret) {
    return BinanceIncomeAccess(std::move(client), binance_usdm_rest_base(), "/fapi/v1/userTrades", "/fapi/v1/income",
                               std::move(api_key), std::move(secret));
}

BinanceIncomeAccess BinanceIncomeAccess::portfolio_margin(net::HttpClient client, std::string api_key,
                                                          std::string secret) {
    return BinanceIncomeAccess(std::move(client), binance_pm_rest_base(), "/papi/v1/um/userTrades",
                               "/papi/v1/um/income", std::move(api_key), std::move(secret));
}

std::string binance_trades_params(std::string_view symbol, std::uint64_t start_ms, std::uint64_t end_ms) {
    return fmt::format("symbol={}&startTime={}&endTime={}&limit=1000", net::percent_encode(symbol), start_ms, end_ms);
}

std::string binance_income_params(std::string_view symbol, std::uint64_t start_ms) {
    return fmt::format("symbol={}&incomeType=FUNDING_FEE&startTime={}&limit=1000", net::percent_encode(symbol),
                       start_ms);
}

std::pair<double, double> sum_binance_trade_pnl(const std::vector<nlohmann::json>& trades) {
    double commission = 0.0;
    double realized = 0.0;
    for (const auto& trade : trades) {
        commission += json_str_f64(trade, "commission");
        realized += json_str_f64(trade, "realizedPnl");
    }
    return {commission, realized};
}

std::pair<double, std::uint64_t> binance_income_page(const nlohmann::json& answer) {
    if (!answer.is_array()) return {0.0, 0};
    double sum = 0.0;
    std::uint64_t newest = 0;
    for (const auto& element : answer) {
        sum += json_str_f64(element, "income");
        newest = std::max(newest, json_u64(element, "time"));
    }
    return {sum, newest};
}

awaitable<std::expected<std::pair<double, std::uint64_t>, std::string>> fetch_binance_funding_income(
    BinanceIncomeAccess access, std::string symbol, std::uint64_t start_ms) {
    auto answer = co_await binance_signed_get(access.client, access.base, access.income_path,
                                              binance_income_params(symbol, start_ms), access.api_key, access.secret);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return binance_income_page(*answer);
}

awaitable<std::expected<std::map<std::string, double>, std::string>> walk_position_trades(
    BinanceIncomeAccess access, std::vector<IncomePosition> positions, PositionIncomeCache& cache) {
    const std::uint64_t now = now_ms();

    std::set<std::string, std::less<>> held;
    for (const auto& p : positions) held.insert(p.symbol);
    std::erase_if(cache, [&](const auto& item) { return !held.contains(item.first); });

    std::map<std::string, double> result;
    for (const auto& position : positions) {
        OpenTime found = co_await find_open_time(access, position, now);

        auto it = cache.find(position.symbol);
        const bool same_side = it != cache.end() && it->second.side == position.side;
        std::uint64_t open_time = found.open_ms;
        // A stand-in time moves with the clock: keep the time found earlier for this position.
        if (found.fallback && same_side) open_time = it->second.open_time_ms;

        bool full_fetch = true;
        if (same_side) {
            PositionIncomeEntry& entry = it->second;
            if (position.size > entry.size + kBinanceSizeIncreaseTolerance) {
                log::info(kLog,
                          "Position size increased ({:.6f} -> {:.6f}) for {}, doing full_fetch to invalidate cache",
                          entry.size, position.size, position.symbol);
            } else if (entry.open_time_ms == open_time) {
                full_fetch = false;
            } else {
                log::info(kLog,
                          "Position open_time changed ({} -> {}) for {}, doing full_fetch (likely close-then-reopen)",
                          entry.open_time_ms, open_time, position.symbol);
            }
        }

        double total = 0.0;
        if (!full_fetch) {
            PositionIncomeEntry& entry = it->second;
            auto page = co_await fetch_binance_funding_income(access, position.symbol, entry.last_income_ms + 1);
            if (!page) co_return std::unexpected(std::move(page.error()));
            total = entry.realized_total + page->first;
            entry.realized_total = total;
            if (page->second != 0) entry.last_income_ms = page->second;
            entry.size = position.size;
        } else {
            auto page = co_await fetch_binance_funding_income(access, position.symbol, open_time);
            if (!page) co_return std::unexpected(std::move(page.error()));
            total = found.realized_pnl - found.commission + page->first;
            PositionIncomeEntry entry;
            entry.side = position.side;
            entry.open_time_ms = open_time;
            entry.last_income_ms = page->second != 0 ? page->second : open_time;
            entry.realized_total = total;
            entry.size = position.size;
            cache[position.symbol] = std::move(entry);
        }
        result[position.symbol] = total;
    }
    co_return result;
}

}  // namespace tolvek
