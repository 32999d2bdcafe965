/*
 * Answers the rate-history requests and writes each answer as JSON by hand, with the keys of every
 * object in byte order. A handler that reads the database checks its arguments first, answers 503
 * if the database pointer is null, and then reads; the first failing read ends the request with
 * 500 and its error text. The matrix answers pass two venues' totals, daily summaries and earliest
 * times to build_matrix_rows, while the detail answer turns raw rates into cumulative and
 * difference series. The handlers share no state here: the database and the current time come in
 * as arguments.
 */
#include "api/fr_history.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "fr_history/db.hpp"
#include "fr_history/stats.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace tolvek {

namespace {

constexpr std::uint64_t kDetailDefaultSpanMs = 30 * kFrDayMs;

net::HttpResponse disabled() {
    return json_error(503, "fr_history is disabled");
}

net::HttpResponse unsupported_pair() {
    return json_error(400, "this pair is not supported");
}

bool blank(std::string_view text) {
    return trim_unicode_space(text).empty();
}

// Writes null for a missing value, so the key written before it still gets one and the object
// keeps the same shape in every row.
void optional_double(json::Writer& w, const std::optional<double>& value) {
    if (value)
        w.double_value(*value);
    else
        w.null_value();
}

void optional_int(json::Writer& w, const std::optional<std::int64_t>& value) {
    if (value)
        w.int_value(*value);
    else
        w.null_value();
}

// The period of the matrices: days within 1 to 3650, start that many days before now (not below 0).
struct Period {
    std::uint32_t days;
    std::uint64_t start;
};

Period matrix_period(std::uint32_t days, std::uint64_t now) {
    // Clamping first bounds the span, and widening d makes the product 64 bits wide. With days = 7
    // and now at ten days, start is at three days; with days = 30 the span exceeds now and start
    // becomes 0 instead of wrapping round; days = 0 is treated as 1.
    const std::uint32_t d = std::clamp<std::uint32_t>(days, 1, kFrHistoryMaxDays);
    const std::uint64_t span = std::uint64_t{d} * kFrDayMs;
    return {d, now > span ? now - span : 0};
}

// The keys are in byte order, so a new one has to go in its sorted place. The two sample counts
// are plain numbers, while the sums, times and monotonicity may be null.
void write_matrix_rows(json::Writer& w, const std::vector<FrMatrixRowDto>& rows) {
    w.begin_array();
    for (const FrMatrixRowDto& r : rows) {
        w.begin_object();
        w.key("cum_a_pct");
        optional_double(w, r.cum_a_pct);
        w.key("cum_b_pct");
        optional_double(w, r.cum_b_pct);
        w.key("cum_diff_pct");
        optional_double(w, r.cum_diff_pct);
        w.key("earliest_ms_a");
        optional_int(w, r.earliest_ms_a);
        w.key("earliest_ms_b");
        optional_int(w, r.earliest_ms_b);
        w.key("monotonicity");
        optional_double(w, r.monotonicity);
        w.key("sample_count_a");
        w.uint_value(r.sample_count_a);
        w.key("sample_count_b");
        w.uint_value(r.sample_count_b);
        w.key("symbol");
        w.string_value(r.symbol);
        w.end_object();
    }
    w.end_array();
}

// The three per-venue reads the matrices build their rows from.
struct VenueSummaries {
    FrSummaryTotals totals;
    FrDailySummaries daily;
    FrEarliestBySymbol earliest;
};

// Reads the three parts for one venue and stops at the first error, so the caller gets either a
// complete set or a message. The totals and daily summaries are asked for from start to now;
// earliest_by_symbol takes no period and so does not depend on the days requested.
std::expected<VenueSummaries, std::string> venue_summaries(FrHistoryDb& db, std::string_view venue, std::uint64_t start,
                                                           std::uint64_t now) {
    VenueSummaries out;
    auto totals = db.summary_totals(venue, start, now);
    if (!totals) return std::unexpected(std::move(totals.error()));
    auto daily = db.daily_summaries(venue, start, now);
    if (!daily) return std::unexpected(std::move(daily.error()));
    auto earliest = db.earliest_by_symbol(venue);
    if (!earliest) return std::unexpected(std::move(earliest.error()));
    return VenueSummaries{std::move(*totals), std::move(*daily), std::move(*earliest)};
}

std::vector<FrMatrixRowDto> rows_of(const std::vector<std::string>& symbols, const VenueSummaries& a,
                                    const VenueSummaries& b) {
    return build_matrix_rows(symbols, a.totals, b.totals, a.daily, b.daily, a.earliest, b.earliest);
}

// time_key is the only difference between the two uses: the by-symbol answer calls the time
// "settlement_ms", the detail answer "ts".
void write_rate_points(json::Writer& w, const std::vector<FrRatePoint>& points, std::string_view time_key) {
    // "rate" sorts before both "settlement_ms" and "ts".
    w.begin_array();
    for (const FrRatePoint& p : points) {
        w.begin_object();
        w.key("rate");
        w.double_value(p.rate);
        w.key(time_key);
        w.int_value(p.settlement_ms);
        w.end_object();
    }
    w.end_array();
}

template <class Point, class Value>
void write_series(json::Writer& w, const std::vector<Point>& points, std::string_view value_key, Value value) {
    // Both value keys ("cum_pct", "diff_pct") sort before "ts".
    w.begin_array();
    for (const Point& p : points) {
        w.begin_object();
        w.key(value_key);
        w.double_value(value(p));
        w.key("ts");
        w.int_value(p.ts);
        w.end_object();
    }
    w.end_array();
}

void write_sync_counts(json::Writer& w, const FrSyncCounts& c) {
    w.begin_object();
    w.key("done");
    w.uint_value(c.done);
    w.key("earliest_ms_global");
    optional_int(w, c.earliest_ms);
    w.key("total");
    w.uint_value(c.total);
    w.end_object();
}

// The history venue a by-symbol request names: lower case, with the trading venues that share a
// history mapped onto it; none for a venue the history does not collect.
std::optional<std::string> by_symbol_venue(std::string_view exchange) {
    // The mapping comes after lower-casing, so "Binance_PM" becomes "binance_pm" and then
    // "binance_perp". The mapped name must be in kFrHistoryVenues as well, or the result is none.
    std::string venue = to_ascii_lower(exchange);
    if (venue == "binance_pm") venue = "binance_perp";
    if (venue == "kucoin_perp") venue = "kucoin";
    if (std::find(kFrHistoryVenues.begin(), kFrHistoryVenues.end(), venue) == kFrHistoryVenues.end())
        return std::nullopt;
    return venue;
}

// Repeats exchange and symbol as the request gave them, not the mapped venue. `supported` is
// false, with an empty list, for an unknown venue or symbol, which lets a client tell that case
// from a known symbol without rates in the range.
net::HttpResponse by_symbol_answer(const BySymbolQuery& query, bool supported, const std::vector<FrRatePoint>& rows) {
    json::Writer w;
    w.begin_object();
    w.key("db_supported");
    w.bool_value(supported);
    w.key("entries");
    write_rate_points(w, rows, "settlement_ms");
    w.key("exchange");
    w.string_value(query.exchange);
    w.key("symbol");
    w.string_value(query.symbol);
    w.end_object();
    return json_response(200, w.take());
}


}  // namespace

// Ignores ASCII case and accepts either order: if the list holds (bybit, okx), then ("OKX",
// "Bybit") matches through the second half of the test. Both names must come from the same entry,
// so two known venues that are not paired are refused.
bool is_supported_pair(std::string_view a, std::string_view b) {
    const std::string la = to_ascii_lower(a);
    const std::string lb = to_ascii_lower(b);
    return std::any_of(FR_HISTORY_PAIRS.begin(), FR_HISTORY_PAIRS.end(), [&](const FrHistoryPair& p) {
        return (p.exchange_a == la && p.exchange_b == lb) || (p.exchange_a == lb && p.exchange_b == la);
    });
}

net::HttpResponse fr_history_pairs() {
    json::Writer w;
    w.begin_object();
    w.key("pairs");
    w.begin_array();
    for (const FrHistoryPair& p : FR_HISTORY_PAIRS) {
        w.begin_object();
        w.key("exchange_a");
        w.string_value(p.exchange_a);
        w.key("exchange_b");
        w.string_value(p.exchange_b);
        w.key("label");
        w.string_value(p.label);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse fr_history_matrix_all(FrHistoryDb* db, const MatrixAllQuery& query, std::uint64_t now) {
    if (db == nullptr) return disabled();
    const Period period = matrix_period(query.days, now);
    // A venue can occur in several pairs; the set makes sure that its summaries are read once.
    std::set<std::string_view> venues;
    for (const FrHistoryPair& p : FR_HISTORY_PAIRS) venues.insert({p.exchange_a, p.exchange_b});
    std::map<std::string_view, VenueSummaries> cache;
    for (std::string_view venue : venues) {
        auto summaries = venue_summaries(*db, venue, period.start, now);
        if (!summaries) return json_error(500, summaries.error());
        cache.emplace(venue, std::move(*summaries));
    }
    json::Writer w;
    w.begin_object();
    w.key("now_ms");
    w.uint_value(now);
    w.key("pairs");
    w.begin_array();
    for (const FrHistoryPair& p : FR_HISTORY_PAIRS) {
        // The cache was filled from the same list, so both lookups succeed as long as the two
        // loops walk the same pairs. A return from inside this loop simply drops the half-written
        // text in w; nothing of it has been sent.
        auto a = cache.find(p.exchange_a);
        auto b = cache.find(p.exchange_b);
        if (a == cache.end())
            return json_error(500, fmt::format("missing summary cache for exchange: {}", p.exchange_a));
        if (b == cache.end())
            return json_error(500, fmt::format("missing summary cache for exchange: {}", p.exchange_b));
        auto symbols = db->common_symbols(p.exchange_a, p.exchange_b);
        if (!symbols) return json_error(500, symbols.error());
        w.begin_object();
        w.key("exchange_a");
        w.string_value(p.exchange_a);
        w.key("exchange_b");
        w.string_value(p.exchange_b);
        w.key("rows");
        write_matrix_rows(w, rows_of(*symbols, a->second, b->second));
        w.end_object();
    }
    w.end_array();
    w.key("period_days");
    w.uint_value(period.days);
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse fr_history_matrix(FrHistoryDb* db, const MatrixQuery& query, std::uint64_t now) {
    // The pair is checked before the database, so an unknown pair gives 400 even when the history
    // is disabled.
    if (!is_supported_pair(query.exchange_a, query.exchange_b)) return unsupported_pair();
    if (db == nullptr) return disabled();
    const Period period = matrix_period(query.days, now);
    auto symbols = db->common_symbols(query.exchange_a, query.exchange_b);
    if (!symbols) return json_error(500, symbols.error());
    // Filled part by part instead of through venue_summaries, which would finish venue A before
    // starting on B. The order decides which error is reported when several reads would fail.
    VenueSummaries a;
    VenueSummaries b;
    // In the order totals A, totals B, daily A, daily B, earliest A, earliest B.
    auto fail = [](std::string& error) { return json_error(500, error); };
    if (auto r = db->summary_totals(query.exchange_a, period.start, now); r)
        a.totals = std::move(*r);
    else
        return fail(r.error());
    if (auto r = db->summary_totals(query.exchange_b, period.start, now); r)
        b.totals = std::move(*r);
    else
        return fail(r.error());
    if (auto r = db->daily_summaries(query.exchange_a, period.start, now); r)
        a.daily = std::move(*r);
    else
        return fail(r.error());
    if (auto r = db->daily_summaries(query.exchange_b, period.start, now); r)
        b.daily = std::move(*r);
    else
        return fail(r.error());
    if (auto r = db->earliest_by_symbol(query.exchange_a); r)
        a.earliest = std::move(*r);
    else
        return fail(r.error());
    if (auto r = db->earliest_by_symbol(query.exchange_b); r)
        b.earliest = std::move(*r);
    else
        return fail(r.error());
    json::Writer w;
    w.begin_object();
    w.key("exchange_a");
    w.string_value(query.exchange_a);
    w.key("exchange_b");
    w.string_value(query.exchange_b);
    w.key("now_ms");
    w.uint_value(now);
    w.key("period_days");
    w.uint_value(period.days);
    w.key("rows");
    write_matrix_rows(w, rows_of(*symbols, a, b));
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse fr_history_detail(FrHistoryDb* db, const DetailQuery& query, std::uint64_t now) {
    if (!is_supported_pair(query.exchange_a, query.exchange_b)) return unsupported_pair();
    if (blank(query.symbol)) return json_error(400, "symbol is required");
    if (db == nullptr) return disabled();
    // Without end_ms the range ends now. Without start_ms it begins 30 days before the end, not
    // before now: an end at day 100 gives a start at day 70, and an end at day 20 gives 0, because
    // the subtraction would wrap round. A start_ms of 0 counts as given.
    const std::uint64_t end = query.end_ms.value_or(now);
    const std::uint64_t start = query.start_ms               ? *query.start_ms
                                : end > kDetailDefaultSpanMs ? end - kDetailDefaultSpanMs
                                                             : 0;
    auto rows_a = db->history_range(query.exchange_a, query.symbol, start, end);
    if (!rows_a) return json_error(500, rows_a.error());
    auto rows_b = db->history_range(query.exchange_b, query.symbol, start, end);
    if (!rows_b) return json_error(500, rows_b.error());
    // The difference is built from the two cumulative series, not from the raw rates, so both have
    // to exist first.
    const auto cum_a = cumulative_series(*rows_a);
    const auto cum_b = cumulative_series(*rows_b);
    const auto diff = difference_series(cum_a, cum_b);
    json::Writer w;
    w.begin_object();
    w.key("cum_a");
    write_series(w, cum_a, "cum_pct", [](const CumPointDto& p) { return p.cum_pct; });
    w.key("cum_b");
    write_series(w, cum_b, "cum_pct", [](const CumPointDto& p) { return p.cum_pct; });
    w.key("cum_diff");
    write_series(w, diff, "diff_pct", [](const DiffPointDto& p) { return p.diff_pct; });
    w.key("end_ms");
    w.uint_value(end);
    w.key("exchange_a");
    w.string_value(query.exchange_a);
    w.key("exchange_b");
    w.string_value(query.exchange_b);
    w.key("fr_a");
    write_rate_points(w, *rows_a, "ts");
    w.key("fr_b");
    write_rate_points(w, *rows_b, "ts");
    w.key("start_ms");
    w.uint_value(start);
    w.key("symbol");
    w.string_value(query.symbol);
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse fr_history_by_symbol(FrHistoryDb* db, const BySymbolQuery& query, std::uint64_t now) {
    if (blank(query.exchange)) return json_error(400, "exchange is required");
    if (blank(query.symbol)) return json_error(400, "symbol is required");
    if (db == nullptr) return disabled();
    // A venue that is not collected is no error: the answer is 200 with db_supported false. The
    // same goes for a symbol that has_symbol does not find for the venue.
    const auto venue = by_symbol_venue(query.exchange);
    if (!venue) return by_symbol_answer(query, false, {});
    auto known = db->has_symbol(*venue, query.symbol);
    if (!known) return json_error(500, known.error());
    if (!*known) return by_symbol_answer(query, false, {});
    std::vector<FrRatePoint> rows;
    // A range is read only when both bounds are present. With just one of them the request takes
    // the other branch, where start_ms and end_ms play no part.
    if (query.start_ms && query.end_ms) {
        // A reversed range skips the read and gives an empty list with db_supported true; equal
        // bounds are still read.
        if (*query.end_ms >= *query.start_ms) {
            auto range = db->history_range(*venue, query.symbol, *query.start_ms, *query.end_ms);
            if (!range) return json_error(500, range.error());
            rows = std::move(*range);
        }
    } else {
        // A before_ms of 0 is treated like a missing one and becomes now. The limit is raised from
        // 0 to 1 and cut to kFrBySymbolMaxLimit, so this branch never asks for an unbounded number
        // of rows.
        const std::uint64_t before = query.before_ms && *query.before_ms != 0 ? *query.before_ms : now;
        const std::uint32_t limit = std::clamp<std::uint32_t>(query.limit, 1, kFrBySymbolMaxLimit);
        auto newest = db->history_before(*venue, query.symbol, before, limit);
        if (!newest) return json_error(500, newest.error());
        rows = std::move(*newest);
    }
    return by_symbol_answer(query, true, rows);
}

net::HttpResponse fr_history_sync_status(FrHistoryDb* db, const SyncStatusQuery& query) {
    // Each side gets its own default, so a request naming only one venue is paired with the other
    // side's default and still has to pass the pair check.
    const std::string exchange_a = query.exchange_a.value_or(std::string(kSyncStatusDefaultExchangeA));
    const std::string exchange_b = query.exchange_b.value_or(std::string(kSyncStatusDefaultExchangeB));
    if (!is_supported_pair(exchange_a, exchange_b)) return unsupported_pair();
    if (db == nullptr) return disabled();
    auto symbols = db->common_symbols(exchange_a, exchange_b);
    if (!symbols) return json_error(500, symbols.error());
    std::unordered_map<std::string, bool> done_a;
    std::unordered_map<std::string, bool> done_b;
    for (auto [venue, done] : {std::pair{&exchange_a, &done_a}, std::pair{&exchange_b, &done_b}}) {
        auto states = db->sync_states(*venue);
        if (!states) return json_error(500, states.error());
        for (const FrSyncStateRow& s : *states) (*done)[s.symbol] = s.backfill_done;
    }
    // A symbol without a sync row counts as not finished, just like one whose backfill_done is
    // false.
    auto finished = [](const std::unordered_map<std::string, bool>& done, const std::string& s) {
        auto it = done.find(s);
        return it != done.end() && it->second;
    };
    const std::uint64_t total = symbols->size();
    // Counts the common symbols finished on both venues. With 3 symbols, all done on A and two of
    // them on B, both_done is 2 and in_progress_count below is 1.
    const auto both_done =
        static_cast<std::uint64_t>(std::count_if(symbols->begin(), symbols->end(), [&](const std::string& s) {
            return finished(done_a, s) && finished(done_b, s);
        }));
    // These counts are asked for per venue, while the figures above cover only the symbols the two
    // venues share, so the totals need not agree.
    auto counts_a = db->sync_counts(exchange_a);
    if (!counts_a) return json_error(500, counts_a.error());
    auto counts_b = db->sync_counts(exchange_b);
    if (!counts_b) return json_error(500, counts_b.error());
    // The two venue keys in byte order; one key naming both keeps B's counts, as a map would.
    std::map<std::string, FrSyncCounts> per_exchange;
    per_exchange[exchange_a] = *counts_a;
    per_exchange[exchange_b] = *counts_b;
    json::Writer w;
    w.begin_object();
    w.key("backfill_done_count");
    w.uint_value(both_done);
    w.key("in_progress_count");
    w.uint_value(total > both_done ? total - both_done : 0);
    w.key("per_exchange");
    w.begin_object();
    for (const auto& [venue, counts] : per_exchange) {
        w.key(venue);
        write_sync_counts(w, counts);
    }
    w.end_object();
    w.key("total_symbols");
    w.uint_value(total);
    w.end_object();
    return json_response(200, w.take());
}

}  // namespace tolvek
