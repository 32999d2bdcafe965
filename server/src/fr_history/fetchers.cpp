// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
// Set before the includes: the frames are the limiter template's, placed in its header.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

#include "fr_history/fetchers.hpp"

#include "engine/arms/symbol_lists.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvek {

// Turns the collectors' reads into requests that run inside the limiter of the venue they address.
// Each single-symbol read fills a FundingPageCall through page_call, adds its time bounds or page
// number, and hands the unstarted coroutine to run_paced on that venue's limiter in ctx. The
// symbol goes into the call as given, so a conversion to a venue's own naming has to come before
// the fetch. The two Binance reads also pass a failure to the limiter's failure note before
// returning it. group_binance_records then reshapes an all-symbol answer into per-symbol lists of
// the type that FrHistoryDb::insert_settlements takes.
std::optional<std::string> grvt_instrument_name(std::string_view symbol) {
    return venue_symbol_of(ExchangeType::Grvt, symbol);
}

// Unlike the GRVT conversion, a missing result is replaced by the symbol itself, so a caller
// cannot tell from the return value that nothing was converted.
std::string kucoin_contract_symbol(std::string_view symbol) {
    return venue_symbol_of(ExchangeType::KucoinPerp, symbol).value_or(std::string(symbol));
}

std::string hyperliquid_coin_name(std::string_view symbol) {
    return venue_symbol_of(ExchangeType::Hyperliquid, symbol).value_or(std::string(symbol));
}

std::string grvt_unsupported_text(std::string_view symbol) {
    return fmt::format("unsupported grvt canonical symbol: {}", symbol);
}

namespace fr_history {
namespace {

using E = ExchangeType;

// The call of one collector read; the request runs only once its limiter awaits it.
FundingPageCall page_call(net::HttpClient client, std::string symbol, std::optional<std::uint32_t> limit) {
    // Fields not set here keep the defaults of FundingPageCall, so each caller sets just the
    // bounds, page or pause its venue read needs.
    FundingPageCall call;
    call.client = std::move(client);
    call.symbol = std::move(symbol);
    call.limit = limit;
    return call;
}

}  // namespace

// The context and the strings are taken by value because an awaitable starts only when awaited:
// the coroutine frame then owns them, and a caller's temporaries may be gone by that time.
Task<SettlementsResult> fetch_bybit_funding_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms,
                                                    std::uint32_t limit) {
    FundingPageCall call = page_call(ctx.client, std::move(symbol), limit);
    // The start is given explicitly as 0, which stands for no lower bound, so that end_ms alone
    // places the page.
    call.start_ms = 0;
    call.end_ms = end_ms;
    co_return co_await ctx.bybit->run_paced(fetch_collected_funding_page(E::Bybit, std::move(call)));
}

Task<SettlementsResult> fetch_bybit_funding_history_range(FrHistoryContext ctx, std::string symbol,
                                                          std::uint64_t start_ms, std::uint64_t end_ms,
                                                          std::uint32_t limit) {
    FundingPageCall call = page_call(ctx.client, std::move(symbol), limit);
    call.start_ms = start_ms;
    call.end_ms = end_ms;
    co_return co_await ctx.bybit->run_paced(fetch_collected_funding_page(E::Bybit, std::move(call)));
}

Task<SettlementsResult> fetch_bitget_uta_funding_history(FrHistoryContext ctx, std::string symbol, std::string category,
                                                         std::uint32_t limit, std::uint32_t cursor) {
    FundingPageCall call = page_call(ctx.client, std::move(symbol), limit);
    call.product_type = std::move(category);
    // This venue read pages by number, not by time: no bound is set, and the caller has to advance
    // the cursor between calls.
    call.page = cursor;
    co_return co_await ctx.bitget_uta->run_paced(fetch_collected_funding_page(E::BitgetUta, std::move(call)));
}

Task<SettlementsResult> fetch_kucoin_funding_history(FrHistoryContext ctx, std::string contract, std::uint64_t from_ms,
                                                     std::uint64_t to_ms) {
    // No limit is passed on, so the window from from_ms to to_ms is the only thing the caller can
    // use to size the answer.
    FundingPageCall call = page_call(ctx.client, std::move(contract), std::nullopt);
    call.start_ms = from_ms;
    call.end_ms = to_ms;
    co_return co_await ctx.kucoin->run_paced(fetch_collected_funding_page(E::KucoinPerp, std::move(call)));
}

Task<SettlementsResult> fetch_okx_funding_history(FrHistoryContext ctx, std::string symbol,
                                                  std::optional<std::uint64_t> before,
                                                  std::optional<std::uint64_t> after,
                                                  std::optional<std::uint32_t> limit) {
    FundingPageCall call = page_call(ctx.client, std::move(symbol), limit);
    // Both bounds stay optional on the way through: an absent one remains absent and does not
    // become 0. before fills the lower bound and after the upper one.
    call.start_ms = before;
    call.end_ms = after;
    co_return co_await ctx.okx->run_paced(fetch_collected_funding_page(E::Okx, std::move(call)));
}

Task<SettlementsResult> fetch_bingx_funding_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms,
                                                    std::uint32_t limit) {
    FundingPageCall call = page_call(ctx.client, std::move(symbol), limit);
    call.end_ms = end_ms;
    co_return co_await ctx.bingx->run_paced(fetch_collected_funding_page(E::BingX, std::move(call)));
}

Task<SettlementsResult> fetch_bingx_funding_history_range(FrHistoryContext ctx, std::string symbol,
                                                          std::uint64_t start_ms, std::uint64_t end_ms) {
    // The limit is fixed, so a long range can be cut short. With one settlement every 8 hours, 3 a
    // day, 1000 entries span about 333 days.
    FundingPageCall call = page_call(ctx.client, std::move(symbol), 1000);
    call.start_ms = start_ms;
    call.end_ms = end_ms;
    co_return co_await ctx.bingx->run_paced(fetch_collected_funding_page(E::BingX, std::move(call)));
}

Task<SettlementsResult> fetch_hyperliquid_funding_history_range(FrHistoryContext ctx, std::string coin,
                                                                std::uint64_t start_ms, std::uint64_t end_ms,
                                                                std::uint32_t max_entries,
                                                                std::chrono::milliseconds chunk_pause) {
    FundingPageCall call = page_call(ctx.client, std::move(coin), max_entries);
    call.start_ms = start_ms;
    call.end_ms = end_ms;
    // The pause travels inside the call because the whole chunked read is one coroutine to the
    // limiter, which therefore cannot space the chunks itself.
    call.pause_between = chunk_pause;
    co_return co_await ctx.hyperliquid->run_paced(fetch_collected_funding_page(E::Hyperliquid, std::move(call)));
}

Task<SettlementsResult> fetch_hyperliquid_history_paced(FrHistoryContext ctx, std::string coin, std::uint64_t before_ms,
                                                        std::uint32_t limit) {
    FundingPageCall call = page_call(ctx.client, std::move(coin), limit);
    call.end_ms = before_ms;
    co_return co_await ctx.hyperliquid->run_paced(fetch_collected_funding_page(E::Hyperliquid, std::move(call)));
}

Task<SettlementsResult> fetch_grvt_history_paced(FrHistoryContext ctx, std::string instrument, std::uint64_t end_ms,
                                                 std::uint32_t limit) {
    FundingPageCall call = page_call(ctx.client, std::move(instrument), limit);
    call.end_ms = end_ms;
    co_return co_await ctx.grvt->run_paced(fetch_collected_funding_page(E::Grvt, std::move(call)));
}

Task<SettlementsResult> fetch_binance_symbol_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms) {
    FundingPageCall call = page_call(ctx.client, std::move(symbol), 1000);
    call.end_ms = end_ms;
    auto result = co_await ctx.binance_perp->run_paced(fetch_collected_funding_page(E::BinancePerp, std::move(call)));
    // Runs on every failure, whatever its text, so telling a refusal from other errors is left to
    // the called function. The error itself still reaches the caller unchanged.
    if (!result) note_binance_history_failure(*ctx.binance_perp, result.error());
    co_return result;
}

Task<FundingAllSymbolsResult> fetch_binance_history_range_all_paced(FrHistoryContext ctx, std::uint64_t start_ms,
                                                                    std::uint64_t end_ms, std::uint32_t limit) {
    // The all-symbols read takes its arguments directly instead of a FundingPageCall, as there is
    // no single symbol to name, but it shares the limiter with the one-symbol read.
    auto result = co_await ctx.binance_perp->run_paced(
        fetch_all_symbols_funding_range(E::BinancePerp, ctx.client, start_ms, end_ms, limit));
    if (!result) note_binance_history_failure(*ctx.binance_perp, result.error());
    co_return result;
}

SymbolSettlements group_binance_records(const std::vector<FundingSymbolSettlement>& records) {
    // A list is created by its first record, so no symbol maps to an empty list, and an empty
    // answer gives an empty map.
    SymbolSettlements groups;
    for (const FundingSymbolSettlement& record : records)
        groups[record.symbol].push_back(FundingSettlement{record.settlement_ms, record.rate});
    for (auto& [symbol, list] : groups) {
        // The sort has to be stable: records with equal times keep their order from the answer,
        // which decides the one that survives below.
        std::stable_sort(list.begin(), list.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
            return a.settlement_ms < b.settlement_ms;
        });
        // std::unique compares neighbours only, so it relies on the sort before it, and it keeps
        // the first of each run. Times 300 (rate a), 100, 300 (rate b) sort to 100, 300 (a), 300
        // (b) and end as 100, 300 (a).
        const auto last = std::unique(
            list.begin(), list.end(),
            [](const FundingSettlement& a, const FundingSettlement& b) { return a.settlement_ms == b.settlement_ms; });
        // std::unique only moves the kept entries forward; without this erase the leftover tail
        // would stay in the list as extra settlements.
        list.erase(last, list.end());
    }
    return groups;
}

}  // namespace fr_history
}  // namespace tolvek
