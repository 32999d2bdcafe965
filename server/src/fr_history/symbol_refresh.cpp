#include "fr_history/symbol_refresh.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/arms/symbol_lists.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek::fr_history {

namespace {

using Outcome = std::expected<void, std::string>;
using Count = std::expected<std::size_t, std::string>;
using SymbolSet = std::unordered_set<std::string>;
constexpr std::string_view kT = kFrBackfillLogTarget;

// One venue of the cross-listed refresh: the id it is registered under, the venue asked and its
// limiter.
struct CrossVenue {
    std::string_view id;
    ExchangeType venue;
    FrLimiterHandle FrHistoryContext::*limiter;
};

// The five venues of the cross-listed refresh, in their registration order.
constexpr std::array<CrossVenue, 5> kCrossVenues = {{
    {"bybit", ExchangeType::Bybit, &FrHistoryContext::bybit},
    {"bitget_uta", ExchangeType::BitgetUta, &FrHistoryContext::bitget_uta},
    {"binance_perp", ExchangeType::BinancePerp, &FrHistoryContext::binance_perp},
    {"kucoin", ExchangeType::KucoinPerp, &FrHistoryContext::kucoin},
    {"hyperliquid", ExchangeType::Hyperliquid, &FrHistoryContext::hyperliquid},
}};

std::vector<std::string> sorted(SymbolSet set) {
    std::vector<std::string> list(std::make_move_iterator(set.begin()), std::make_move_iterator(set.end()));
    std::sort(list.begin(), list.end());
    return list;
}

// For each venue, its symbols that at least one of the others lists too, ascending.
std::array<std::vector<std::string>, kCrossVenues.size()> cross_listed(
    const std::array<SymbolSet, kCrossVenues.size()>& sets) {
    std::array<std::vector<std::string>, kCrossVenues.size()> lists;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        SymbolSet others;
        for (std::size_t j = 0; j < sets.size(); ++j)
            if (j != i) others.insert(sets[j].begin(), sets[j].end());
        SymbolSet kept;
        for (const std::string& symbol : sets[i])
            if (others.contains(symbol)) kept.insert(symbol);
        lists[i] = sorted(std::move(kept));
    }
    return lists;
}

// The venue's USDT perpetuals, read inside its limiter.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> paced_symbols(
    const FrLimiterHandle& limiter, ExchangeType venue, net::HttpClient client) {
    co_return co_await limiter->run_paced(fetch_usdt_perpetual_symbols(venue, std::move(client)));
}

// The five boards, read one after another; the first failure ends the read.
boost::asio::awaitable<std::expected<std::array<SymbolSet, kCrossVenues.size()>, std::string>> read_cross_boards(
    FrHistoryContext& ctx) {
    std::array<SymbolSet, kCrossVenues.size()> sets;
    for (std::size_t i = 0; i < kCrossVenues.size(); ++i) {
        const CrossVenue& venue = kCrossVenues[i];
        auto symbols = co_await paced_symbols(ctx.*venue.limiter, venue.venue, ctx.client);
        if (!symbols) co_return std::unexpected(std::move(symbols.error()));
        for (std::string& symbol : *symbols) sets[i].insert(std::move(symbol));
    }
    co_return sets;
}

// A set of the symbols, as a list in ascending order.
std::vector<std::string> distinct_sorted(std::vector<std::string> symbols) {
    return sorted(SymbolSet(std::make_move_iterator(symbols.begin()), std::make_move_iterator(symbols.end())));
}

Count registered(FrHistoryDb& db, std::string_view venue, const std::vector<std::string>& list) {
    if (auto r = db.register_symbols(venue, list); !r) return std::unexpected(std::move(r.error()));
    return list.size();
}

}  // namespace

boost::asio::awaitable<Outcome> refresh_history_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    if (auto left = ctx.binance_perp->pause_remaining()) {
        log::warn(kT, "[fr-history][backfill][binance_perp] paused, skip symbol refresh for {}",
                  duration_unit_text(*left));
        co_return Outcome{};
    }
    auto sets = co_await read_cross_boards(ctx);
    if (!sets) co_return std::unexpected(std::move(sets.error()));
    const auto lists = cross_listed(*sets);
    for (std::size_t i = 0; i < lists.size(); ++i)
        if (auto r = db->register_symbols(kCrossVenues[i].id, lists[i]); !r) co_return r;
    log::info(kT,
              "[fr-history][backfill] symbol refresh complete: bybit={} bitget={} binance={} kucoin={} hyperliquid={}",
              lists[0].size(), lists[1].size(), lists[2].size(), lists[3].size(), lists[4].size());
    co_return Outcome{};
}

boost::asio::awaitable<Count> refresh_okx_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    auto symbols = co_await paced_symbols(ctx.okx, ExchangeType::Okx, ctx.client);
    if (!symbols) co_return std::unexpected(std::move(symbols.error()));
    co_return registered(*db, "okx", distinct_sorted(std::move(*symbols)));
}

boost::asio::awaitable<Count> refresh_grvt_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    auto symbols = co_await paced_symbols(ctx.grvt, ExchangeType::Grvt, ctx.client);
    if (!symbols) co_return std::unexpected(std::move(symbols.error()));
    co_return registered(*db, "grvt", distinct_sorted(std::move(*symbols)));
}

boost::asio::awaitable<Count> refresh_bingx_symbols(FrHistoryContext ctx, std::shared_ptr<FrHistoryDb> db) {
    auto symbols = co_await paced_symbols(ctx.bingx, ExchangeType::BingX, ctx.client);
    if (!symbols) co_return std::unexpected(std::move(symbols.error()));
    // Duplicates stay: registration ignores rows that exist.
    std::vector<std::string> list = std::move(*symbols);
    std::sort(list.begin(), list.end());
    co_return registered(*db, "bingx", list);
}

}  // namespace tolvek::fr_history
