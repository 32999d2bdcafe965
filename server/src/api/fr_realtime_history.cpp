/*
 * Serves the stored real-time funding-rate samples of one symbol and fills in missing theoretical
 * rates on the way. It reads the samples from the trade database, collects those without a value,
 * derives the time range their windows need, gets a premium index series for it through a cache,
 * computes the rates, stores them and reads the rows again. Everything after the first read is an
 * extra: when a step has nothing to do or reports an error, the samples already read are the
 * answer. The venue families differ in how the series is fetched and share the rest of the path.
 */
#include "api/fr_realtime_history.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/arms/premium_index.hpp"
#include "engine/theoretical_fr.hpp"
#include "fr_history/pi_cache.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolvek_server";
// Added to the latest pending sample's time to get the end of the range: a last sample at
// 1700000000000 asks up to 1700000060000.
constexpr std::int64_t kRangeTailMs = 60'000;

// The name is used in log text. The switch has no default, so a compiler that warns about
// unhandled enumerators will point here when a family is added.
std::string_view family_name(TheoreticalFamily family) {
    switch (family) {
        case TheoreticalFamily::kucoin:
            return "kucoin";
        case TheoreticalFamily::bybit:
            return "bybit";
        case TheoreticalFamily::binance:
            return "binance";
        case TheoreticalFamily::bitget:
            return "bitget";
        case TheoreticalFamily::none:
            break;
    }
    return "";
}

// Either sign is enough for USDC: an exchange id containing "usdc" in any letter case, or a symbol
// ending in "PERP". So "BTCPERP" on "bitget" gives USDC-FUTURES, and "BTCUSDT" on "bitget" gives
// USDT-FUTURES.
std::string bitget_category(std::string_view exchange, std::string_view symbol) {
    const bool usdc = to_ascii_lower(exchange).find("usdc") != std::string::npos ||
                      std::string_view(to_ascii_upper(symbol)).ends_with("PERP");
    return usdc ? "USDC-FUTURES" : "USDT-FUTURES";
}

// A failed read looks the same as no rows; the caller then stops at its check for empty samples.
std::vector<FrRealtimeEntry> read_samples(const TradeDb& db, const FrRealtimeHistoryQuery& q, std::int64_t since) {
    auto rows = db.fr_realtime_history(q.exchange, q.symbol, since);
    return rows ? std::move(*rows) : std::vector<FrRealtimeEntry>{};
}

// KuCoin's series reports its own failures and never fails.
asio::awaitable<std::expected<PremiumIndexSeries, std::string>> kucoin_series(net::HttpClient client,
                                                                              std::string premium_symbol,
                                                                              std::int64_t start, std::int64_t end) {
    // Wraps the plain series in an expected, so this fetch has the result type that
    // PremiumIndexFetch takes from the other families too.
    co_return co_await fetch_kucoin_premium_series(std::move(client), std::move(premium_symbol), start, end);
}

}  // namespace

asio::awaitable<std::vector<FrRealtimeEntry>> fr_realtime_with_theoretical(AppStateHandle state,
                                                                           FrRealtimeHistoryQuery query) {
    // Trimming serves this test only; the lookups below use both strings as they were sent.
    if (trim_unicode_space(query.exchange).empty() || trim_unicode_space(query.symbol).empty())
        co_return std::vector<FrRealtimeEntry>{};
    // since_ms wins over since, and the default span before now applies when neither is given. An
    // explicit 0 counts as given and is not replaced by the default.
    const std::int64_t since = query.since_ms ? *query.since_ms
                               : query.since
                                   ? *query.since
                                   : saturating_sub(static_cast<std::int64_t>(now_ms()), kFrRealtimeDefaultSpanMs);
    // Holds its own reference, so the database object outlives the awaits below whatever happens
    // to the engine's pointer meanwhile.
    const std::shared_ptr<TradeDb> db = state->engine.trade_db;
    if (!db) co_return std::vector<FrRealtimeEntry>{};
    std::vector<FrRealtimeEntry> samples = read_samples(*db, query, since);

    const TheoreticalFamily family = theoretical_family(query.exchange);
    if (family == TheoreticalFamily::none || samples.empty()) co_return samples;

    std::vector<PendingFrSample> pending;
    for (const FrRealtimeEntry& e : samples) {
        // Samples that already have a value are left alone, and without a settlement time no
        // window can be placed.
        if (e.theoretical_fr || e.next_settlement_ms <= 0) continue;
        // An interval of 0 or less is taken as 8 hours.
        pending.push_back({e.timestamp_ms, e.next_settlement_ms, e.interval_hours > 0 ? e.interval_hours : 8});
    }
    if (pending.empty()) co_return samples;

    // The range starts where the earliest window starts. A sample taken while the venue still
    // showed the settlement that had just passed has a window that opens one interval before that
    // settlement, earlier than its own time less one interval; a range starting there would never
    // cover it, and it would be fetched for again at every request without ever getting a value.
    std::optional<std::int64_t> first_window;
    // front() relies on the empty check above. The loop takes the maximum time and the minimum
    // window start over all samples, so it does not depend on row order: windows opening at 1000
    // and 400 give a start of 400. A sample without a window still counts towards last_t0.
    std::int64_t last_t0 = pending.front().t0_ms;
    for (const PendingFrSample& p : pending) {
        last_t0 = std::max(last_t0, p.t0_ms);
        if (auto window = theoretical_window(family, query.symbol, p))
            first_window = std::min(first_window.value_or(window->from_ms), window->from_ms);
    }
    // No sample can get a value (their times or intervals cannot make a window): nothing to fetch.
    if (!first_window) co_return samples;
    const std::int64_t start = *first_window;
    const std::int64_t end = saturating_add(last_t0, kRangeTailMs);

    const net::HttpClient& client = state->http_client;
    const std::string& symbol = query.symbol;
    std::string category;
    // Filled in by the switch but not run there; it is handed to the cache below. The lambdas
    // capture by value, so they hold no reference into this coroutine's frame.
    PremiumIndexFetch fetch;
    switch (family) {
        case TheoreticalFamily::bybit:
            fetch = [client, symbol, start, end] {
                return fetch_bybit_premium_index_range(client, symbol, start, end);
            };
            break;
        case TheoreticalFamily::binance:
            fetch = [client, symbol, start, end] {
                return fetch_binance_premium_index_range(client, symbol, start, end);
            };
            break;
        case TheoreticalFamily::bitget:
            // Declared outside the switch because the warning after the cache call names it too.
            category = bitget_category(query.exchange, symbol);
            fetch = [client, symbol, category, start, end] {
                return fetch_bitget_premium_index_range(client, symbol, category, start, end);
            };
            break;
        case TheoreticalFamily::kucoin: {
            // KuCoin's series is asked for by the contract's premium symbol, not the traded one,
            // so the contract has to be read first. This await comes before the cache lookup and
            // runs even when the series is already cached.
            auto snapshot = co_await fetch_kucoin_contract_snapshot(std::nullopt, client, symbol);
            if (!snapshot) {
                log::warn(kTarget, "failed to fetch kucoin contract snapshot for {}: {}", symbol, snapshot.error());
                co_return samples;
            }
            fetch = [client, premium = snapshot->premium_symbol, start, end] {
                return kucoin_series(client, premium, start, end);
            };
            break;
        }
        // Already returned above; listed so that the switch covers the same values as family_name.
        case TheoreticalFamily::none:
            co_return samples;
    }

    auto range = co_await get_cached_premium_index_range(query.exchange, symbol, start, end, std::move(fetch));
    if (!range) {
        if (family == TheoreticalFamily::bitget)
            log::warn(kTarget, "failed to get cached bitget premium index range for {} ({}): {}", symbol, category,
                      range.error());
        else
            log::warn(kTarget, "failed to get cached {} premium index range for {}: {}", family_name(family), symbol,
                      range.error());
        co_return samples;
    }

    // A series served from the cache may have been fetched for an earlier range; samples whose
    // window it does not cover wait for a later fetch.
    const auto values = theoretical_rates(family, symbol, pending, range->series, range->start_ms, range->end_ms);
    // Nothing could be computed, so the write and the second read are skipped.
    if (values.empty()) co_return samples;

    // When the write fails, the computed values are dropped and the rows still lack them, so a
    // later request that reads these rows picks them up as pending again.
    if (auto stored = db->backfill_theoretical_fr(query.exchange, symbol, values); !stored) {
        log::warn(kTarget, "failed to backfill {} theoretical_fr ({} {}): {}", family_name(family), query.exchange,
                  symbol, stored.error());
        co_return samples;
    }
    // Reads with the same since, so the answer spans the same start and now carries the stored
    // values. It may also hold samples recorded during the awaits. If this read fails, the first
    // one is the answer.
    auto again = db->fr_realtime_history(query.exchange, symbol, since);
    co_return again ? std::move(*again) : std::move(samples);
}

std::string fr_realtime_entries_json(const std::vector<FrRealtimeEntry>& entries) {
    json::Writer w;
    w.begin_array();
    for (const FrRealtimeEntry& e : entries) {
        w.begin_object();
        w.key("timestamp_ms");
        w.int_value(e.timestamp_ms);
        w.key("rate");
        w.double_value(e.rate);
        w.key("next_settlement_ms");
        w.int_value(e.next_settlement_ms);
        w.key("interval_hours");
        w.int_value(e.interval_hours);
        w.key("theoretical_fr");
        // The key is written either way, with null for a missing value, so the entries share one
        // shape.
        if (e.theoretical_fr)
            w.double_value(*e.theoretical_fr);
        else
            w.null_value();
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// Failures reported on the way have already become a shorter or unfilled list, so the status here
// is 200 even for an empty array.
asio::awaitable<net::HttpResponse> get_fr_realtime_history(AppStateHandle state, FrRealtimeHistoryQuery query) {
    auto entries = co_await fr_realtime_with_theoretical(std::move(state), std::move(query));
    co_return json_response(200, fr_realtime_entries_json(entries));
}

asio::awaitable<net::HttpResponse> fr_realtime_history_route(AppStateHandle state, net::ServerRequest request) {
    // The lambda is not mutable, so each call passes on a copy of the captured state handle while
    // the query is moved.
    return answer_with_query<FrRealtimeHistoryQuery>(
        std::move(request),
        [state = std::move(state)](FrRealtimeHistoryQuery q) { return get_fr_realtime_history(state, std::move(q)); });
}

}  // namespace tolvek
