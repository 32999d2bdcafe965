/*
 * Catches up the stored funding settlements of registered symbols, one symbol after another.
 * run_fr_incremental is the outer loop; each turn starts either a cycle, which calls
 * incremental_pass venue by venue, or binance_bulk_tick. A pass reads the venue's sync rows once
 * and hands each row, as a PassStep, to that venue's row function, which finds where the stored
 * data ends, fetches from there and writes through settle. Two kinds of failure stay apart: a
 * failed fetch is written to the symbol's row and counts as handled, while a database failure
 * travels up as the returned error and ends the pass.
 */
#include "fr_history/incremental.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "fr_history/collectors.hpp"
#include "fr_history/pass_step.hpp"
#include "net/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>
#include <utility>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek::fr_history {

namespace {

using Outcome = std::expected<void, std::string>;
constexpr std::string_view kT = kFrIncrementalLogTarget;

// The stored newest settlement, and latest_ms + 1 (saturating).
std::optional<std::uint64_t> latest_of(const PassStep& step) {
    if (!step.row.latest_ms) return std::nullopt;
    // A negative stored value becomes 0 before the cast. Cast directly, -1 would turn into a huge
    // unsigned time that looks newer than now.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*step.row.latest_ms, 0));
}
std::optional<std::uint64_t> since_of(const PassStep& step) {
    auto l = latest_of(step);
    if (!l) return std::nullopt;
    // A stored 5000 gives 5001, so a range request starts just after the newest settlement already
    // held.
    return *l == std::numeric_limits<std::uint64_t>::max() ? *l : *l + 1;
}

// Nothing to fetch yet.
Outcome idle(const PassStep& step) {
    // The attempt is noted although no request went out, and an error left by an earlier pass is
    // removed. If the first write fails, the old error stays in place.
    if (auto r = step.db.touch_attempt(step.venue, step.symbol(), step.now); !r) return r;
    return step.db.clear_error(step.venue, step.symbol());
}

// Stores a batch that came back and raises latest_ms, or records the failure. Gives the insert's
// outcome, none after a failure.
std::expected<std::optional<FrInsertOutcome>, std::string> settle(const PassStep& step,
                                                                  const SettlementsResult& result) {
    if (!result) {
        // Only a failure to write the record is returned as an error. The failed fetch itself
        // becomes an empty optional, which the callers turn into a warning line.
        if (auto r = step.record_failure(result.error()); !r) return std::unexpected(std::move(r.error()));
        return std::nullopt;
    }
    auto out = step.store(*result);
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->latest_ms) {
        const auto latest = static_cast<std::uint64_t>(std::max<std::int64_t>(*out->latest_ms, 0));
        // latest_ms goes up only after the rows are in. Raised first, it would let a later pass
        // start beyond settlements whose insert had failed.
        if (auto r = step.db.raise_latest_ms(step.venue, step.symbol(), latest, step.now); !r)
            return std::unexpected(std::move(r.error()));
    }
    return std::optional<FrInsertOutcome>{*out};
}

std::uint64_t oldest_of(const Settlements& page) {
    // An empty page gives the maximum value, which leaves a running minimum unchanged.
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (const FundingSettlement& s : page) oldest = std::min(oldest, s.settlement_ms);
    return oldest;
}

// After a full page whose oldest settlement is still newer than floor, asks the next older page
// (next_page(oldest of the last page, number of the page to ask)) until a page reaches floor or is
// short, or kIncrementalMaxPages were asked. Gives every page's rows, or the first failure.
template <class NextPage>
Task<SettlementsResult> with_older_pages(SettlementsResult first, std::size_t page_size, std::uint64_t floor,
                                         NextPage next_page) {
    if (!first) co_return first;
    Settlements all = std::move(*first);
    std::size_t last_size = all.size();
    std::uint64_t oldest = oldest_of(all);
    // pages counts the pages already held, so the next one has the number pages + 1. With
    // page_size 10 and floor 1000, a full first page whose oldest row is 5000 asks next_page(5000,
    // 2); if that brings 4 rows, the size test ends the walk. An empty first page has size 0 and
    // never enters the loop.
    for (std::uint32_t pages = 1; pages < kIncrementalMaxPages && last_size >= page_size && oldest > floor; ++pages) {
        SettlementsResult page = co_await next_page(oldest, pages + 1);
        // One failed older page also drops the newer rows gathered so far. Storing them would
        // raise latest_ms past the part that did not arrive, and the next pass would no longer ask
        // for it.
        if (!page) co_return page;
        last_size = page->size();
        // The minimum keeps the bound from moving up again when a page is empty or overlaps the
        // one before.
        oldest = std::min(oldest, oldest_of(*page));
        all.insert(all.end(), page->begin(), page->end());
    }
    co_return all;
}

// Keeps the settlements newer than floor.
SettlementsResult newer_than(SettlementsResult result, std::uint64_t floor) {
    // A failed result passes through unchanged. A row exactly at floor is dropped as well, because
    // callers with stored data pass the newest settlement they already hold.
    if (result) std::erase_if(*result, [&](const FundingSettlement& s) { return s.settlement_ms <= floor; });
    return result;
}

// Bybit, Bitget UTA, OKX and BingX write the same lines.
Outcome plain_lines(const PassStep& step, const SettlementsResult& result) {
    auto out = settle(step, result);
    if (!out) return std::unexpected(std::move(out.error()));
    // An empty inner optional means that result holds an error, so result.error() may be read only
    // in this branch and result->size() only in the other. Both branches end in success, which
    // lets the pass go on to the next symbol.
    if (!*out)
        log::warn(kT, "[fr-history][incremental][{}] fetch failed symbol={} err={}", step.venue, step.symbol(),
                  result.error());
    else
        log::info(kT, "[fr-history][incremental][{}] symbol={} fetched={} inserted={} latest_ms={}", step.venue,
                  step.symbol(), result->size(), (*out)->inserted, optional_value_text((*out)->latest_ms));
    return {};
}

Task<Outcome> bybit_row(const PassStep& step, FrHistoryContext& ctx) {
    const auto since = since_of(step);
    // Without a stored settlement there is no lower bound to walk down to, so the newest page is
    // stored alone and no older ones are asked.
    if (!since) {
        auto newest = co_await fetch_bybit_funding_history(ctx, step.symbol(), 0, 200);
        co_return plain_lines(step, newest);
    }
    // With latest 5000 and now 5000, since is 5001 and the range would start after its end, so no
    // request is made.
    if (*since > step.now) co_return idle(step);
    const std::string& symbol = step.symbol();
    auto first = co_await fetch_bybit_funding_history_range(ctx, symbol, *since, step.now, 200);
    // The start stays at since and only the end moves down. With since 1001 and an oldest row of
    // 5000 the next request covers 1001 to 4999. The walk goes on only while oldest > since, so
    // oldest - 1 can neither wrap below zero nor fall before the start.
    auto all = co_await with_older_pages(std::move(first), 200, *since, [&](std::uint64_t oldest, std::uint32_t) {
        return fetch_bybit_funding_history_range(ctx, symbol, *since, oldest - 1, 200);
    });
    co_return plain_lines(step, all);
}

Task<Outcome> bingx_row(const PassStep& step, FrHistoryContext& ctx) {
    const auto since = since_of(step);
    if (!since) {
        auto newest = co_await fetch_bingx_funding_history(ctx, step.symbol(), 0, 200);
        co_return plain_lines(step, newest);
    }
    if (*since > step.now) co_return idle(step);
    const std::string& symbol = step.symbol();
    auto first = co_await fetch_bingx_funding_history_range(ctx, symbol, *since, step.now);
    // This range request carries no row count, so 1000 has to agree with what the fetcher gives as
    // a full page. A larger number here would make every page look short and end the walk after
    // the first one.
    auto all = co_await with_older_pages(std::move(first), 1000, *since, [&](std::uint64_t oldest, std::uint32_t) {
        return fetch_bingx_funding_history_range(ctx, symbol, *since, oldest - 1);
    });
    co_return plain_lines(step, all);
}

Task<Outcome> bitget_uta_row(const PassStep& step, FrHistoryContext& ctx) {
    // A stored time of 0 is treated like no stored time: both give floor 0, and the function then
    // stops after one page.
    const std::uint64_t floor = latest_of(step).value_or(0);
    const std::string& symbol = step.symbol();
    // Pages are addressed by number, so the oldest time handed in by with_older_pages is ignored.
    // The first call below asks page 1, and the walk continues with 2, which is why the number
    // passed on is pages + 1.
    auto page = [&](std::uint64_t, std::uint32_t cursor) {
        return fetch_bitget_uta_funding_history(ctx, symbol, "USDT-FUTURES", 100, cursor);
    };
    auto first = co_await page(0, 1);
    if (floor == 0) co_return plain_lines(step, first);
    auto all = co_await with_older_pages(std::move(first), 100, floor, page);
    // The requests name no start time, so the last page can reach below floor. Those rows are cut
    // off before the insert, and fetched= in the log counts only what is left.
    co_return plain_lines(step, newer_than(std::move(all), floor));
}

Task<Outcome> okx_row(const PassStep& step, FrHistoryContext& ctx) {
    const auto latest = latest_of(step);
    const std::string& symbol = step.symbol();
    auto first = co_await fetch_okx_funding_history(ctx, symbol, std::nullopt, std::nullopt, 10);
    // With nothing stored the floor is 0, which removes only rows whose settlement time is 0. A
    // stored 0 is different here: it takes the path below and walks older pages.
    if (!latest) co_return plain_lines(step, newer_than(std::move(first), 0));
    auto all = co_await with_older_pages(std::move(first), 10, *latest, [&](std::uint64_t oldest, std::uint32_t) {
        return fetch_okx_funding_history(ctx, symbol, std::nullopt, oldest, 10);
    });
    co_return plain_lines(step, newer_than(std::move(all), *latest));
}

Task<Outcome> kucoin_row(const PassStep& step, FrHistoryContext& ctx) {
    const std::string native = kucoin_contract_symbol(step.symbol());
    const auto since = since_of(step);
    if (since && *since > step.now) co_return idle(step);
    // The comparison guards the unsigned subtraction, which would wrap for a now smaller than the
    // lookback. For now = 1700000000000 the start is 1692224000000.
    const std::uint64_t lookback_start =
        step.now < kKucoinIncrementalLookbackMs ? 0 : step.now - kKucoinIncrementalLookbackMs;
    // The lookback applies only to a symbol without a stored settlement. A stored one sets the
    // start even when it is older than 90 days.
    const std::uint64_t from_ms = since.value_or(lookback_start);
    const std::uint64_t to_ms = step.now;
    auto result = co_await fetch_kucoin_funding_history(ctx, native, from_ms, to_ms);
    auto out = settle(step, result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (!*out)
        log::warn(kT, "[fr-history][incremental][kucoin] fetch failed symbol={} native={} from_ms={} to_ms={} err={}",
                  step.symbol(), native, from_ms, to_ms, result.error());
    else
        log::info(kT,
                  "[fr-history][incremental][kucoin] symbol={} native={} fetched={} inserted={} latest_ms={} "
                  "from_ms={} to_ms={}",
                  step.symbol(), native, result->size(), (*out)->inserted, optional_value_text((*out)->latest_ms),
                  from_ms, to_ms);
    co_return Outcome{};
}

Task<Outcome> hyperliquid_row(const PassStep& step, FrHistoryContext& ctx, std::chrono::milliseconds chunk_pause) {
    const std::string coin = hyperliquid_coin_name(step.symbol());
    const auto since = since_of(step);
    if (since && *since > step.now) co_return idle(step);
    // (No co_await inside a conditional expression: g++ 12 destroys its result too early.)
    SettlementsResult result;
    // A symbol with history asks the span from since to now, limited to
    // kHyperliquidIncrementalMaxEntries. One without history takes the other fetcher, where
    // chunk_pause plays no part.
    if (since)
        result = co_await fetch_hyperliquid_funding_history_range(ctx, coin, *since, step.now,
                                                                  kHyperliquidIncrementalMaxEntries, chunk_pause);
    else
        result = co_await fetch_hyperliquid_history_paced(ctx, coin, step.now, 500);
    auto out = settle(step, result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (!*out)
        log::warn(kT, "[fr-history][incremental][hyperliquid] fetch failed symbol={} coin={} err={}", step.symbol(),
                  coin, result.error());
    else
        log::info(kT, "[fr-history][incremental][hyperliquid] symbol={} coin={} fetched={} inserted={} latest_ms={}",
                  step.symbol(), coin, result->size(), (*out)->inserted, optional_value_text((*out)->latest_ms));
    co_return Outcome{};
}

Task<Outcome> grvt_row(const PassStep& step, FrHistoryContext& ctx) {
    const std::optional<std::string> instrument = grvt_instrument_name(step.symbol());
    // A symbol without an instrument name cannot be asked for. The reason is stored as its last
    // error and the function still reports success, so the remaining symbols of the pass get their
    // turn.
    if (!instrument) {
        const std::string text = grvt_unsupported_text(step.symbol());
        if (auto r = step.record_failure(text); !r) co_return r;
        log::warn(kT, "[fr-history][incremental][grvt] conversion failed symbol={} err={}", step.symbol(), text);
        co_return Outcome{};
    }
    const std::uint64_t floor = latest_of(step).value_or(0);
    auto first = co_await fetch_grvt_history_paced(ctx, *instrument, 0, 10);
    SettlementsResult result = std::move(first);
    // With floor 0 the first page is stored as it came. Otherwise floor is at least 1 and the walk
    // runs only while oldest > floor, so oldest - 1 is at least 1 and never becomes the 0 that the
    // first request passes.
    if (floor != 0) {
        auto all = co_await with_older_pages(std::move(result), 10, floor, [&](std::uint64_t oldest, std::uint32_t) {
            return fetch_grvt_history_paced(ctx, *instrument, oldest - 1, 10);
        });
        result = newer_than(std::move(all), floor);
    }
    auto out = settle(step, result);
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (!*out)
        log::warn(kT, "[fr-history][incremental][grvt] fetch failed symbol={} instrument={} err={}", step.symbol(),
                  *instrument, result.error());
    else
        log::info(kT, "[fr-history][incremental][grvt] symbol={} instrument={} fetched={} inserted={} latest_ms={}",
                  step.symbol(), *instrument, result->size(), (*out)->inserted, optional_value_text((*out)->latest_ms));
    co_return Outcome{};
}

}  // namespace

Task<Outcome> incremental_pass(std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx, std::string venue,
                               std::chrono::milliseconds hyperliquid_chunk_pause) {
    // The rows are a snapshot taken before the first request, so each symbol works from the
    // latest_ms it had when the pass began.
    auto rows = db->sync_states(venue);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (rows->empty()) co_return Outcome{};
    log::info(kT, "[fr-history][incremental] processing {} symbols for {}", rows->size(), venue);
    for (const FrSyncStateRow& row : *rows) {
        // The step holds references to db and row and a view of venue. All of them live in this
        // coroutine's frame, so rows and venue must not change while a row function is suspended.
        // now is read anew for each symbol, because the paced requests before it can take long.
        const PassStep step{venue, *db, row, now_ms()};
        // Starts as success, so a venue name that matches no branch goes through its rows without
        // a request or a write.
        Outcome r;
        if (venue == "bybit")
            r = co_await bybit_row(step, ctx);
        else if (venue == "bitget_uta")
            r = co_await bitget_uta_row(step, ctx);
        else if (venue == "kucoin")
            r = co_await kucoin_row(step, ctx);
        else if (venue == "hyperliquid")
            r = co_await hyperliquid_row(step, ctx, hyperliquid_chunk_pause);
        else if (venue == "okx")
            r = co_await okx_row(step, ctx);
        else if (venue == "grvt")
            r = co_await grvt_row(step, ctx);
        else if (venue == "bingx")
            r = co_await bingx_row(step, ctx);
        if (!r) co_return r;
    }
    co_return Outcome{};
}

namespace {

// Each name must match a branch of incremental_pass. binance_perp is absent because the bulk tick
// serves it.
constexpr std::array<std::string_view, 7> kCycleOrder = {"bybit", "bitget_uta", "kucoin", "hyperliquid",
                                                         "okx",   "grvt",       "bingx"};

// One pass per venue of the cycle, each one whatever became of the others.
Task<void> incremental_cycle(std::shared_ptr<FrHistoryDb> db, FrHistoryContext& ctx) {
    for (std::string_view venue : kCycleOrder) {
        auto passed = co_await guarded(incremental_pass(db, ctx, std::string(venue)));
        if (!passed) log::warn(kT, "[fr-history][incremental] {} tick failed: {}", venue, passed.error());
    }
}

}  // namespace

Task<Outcome> binance_bulk_tick(std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx) {
    // The pause is tested before the database is read, so a skipped tick leaves the rows as they
    // were, with no attempt noted.
    if (auto left = ctx.binance_perp->pause_remaining()) {
        log::warn(kT, "[fr-history][incremental][binance_perp] paused, skip tick for {}", duration_unit_text(*left));
        co_return Outcome{};
    }
    auto rows = db->sync_states("binance_perp");
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (rows->empty()) co_return Outcome{};
    // Taken before the request and used for every row, so all symbols of one tick carry the same
    // attempt time.
    const std::uint64_t now = now_ms();
    auto answer = co_await fetch_binance_history_range_all_paced(
        ctx, 0, 0, all_symbols_funding_max_rows(ExchangeType::BinancePerp));
    if (!answer) {
        // One request stands for all symbols, so its failure is written to each row. The first
        // write that fails ends the tick and leaves the rows after it without the error.
        for (const FrSyncStateRow& row : *rows)
            if (auto r = db->record_attempt_error("binance_perp", row.symbol, now, answer.error()); !r) co_return r;
        log::warn(kT, "[fr-history][incremental][binance_perp][v2] bulk fetch failed err={}", answer.error());
        co_return Outcome{};
    }
    SymbolSettlements groups = group_binance_records(*answer);
    log::info(kT, "[fr-history][incremental][binance_perp][v2] fetched_recent={} records, {} symbols", answer->size(),
              groups.size());
    for (const FrSyncStateRow& row : *rows) {
        Settlements list;
        // extract moves the symbol's list out of the map without copying it. A symbol absent from
        // the answer gives an empty node, and its empty list still goes through the insert below.
        if (auto node = groups.extract(row.symbol)) list = std::move(node.mapped());
        auto out = db->insert_settlements("binance_perp", row.symbol, list);
        if (!out) co_return std::unexpected(std::move(out.error()));
        // When the insert gives no newest time there is nothing to raise, so the attempt is noted
        // and the old error cleared directly.
        if (out->latest_ms) {
            const auto latest = static_cast<std::uint64_t>(std::max<std::int64_t>(*out->latest_ms, 0));
            if (auto r = db->raise_latest_ms("binance_perp", row.symbol, latest, now); !r) co_return r;
        } else {
            if (auto r = db->touch_attempt("binance_perp", row.symbol, now); !r) co_return r;
            if (auto r = db->clear_error("binance_perp", row.symbol); !r) co_return r;
        }
        log::info(kT, "[fr-history][incremental][binance_perp][v2] symbol={} fetched={} inserted={} latest_ms={}",
                  row.symbol, list.size(), out->inserted, optional_value_text(out->latest_ms));
    }
    co_return Outcome{};
}

Task<void> run_fr_incremental(std::shared_ptr<FrHistoryDb> db, FrHistoryContext ctx, FrHistoryConfig config,
                              std::stop_token stop) {
    const FrCollectorTimings timings = fr_collector_timings();
    const bool started = co_await fr_start_delay(kT, "incremental", timings, stop);
    if (!started) co_return;

    const auto ex = co_await boost::asio::this_coro::executor;
    net::Interval cycle(ex, fr_interval_period(config.incremental_interval_sec, timings));
    net::Interval bulk(ex, timings.bulk_period);
    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution cycle_first(0.5);
    while (!stop.stop_requested()) {
        // One reading serves both tests, so the two deadlines are judged at the same instant.
        const auto now = std::chrono::steady_clock::now();
        const bool cycle_due = cycle.deadline() <= now;
        const bool bulk_due = bulk.deadline() <= now;
        if (!cycle_due && !bulk_due) {
            // Sleeps only until the nearer deadline, then goes round to test both again. A false
            // result ends the task.
            const bool waited = co_await fr_wait_until(std::min(cycle.deadline(), bulk.deadline()), stop);
            if (!waited) co_return;
            continue;
        }
        // Both due: either one first, with equal chance; the other stays due for the next turn.
        if (cycle_due && (!bulk_due || cycle_first(random))) {
            cycle.take();
            co_await incremental_cycle(db, ctx);
        } else {
            bulk.take();
            auto ticked = co_await guarded(binance_bulk_tick(db, ctx));
            if (!ticked) log::warn(kT, "[fr-history][incremental] binance_perp tick failed: {}", ticked.error());
        }
    }
}

}  // namespace tolvek::fr_history
