/*
 * Extends the stored funding history backwards, venue by venue. A startup job first loads recent
 * Binance settlements once; after that, each tick refreshes the symbol lists when due and runs one
 * pass per venue in a fixed order. A pass takes its targets from the database, and a venue step
 * fetches what lies before the oldest stored row (for Bitget, the next page), stores it and marks
 * the symbol done when its rule says so. A failed fetch is recorded on the symbol and the pass
 * goes on, while a database error ends that venue's pass.
 */
#include "fr_history/backfill.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "fr_history/collectors.hpp"
#include "fr_history/fetchers.hpp"
#include "fr_history/pass_step.hpp"
#include "fr_history/symbol_refresh.hpp"
#include "net/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <utility>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek::fr_history {

namespace {

using Outcome = std::expected<void, std::string>;
constexpr std::string_view kT = kFrBackfillLogTarget;

using Step = PassStep;

// The bound just below the oldest stored settlement; 0 (no bound) without one.
std::uint64_t before_ms_of(const FrSyncStateRow& target) {
    // Testing for values at or below 0 first keeps a negative time from becoming a huge unsigned
    // one. An oldest row at 1,000 gives 999.
    if (!target.earliest_ms || *target.earliest_ms <= 0) return 0;
    return static_cast<std::uint64_t>(*target.earliest_ms) - 1;
}

// The end of a window that reaches up to earliest_ms - 1, or to now without stored rows.
std::uint64_t window_end_of(const FrSyncStateRow& target, std::uint64_t now) {
    // Unlike before_ms_of, this gives the current time when nothing is stored, since its callers
    // need a real end for their range rather than "no bound".
    if (!target.earliest_ms) return now;
    return *target.earliest_ms <= 0 ? 0 : static_cast<std::uint64_t>(*target.earliest_ms) - 1;
}

// Counts consecutive empty windows seen with an unchanged earliest_ms; true at the second.
bool two_empty_windows(EmptyWindowMap& memory, const FrSyncStateRow& target, bool empty) {
    // A window with rows drops the symbol's entry, so only empty windows in direct succession add
    // up.
    if (!empty) {
        if (auto it = memory.find(target.symbol); it != memory.end()) memory.erase(it);
        return false;
    }
    // try_emplace leaves an existing entry alone and starts a new one at 0, which the increment
    // below raises to 1. The first empty window thus gives false and the second, at 2, gives true.
    // The state is a reference into the map, so the count lasts until the next pass.
    auto [it, created] = memory.try_emplace(target.symbol, EmptyWindowState{target.earliest_ms, 0});
    EmptyWindowState& state = it->second;
    if (state.earliest_ms == target.earliest_ms)
        ++state.empty_count;
    else
        state = {target.earliest_ms, 1};
    // If the oldest row moved since the last empty window, that window had another bound, so the
    // count was restarted at 1 instead of going on.
    return state.empty_count >= 2;
}

// Whether the stored history reaches back seven days from now.
bool reached_target_age(const FrInsertOutcome& out, std::uint64_t now) {
    // Clamped to 0 so that a clock reading below the target age cannot wrap the subtraction. With
    // no stored rows the answer is false.
    const std::uint64_t limit = now < kBackfillTargetAgeMs ? 0 : now - kBackfillTargetAgeMs;
    return out.earliest_ms && *out.earliest_ms <= fr_sql_ms(limit);
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// Bybit, Binance and BingX: one window ending just before the oldest stored settlement, complete
// at the second empty window in a row.
Outcome end_bounded_window(const Step& step, EmptyWindowMap& memory, std::uint64_t before_ms,
                           const SettlementsResult& result) {
    const std::string_view venue = step.venue;
    // A failed fetch returns before the empty-window count is touched, so an outage can never
    // complete a symbol. The step itself still succeeds unless recording the failure fails.
    if (!result) {
        if (auto r = step.record_failure(result.error()); !r) return r;
        log::warn(kT, "[fr-history][backfill][{}] fetch failed symbol={} before_ms={} err={}", venue, step.symbol(),
                  before_ms, result.error());
        return {};
    }
    auto out = step.store(*result);
    if (!out) return std::unexpected(std::move(out.error()));
    // step.row is the target as it was read before this store, so its earliest_ms is the bound
    // this window was fetched with. The log lines below take the new bounds from the store's
    // outcome instead.
    if (two_empty_windows(memory, step.row, result->empty())) {
        if (auto r = step.db.set_backfill_done(step.venue, step.symbol(), step.now); !r) return r;
        log::info(kT, "[fr-history][backfill][{}] done symbol={} reason=two-empty earliest_ms={}", venue, step.symbol(),
                  optional_value_text(step.row.earliest_ms));
    }
    log::info(kT, "[fr-history][backfill][{}] symbol={} fetched={} inserted={} earliest_ms={} latest_ms={}", venue,
              step.symbol(), result->size(), out->inserted, optional_value_text(out->earliest_ms),
              optional_value_text(out->latest_ms));
    return {};
}

Task<Outcome> bybit_step(const Step& step, FrHistoryContext& ctx, EmptyWindowMap& memory) {
    // The same bound is used for the request and for the failure log in end_bounded_window, which
    // does everything after the fetch.
    const std::uint64_t before = before_ms_of(step.row);
    auto result = co_await fetch_bybit_funding_history(ctx, step.symbol(), before, 200);
    co_return end_bounded_window(step, memory, before, result);
}

Task<Outcome> bingx_step(const Step& step, FrHistoryContext& ctx, EmptyWindowMap& memory) {
    const std::uint64_t before = before_ms_of(step.row);
    auto result = co_await fetch_bingx_funding_history(ctx, step.symbol(), before, 1000);
    co_return end_bounded_window(step, memory, before, result);
}

Task<Outcome> binance_step(const Step& step, FrHistoryContext& ctx, EmptyWindowMap& memory) {
    const std::uint64_t before = before_ms_of(step.row);
    auto result = co_await fetch_binance_symbol_history(ctx, step.symbol(), before);
    if (!result) {
        // A refusal by Binance pauses this one symbol; other symbols go on unless the venue pause
        // also runs. The error is not consumed here: end_bounded_window below still records it on
        // the symbol.
        if (const std::optional<int> status = binance_history_refusal(result.error())) {
            ctx.binance_perp->pause_symbol(step.symbol(), kFrBinancePauseLength);
            log::error(kT, "[fr-history][backfill][binance_perp] HTTP {} detected, paused symbol={} for {}s err={}",
                       *status, step.symbol(), kFrBinancePauseLength.count(), result.error());
        }
    }
    co_return end_bounded_window(step, memory, before, result);
}

Task<Outcome> bitget_uta_step(const Step& step, FrHistoryContext& ctx) {
    // A stored cursor below 1 is read as page 1. This venue is walked by page number, so the
    // oldest stored settlement plays no part in the request.
    const auto page = static_cast<std::uint32_t>(std::max(step.row.backfill_cursor, 1));
    auto result =
        co_await fetch_bitget_uta_funding_history(ctx, step.symbol(), "USDT-FUTURES", kBitgetBackfillPageSize, page);
    // The cursor is left as it is, so the next attempt asks for the same page again. The same goes
    // for a failed store below.
    if (!result) {
        if (auto r = step.record_failure(result.error()); !r) co_return r;
        log::warn(kT, "[fr-history][backfill][bitget_uta] fetch failed symbol={} cursor={} err={}", step.symbol(), page,
                  result.error());
        co_return Outcome{};
    }
    auto out = step.store(*result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    // One empty page is enough here, as it means the pages have run out; the page limit ends the
    // walk even if rows still come.
    const bool done = result->empty() || page >= kBitgetBackfillMaxPages;
    // Exactly one of the two writes happens. After page 3 with rows, and below the limit, the
    // cursor becomes 4.
    if (auto r = done ? step.db.set_backfill_done(step.venue, step.symbol(), step.now)
                      : step.db.set_backfill_cursor(step.venue, step.symbol(), page + 1);
        !r)
        co_return r;
    log::info(kT,
              "[fr-history][backfill][bitget_uta] symbol={} cursor={} fetched={} inserted={} earliest_ms={} "
              "latest_ms={} done={}",
              step.symbol(), page, result->size(), out->inserted, optional_value_text(out->earliest_ms),
              optional_value_text(out->latest_ms), bool_text(done));
    co_return Outcome{};
}

Task<Outcome> kucoin_step(const Step& step, FrHistoryContext& ctx, EmptyWindowMap& memory) {
    // The native name is for the request and the logs; the database calls keep the stored symbol.
    const std::string native = kucoin_contract_symbol(step.symbol());
    const std::uint64_t to_ms = window_end_of(step.row, step.now);
    // The window is clamped at 0 near the epoch: an end of 999 gives a start of 0 when the window
    // is longer than that.
    const std::uint64_t from_ms = to_ms < kKucoinBackfillWindowMs ? 0 : to_ms - kKucoinBackfillWindowMs;
    auto result = co_await fetch_kucoin_funding_history(ctx, native, from_ms, to_ms);
    if (!result) {
        if (auto r = step.record_failure(result.error()); !r) co_return r;
        log::warn(kT, "[fr-history][backfill][kucoin] fetch failed symbol={} native={} from_ms={} to_ms={} err={}",
                  step.symbol(), native, from_ms, to_ms, result.error());
        co_return Outcome{};
    }
    auto out = step.store(*result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    // An empty window does not move the oldest stored row, so with stored history the next attempt
    // covers the same window again. Completion therefore rests on two equal answers, not on one.
    if (two_empty_windows(memory, step.row, result->empty())) {
        if (auto r = step.db.set_backfill_done(step.venue, step.symbol(), step.now); !r) co_return r;
        log::info(kT, "[fr-history][backfill][kucoin] done symbol={} native={} reason=two-empty earliest_ms={}",
                  step.symbol(), native, optional_value_text(step.row.earliest_ms));
    }
    log::info(kT, "[fr-history][backfill][kucoin] symbol={} native={} fetched={} inserted={} from_ms={} to_ms={}",
              step.symbol(), native, result->size(), out->inserted, from_ms, to_ms);
    co_return Outcome{};
}

Task<Outcome> hyperliquid_step(const Step& step, FrHistoryContext& ctx, EmptyWindowMap& memory) {
    // Only the request and the logs use the coin name; the done mark and the empty-window count
    // are kept under step.symbol().
    const std::string coin = hyperliquid_coin_name(step.symbol());
    // Without stored rows the walk starts from now, so the first window brings the newest
    // settlements and later ones go back from there.
    const std::uint64_t before = window_end_of(step.row, step.now);
    auto result = co_await fetch_hyperliquid_history_paced(ctx, coin, before, 500);
    if (!result) {
        if (auto r = step.record_failure(result.error()); !r) co_return r;
        log::warn(kT, "[fr-history][backfill][hyperliquid] fetch failed symbol={} coin={} before_ms={} err={}",
                  step.symbol(), coin, before, result.error());
        co_return Outcome{};
    }
    auto out = step.store(*result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    // The count compares against the row read before the store, so a window that brought rows
    // resets it and an empty one raises it.
    if (two_empty_windows(memory, step.row, result->empty())) {
        if (auto r = step.db.set_backfill_done(step.venue, step.symbol(), step.now); !r) co_return r;
        log::info(kT, "[fr-history][backfill][hyperliquid] done symbol={} coin={} reason=two-empty earliest_ms={}",
                  step.symbol(), coin, optional_value_text(step.row.earliest_ms));
    }
    log::info(kT,
              "[fr-history][backfill][hyperliquid] symbol={} coin={} fetched={} inserted={} earliest_ms={} "
              "latest_ms={}",
              step.symbol(), coin, result->size(), out->inserted, optional_value_text(out->earliest_ms),
              optional_value_text(out->latest_ms));
    co_return Outcome{};
}

// OKX and GRVT: complete once seven days are stored, or at the second empty window in a row.
// Gives the reason when the symbol is complete.
std::optional<std::string_view> age_or_empty_rule(const Step& step, EmptyWindowMap& memory, const Settlements& list,
                                                  const FrInsertOutcome& out) {
    // Both rules are worked out before either return, because two_empty_windows also updates the
    // count. Age looks at the bounds after the insert, the empty count at those before it; when
    // both hold, age is the reason given.
    const bool reached = reached_target_age(out, step.now);
    const bool two_empty = two_empty_windows(memory, step.row, list.empty());
    if (reached) return "reached-7d";
    if (two_empty) return "two-empty";
    return std::nullopt;
}

Task<Outcome> okx_step(const Step& step, FrHistoryContext& ctx, EmptyWindowMap& memory) {
    // In OKX's paging, "after" asks for records older than the given time, so the oldest stored
    // time is passed without subtracting 1. With nothing stored it stays unset and the newest
    // records come back; a negative time is raised to 0.
    std::optional<std::uint64_t> after;
    if (step.row.earliest_ms) after = static_cast<std::uint64_t>(std::max<std::int64_t>(*step.row.earliest_ms, 0));
    auto result = co_await fetch_okx_funding_history(ctx, step.symbol(), std::nullopt, after, kOkxHistoryMaxLimit);
    if (!result) {
        if (auto r = step.record_failure(result.error()); !r) co_return r;
        log::warn(kT, "[fr-history][backfill][okx] fetch failed symbol={} after_ms={} err={}", step.symbol(),
                  optional_value_text(step.row.earliest_ms), result.error());
        co_return Outcome{};
    }
    auto out = step.store(*result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    // The outcome is passed along with the list, so rows just stored can complete the symbol in
    // this same step.
    const auto reason = age_or_empty_rule(step, memory, *result, *out);
    if (reason) {
        if (auto r = step.db.set_backfill_done(step.venue, step.symbol(), step.now); !r) co_return r;
        log::info(kT, "[fr-history][backfill][okx] done symbol={} reason={} earliest_ms={}", step.symbol(), *reason,
                  optional_value_text(out->earliest_ms));
    }
    log::info(kT,
              "[fr-history][backfill][okx] symbol={} fetched={} inserted={} earliest_ms={} latest_ms={} "
              "reached_target={}",
              step.symbol(), result->size(), out->inserted, optional_value_text(out->earliest_ms),
              optional_value_text(out->latest_ms), bool_text(reached_target_age(*out, step.now)));
    co_return Outcome{};
}

Task<Outcome> grvt_step(const Step& step, FrHistoryContext& ctx, EmptyWindowMap& memory) {
    const std::optional<std::string> instrument = grvt_instrument_name(step.symbol());
    // A symbol that has no instrument name is recorded as a failure without any request. Returning
    // success keeps it from ending the pass for the targets after it.
    if (!instrument) {
        const std::string text = grvt_unsupported_text(step.symbol());
        if (auto r = step.record_failure(text); !r) co_return r;
        log::warn(kT, "[fr-history][backfill][grvt] conversion failed symbol={} err={}", step.symbol(), text);
        co_return Outcome{};
    }
    // With nothing stored the bound is 0. The oldest time is passed on as it is, not lowered by 1
    // as before_ms_of does, and a negative one becomes 0.
    const std::uint64_t end =
        step.row.earliest_ms ? static_cast<std::uint64_t>(std::max<std::int64_t>(*step.row.earliest_ms, 0)) : 0;
    auto result = co_await fetch_grvt_history_paced(ctx, *instrument, end, 1000);
    if (!result) {
        if (auto r = step.record_failure(result.error()); !r) co_return r;
        log::warn(kT, "[fr-history][backfill][grvt] fetch failed symbol={} instrument={} before_ms={} err={}",
                  step.symbol(), *instrument, end, result.error());
        co_return Outcome{};
    }
    auto out = step.store(*result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    // Runs only after a good fetch and store, so neither a failed request nor a failed insert can
    // count as an empty window.
    const auto reason = age_or_empty_rule(step, memory, *result, *out);
    if (reason) {
        if (auto r = step.db.set_backfill_done(step.venue, step.symbol(), step.now); !r) co_return r;
        log::info(kT, "[fr-history][backfill][grvt] done symbol={} instrument={} reason={} earliest_ms={}",
                  step.symbol(), *instrument, *reason, optional_value_text(out->earliest_ms));
    }
    log::info(kT,
              "[fr-history][backfill][grvt] symbol={} instrument={} fetched={} inserted={} earliest_ms={} "
              "latest_ms={} reached_target={}",
              step.symbol(), *instrument, result->size(), out->inserted, optional_value_text(out->earliest_ms),
              optional_value_text(out->latest_ms), bool_text(reached_target_age(*out, step.now)));
    co_return Outcome{};
}

// The venue pause of Binance: while it runs, no Binance request goes out.
bool binance_paused(FrHistoryContext& ctx) {
    // Logs on each call while the pause runs, both from the start of a pass and from a target
    // within it.
    if (auto left = ctx.binance_perp->pause_remaining()) {
        log::warn(kT, "[fr-history][backfill][binance_perp] paused, skip tick for {}", duration_unit_text(*left));
        return true;
    }
    return false;
}

// One target of the venue. Gives false in place of success when the rest of the pass is to be
// skipped (the Binance venue pause began).
Task<std::expected<bool, std::string>> symbol_step(std::string_view venue, FrHistoryDb& db, FrHistoryContext& ctx,
                                                   EmptyWindowMemory& memory, const FrSyncStateRow& target) {
    if (venue == "binance_perp") {
        // A paused symbol gives true, so only this target is skipped and the next one is tried.
        if (auto left = ctx.binance_perp->symbol_pause_remaining(target.symbol)) {
            log::warn(kT, "[fr-history][backfill][binance_perp] symbol={} paused, skip for {}", target.symbol,
                      duration_unit_text(*left));
            co_return true;
        }
        // Checked again for each target, since the venue pause can begin while the pass is under
        // way. The false makes backfill_pass stop without an error.
        if (binance_paused(ctx)) co_return false;
    }
    // The clock is read for each target, so a long pass does not reuse the time of its start for
    // later windows and done marks.
    const Step step{venue, db, target, now_ms()};
    // Starts as success, so a venue name without a branch below does nothing and reports no error.
    // Each venue has its own empty-window map, because the maps are keyed by symbol alone and the
    // same symbol may exist at several venues.
    Outcome r;
    if (venue == "bybit")
        r = co_await bybit_step(step, ctx, memory.bybit);
    else if (venue == "bitget_uta")
        r = co_await bitget_uta_step(step, ctx);
    else if (venue == "binance_perp")
        r = co_await binance_step(step, ctx, memory.binance_perp);
    else if (venue == "kucoin")
        r = co_await kucoin_step(step, ctx, memory.kucoin);
    else if (venue == "hyperliquid")
        r = co_await hyperliquid_step(step, ctx, memory.hyperliquid);
    else if (venue == "okx")
        r = co_await okx_step(step, ctx, memory.okx);
    else if (venue == "grvt")
        r = co_await grvt_step(step, ctx, memory.grvt);
    else if (venue == "bingx")
        r = co_await bingx_step(step, ctx, memory.bingx);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return true;
}

}  // namespace

// The frame holds its own share of the database and its own context, but memory is a reference and
// must outlive the pass; run_fr_backfill keeps it for the whole loop.
Task<Outcome> backfill_pass(std::string venue, std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx,
                            EmptyWindowMemory& memory) {
    // Checked before the query, so a paused venue costs no database read.
    if (venue == "binance_perp" && binance_paused(ctx)) co_return Outcome{};
    auto targets = db->backfill_targets(venue, kBackfillTargetsPerPass);
    if (!targets) co_return std::unexpected(std::move(targets.error()));
    if (targets->empty()) co_return Outcome{};
    log::info(kT, "[fr-history][backfill] processing {} targets for {}", targets->size(), venue);
    // Targets are handled one after another. The first error returned by a step leaves the rest of
    // this venue's targets for a later tick.
    for (const FrSyncStateRow& target : *targets) {
        auto r = co_await symbol_step(venue, *db, ctx, memory, target);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!*r) break;
    }
    co_return Outcome{};
}

namespace {

constexpr std::uint64_t kRecentSpanMs = 604'800'000;   // 7 days
constexpr std::uint64_t kRecentWindowMs = 14'400'000;  // 4 hours
constexpr std::uint64_t kSymbolRefreshPeriodMs = 3'600'000;
// Each name must match a branch in symbol_step and the venue name used in the database.
constexpr std::array<std::string_view, 8> kPassOrder = {"bybit",       "bitget_uta", "binance_perp", "kucoin",
                                                        "hyperliquid", "okx",        "grvt",         "bingx"};

// The last seven days of Binance USD-M, every symbol per request, in four-hour windows. A failure
// comes back as its text; a skip, a completion and a stop are successes.
Task<Outcome> recent_binance_job(FrHistoryDb& db, FrHistoryContext& ctx, const FrCollectorTimings& timings,
                                 std::stop_token stop) {
    // The flag is written only after the last window, so a job that failed or was stopped starts
    // from the beginning at the next launch.
    auto flag = db.get_meta(kBinanceRecentDoneKey);
    if (!flag) co_return std::unexpected(std::move(flag.error()));
    if (*flag && fr_meta_flag_set(**flag)) {
        log::info(kT, "[fr-history][backfill][binance_perp][recent7d] already completed, skip startup job");
        co_return Outcome{};
    }
    if (auto left = ctx.binance_perp->pause_remaining()) {
        log::warn(kT, "[fr-history][backfill][binance_perp][recent7d] paused, skip startup job for {}",
                  duration_unit_text(*left));
        co_return Outcome{};
    }
    // The end is fixed once, so the loop has a definite last window however long the job takes.
    // Later settlements are not part of it.
    const std::uint64_t to_ms = now_ms();
    const std::uint64_t from_ms = to_ms < kRecentSpanMs ? 0 : to_ms - kRecentSpanMs;
    log::info(kT, "[fr-history][backfill][binance_perp][recent7d] start: from_ms={} to_ms={} window_ms={} sleep={}s",
              from_ms, to_ms, kRecentWindowMs, kFrRecentPagePause.count());
    std::uint64_t cursor = from_ms;
    std::uint64_t pages = 0;
    std::uint64_t records = 0;
    std::uint64_t inserted = 0;
    while (cursor <= to_ms) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // The end is inclusive, hence the -1: a cursor of 0 gives 14,399,999 and the next window
        // starts at 14,400,000, with no gap or overlap. Near the top of the range the end is held
        // at the maximum instead of wrapping.
        const std::uint64_t span_end = cursor > kMax - (kRecentWindowMs - 1) ? kMax : cursor + kRecentWindowMs - 1;
        // With the full seven days, 42 windows end at to_ms - 1, and a 43rd covers only to_ms
        // itself.
        const std::uint64_t window_end = std::min(span_end, to_ms);
        ++pages;
        auto page = co_await fetch_binance_history_range_all_paced(
            ctx, cursor, window_end, all_symbols_funding_max_rows(ExchangeType::BinancePerp));
        if (!page) co_return std::unexpected(std::move(page.error()));
        records += page->size();
        // The page mixes all symbols, while rows are inserted one symbol at a time, so the records
        // are grouped first.
        SymbolSettlements groups = group_binance_records(*page);
        std::vector<std::string> symbols;
        symbols.reserve(groups.size());
        for (const auto& entry : groups) symbols.push_back(entry.first);
        if (auto r = db.register_symbols("binance_perp", symbols); !r) co_return r;
        // Counted apart from the total because the log line below reports this page alone.
        std::uint64_t page_inserted = 0;
        for (const auto& [symbol, list] : groups) {
            auto out = db.insert_settlements("binance_perp", symbol, list);
            if (!out) co_return std::unexpected(std::move(out.error()));
            page_inserted += out->inserted;
        }
        inserted += page_inserted;
        log::info(kT, "[fr-history][backfill][binance_perp][recent7d] page={} range={}..{} symbols={} inserted={}",
                  pages, cursor, window_end, groups.size(), page_inserted);
        // Leaving here avoids a pause after the last window, and keeps window_end + 1 from
        // wrapping when the end is the maximum.
        if (window_end >= to_ms) break;
        cursor = window_end + 1;
        // A false result means a stop was requested. Returning here skips the done flag, so the
        // next launch runs the job again.
        const bool slept = co_await net::sleep_for(timings.recent_page_pause, stop);
        if (!slept) co_return Outcome{};
    }
    if (auto r = db.set_meta(kBinanceRecentDoneKey, "1"); !r) co_return r;
    log::info(kT, "[fr-history][backfill][binance_perp][recent7d] completed: pages={} records={} inserted={}", pages,
              records, inserted);
    co_return Outcome{};
}

// The venues whose instrument lists are registered whole, in their refresh order.
struct SingleVenueRefresh {
    // The venue is used only for the log lines; the function pointer does the refresh and gives
    // the number of symbols. It takes its own copy of the context and a share of the database.
    std::string_view venue;
    Task<std::expected<std::size_t, std::string>> (*run)(FrHistoryContext, std::shared_ptr<FrHistoryDb>);
};
constexpr std::array<SingleVenueRefresh, 3> kSingleVenueRefreshes = {{
    {"okx", &refresh_okx_symbols},
    {"grvt", &refresh_grvt_symbols},
    {"bingx", &refresh_bingx_symbols},
}};

// The four refreshes, each one whatever became of the others.
Task<void> refresh_symbol_lists(std::shared_ptr<FrHistoryDb> db, FrHistoryContext& ctx) {
    // A failure comes back as an error value, is logged and goes no further, so the refreshes
    // below still run.
    auto refreshed = co_await guarded(refresh_history_symbols(ctx, db));
    if (!refreshed) log::warn(kT, "[fr-history][backfill] symbol refresh failed: {}", refreshed.error());
    for (const SingleVenueRefresh& refresh : kSingleVenueRefreshes) {
        auto count = co_await guarded(refresh.run(ctx, db));
        if (count)
            log::info(kT, "[fr-history][backfill][{0}] symbol refresh complete: {0}={1}", refresh.venue, *count);
        else
            log::warn(kT, "[fr-history][backfill][{}] symbol refresh failed: {}", refresh.venue, count.error());
    }
}

}  // namespace

// Runs until stop is requested. Both waits that can end it, the start delay and the wait for a
// tick, report a stop as false.
Task<void> run_fr_backfill(std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx, FrHistoryConfig config,
                           std::stop_token stop) {
    const FrCollectorTimings timings = fr_collector_timings();
    const bool started = co_await fr_start_delay(kT, "backfill", timings, stop);
    if (!started) co_return;
    // Awaited before the first tick, so the regular passes do not compete with it for Binance
    // requests. Its failure is only logged and the loop starts anyway; with the done flag unset,
    // the next launch tries again.
    auto job = co_await guarded(recent_binance_job(*db, ctx, timings, stop));
    if (!job) log::warn(kT, "[fr-history][backfill][binance_perp][recent7d] startup job failed: {}", job.error());

    const auto ex = co_await boost::asio::this_coro::executor;
    net::Interval ticks(ex, fr_interval_period(config.backfill_interval_sec, timings));
    // Starting at 0 makes the first tick refresh the symbol lists, since the time since the epoch
    // is far more than an hour.
    std::uint64_t last_refresh_ms = 0;
    // Kept outside the loop because the two empty windows of a symbol come from different passes.
    // The counts are not stored, so a restart begins them again.
    EmptyWindowMemory memory;
    for (;;) {
        const bool due = co_await fr_wait_until(ticks.deadline(), stop);
        if (!due) co_return;
        ticks.take();
        const std::uint64_t now = now_ms();
        // If the clock was set back, the difference is taken as 0 instead of wrapping to a huge
        // value: a last refresh at 5,000,000 and a clock at 4,000,000 give 0, so no refresh is
        // due.
        const std::uint64_t since = now >= last_refresh_ms ? now - last_refresh_ms : 0;
        if (since >= kSymbolRefreshPeriodMs) {
            co_await refresh_symbol_lists(db, ctx);
            // Set even when some refreshes failed, so those wait for the next hourly round rather
            // than the next tick. The time was read before the refresh, so its duration counts
            // towards the hour.
            last_refresh_ms = now;
        }
        for (std::string_view venue : kPassOrder) {
            // A venue's error is logged and the next venue still gets its pass. The venue name is
            // copied because backfill_pass takes an owned string.
            auto passed = co_await guarded(backfill_pass(std::string(venue), db, ctx, memory));
            if (!passed) log::warn(kT, "[fr-history][backfill] {} tick failed: {}", venue, passed.error());
        }
    }
}

}  // namespace tolvek::fr_history
