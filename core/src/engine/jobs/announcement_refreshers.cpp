/*
 * Keeps the engine's pending_delistings registry in step with three announcement feeds, one source
 * key per feed. Each pass fetches over HTTP first, tests the stop token, then takes the engine
 * lock for a short registry change, so the lock is not held across a co_await. KuCoin entries are
 * upserted one announcement at a time and pruned afterwards, while the Bybit and OKX sources are
 * replaced as a whole. The run_* functions only pack their arguments into JobInputs and hand them
 * to run_job_row under their BackgroundJob value.
 */
#include "engine/jobs/announcement_refreshers.hpp"

#include "engine/jobs/job_table.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bybit_announcements/spot_delistings.hpp"
#include "delisting/registry.hpp"
#include "kucoin_announcements/announcements.hpp"
#include "net/async.hpp"
#include "net/url.hpp"
#include "okx_announcements/perp_delistings.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";
constexpr std::uint32_t kKucoinPageSize = 50;
constexpr std::uint32_t kBybitFeedLimit = 50;

// Announcement pages are read through a client of their own, so their time-out is independent of
// the feed client that the caller passes in.
net::HttpClient client_with_timeout(std::chrono::milliseconds timeout) {
    net::HttpClientOptions options;
    options.timeout = timeout;
    return net::HttpClient(std::move(options));
}

// Creates an empty source when the key is absent. The caller must hold the engine lock for as long
// as it uses the returned reference, since the map lives inside EngineState.
DelistingSymbolMap& source_map(EngineState& state, std::string_view key) {
    return state.pending_delistings[std::string(key)];
}

// The forms the log lines print: ["A", "B"], Some(1) / None, Some((10, 0)) / None.
std::string symbols_text(const std::vector<std::string>& symbols) {
    std::string out = "[";
    for (std::size_t i = 0; i < symbols.size(); ++i) out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", symbols[i]);
    return out + "]";
}
std::string time_of_day_text(const std::optional<TimeOfDay>& time) {
    return time ? fmt::format("Some(({}, {}))", time->hour, time->minute) : std::string("None");
}

// The title's date at the page's time of day, or at 07:00 UTC when the page gave none; none
// without a date.
std::optional<std::int64_t> kucoin_delisting_time(const std::optional<std::int64_t>& date,
                                                  const std::optional<TimeOfDay>& time) {
    if (!date) return std::nullopt;
    if (!time) return *date + kKucoinDefaultTimeOfDayMs;
    // Milliseconds added to the date: 10:30 gives 10 * 3'600'000 + 30 * 60'000 = 37'800'000.
    return *date + static_cast<std::int64_t>(time->hour) * 3'600'000 + static_cast<std::int64_t>(time->minute) * 60'000;
}

// The delisting time is a separate argument because the announcement's own delisting_at_ms holds
// only the title's date; callers pass the value already combined with the page's time of day.
PendingDelisting kucoin_entry(const KucoinDelistingAnnouncement& a, std::optional<std::int64_t> delisting_at_ms) {
    return PendingDelisting{a.id, a.title, a.url, a.release_time_ms, delisting_at_ms};
}

// The time of day of every page, fetched at the same time as tasks of the current executor (the
// engine runtime's workers); results in the order of the addresses. A task that fails counts as a
// page without a time.
asio::awaitable<std::vector<std::optional<TimeOfDay>>> fetch_times_together(net::HttpClient client,
                                                                            std::vector<std::string> urls) {
    auto ex = co_await asio::this_coro::executor;
    struct Gather {
        // The counter starts at the full number of pages before any task is spawned, so a task
        // that finishes early can't bring it to zero while others are still to be started. With no
        // pages it starts at zero and the wait loop is skipped.
        explicit Gather(const asio::any_io_executor& e, std::size_t n) : wake(e), results(n), left(n) {}
        net::AsyncNotify wake;
        std::vector<std::optional<TimeOfDay>> results;
        std::atomic<std::size_t> left;
    };
    auto gather = std::make_shared<Gather>(ex, urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // Each handler holds a share of gather, which keeps the results alive until the last task
        // has reported, and writes only its own slot i, so the slots need no lock. On an exception
        // the slot keeps its initial nullopt.
        auto done = [gather, i](std::exception_ptr error, std::optional<TimeOfDay> time) {
            if (!error) gather->results[i] = time;
            // fetch_sub returns the value before the decrement: with three pages the handlers see
            // 3, 2 and 1, and the one that sees 1 wakes the waiter. The result must be stored
            // before this line, because the waiter reads the slots as soon as the counter is zero.
            if (gather->left.fetch_sub(1) == 1) gather->wake.notify();
        };
        asio::co_spawn(ex, fetch_announcement_time_of_day(client, std::move(urls[i])), std::move(done));
    }
    while (gather->left.load() != 0) co_await gather->wake.wait();
    // The explicit move is needed: results is a member of a shared object, not a local variable,
    // and would otherwise be copied.
    co_return std::move(gather->results);
}

}  // namespace

// ---- KuCoin ----

asio::awaitable<void> ingest_kucoin_delisting_announcements(std::vector<KucoinDelistingAnnouncement> announcements,
                                                            std::int64_t known_max_id, std::shared_ptr<TradeDb> db,
                                                            EngineStateHandle state, std::stop_token stop,
                                                            std::chrono::milliseconds page_timeout) {
    const auto now = static_cast<std::int64_t>(now_ms());
    const net::HttpClient page_client = client_with_timeout(page_timeout);
    for (const KucoinDelistingAnnouncement& a : announcements) {
        // Ids up to the stored maximum were handled by an earlier cycle. Without a database the
        // caller passes 0, so the whole feed page is worked through again each cycle.
        if (a.id <= known_max_id) continue;
        if (is_delisting_reversal_title(a.title)) {
            log::info(kLog, "Skipping non-delisting announcement: id={} {}", a.id, a.title);
            continue;
        }
        if (a.symbols.empty()) {
            log::warn(kLog, "No symbols extracted from title: id={} {}", a.id, a.title);
            continue;
        }
        if (stop.stop_requested()) co_return;
        // The row is stored before the page is read and so carries only the title's date, not the
        // time of day. That is why refresh_kucoin_delisting_times has to read the pages of stored
        // announcements again.
        if (db) {
            if (auto inserted = db->insert_kucoin_delisting_announcement(a); !inserted) {
                log::warn(kLog, "Failed to insert delisting announcement {}: {}", a.id, inserted.error());
                continue;
            }
        }
        const std::optional<TimeOfDay> time = co_await fetch_announcement_time_of_day(page_client, a.url);
        const std::optional<std::int64_t> delisting_at = kucoin_delisting_time(a.delisting_at_ms, time);
        const PendingDelisting entry = kucoin_entry(a, delisting_at);
        // Tested again because the page read may have taken up to the whole time-out. A stop here
        // leaves the announcement stored but not registered.
        if (stop.stop_requested()) co_return;
        {
            // The inner block releases the lock before the log line and before the next
            // announcement's page is awaited.
            auto guard = state->lock();
            DelistingSymbolMap& map = source_map(*guard, kKucoinDelistingSource);
            for (const std::string& symbol : a.symbols) upsert_pending_delisting(map, symbol, entry);
        }
        log::info(kLog, "KuCoin delisting registered: id={} symbols={} delisting_at_ms={} time_extracted={}", a.id,
                  symbols_text(a.symbols), optional_value_text(delisting_at), time_of_day_text(time));
    }
    if (stop.stop_requested()) co_return;
    const std::int64_t cutoff = delisting_load_cutoff(now);
    auto guard = state->lock();
    // Uses find instead of source_map so that pruning doesn't create an empty source when nothing
    // was ever registered.
    auto source = guard->pending_delistings.find(std::string(kKucoinDelistingSource));
    if (source == guard->pending_delistings.end()) co_return;
    // Entries without a delisting time are kept, since there is nothing to compare with the
    // cut-off.
    std::erase_if(source->second, [cutoff](const auto& item) {
        return item.second.delisting_at_ms && *item.second.delisting_at_ms < cutoff;
    });
}

asio::awaitable<void> refresh_kucoin_delistings(net::HttpClient client, std::shared_ptr<TradeDb> db,
                                                EngineStateHandle state, bool first_cycle, std::stop_token stop,
                                                std::chrono::milliseconds page_timeout) {
    std::int64_t known_max = 0;
    if (db) {
        // Two levels are unwrapped: the outer one is empty when the read failed, the inner one
        // when there is no stored id. Either way known_max stays 0 and every positive id counts as
        // new.
        if (auto stored = db->max_kucoin_announcement_id(); stored && *stored) known_max = **stored;
    }
    auto page = co_await fetch_kucoin_delisting_announcements(std::move(client), 1, kKucoinPageSize);
    if (!page) {
        if (first_cycle)
            log::warn(kLog, "KuCoin delisting initial fetch failed: {}", page.error());
        else
            log::warn(kLog, "KuCoin delisting fetch failed: {}", page.error());
        co_return;
    }
    // Everything below may write to the database or the registry, so a stop that arrived during
    // the fetch ends the cycle here.
    if (stop.stop_requested()) co_return;
    co_await ingest_kucoin_delisting_announcements(std::move(*page), known_max, std::move(db), std::move(state),
                                                   std::move(stop), page_timeout);
}

asio::awaitable<void> run_kucoin_delisting_refresher(std::shared_ptr<TradeDb> db, EngineStateHandle state,
                                                     JobControl control) {
    // Not a coroutine itself: it returns the awaitable of run_job_row directly, with the state and
    // database moved into the inputs.
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    return run_job_row(BackgroundJob::kucoin_delisting_announcements, std::move(inputs), std::move(control));
}

asio::awaitable<void> refresh_kucoin_delisting_times(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                     std::stop_token stop, std::chrono::milliseconds page_timeout) {
    if (!db) co_return;
    auto stored = db->kucoin_delisting_announcements();
    if (!stored) {
        log::warn(kLog, "Failed to load KuCoin announcements for time-refresh: {}", stored.error());
        co_return;
    }
    const std::int64_t cutoff = delisting_load_cutoff(static_cast<std::int64_t>(now_ms()));
    std::vector<KucoinDelistingAnnouncement> work;
    for (KucoinDelistingAnnouncement& a : *stored) {
        if (is_delisting_reversal_title(a.title) || a.symbols.empty()) continue;
        // Compares the stored date without its time of day, since that is only known after the
        // page is read. Announcements without a date pass this test and are registered again
        // without a time.
        if (a.delisting_at_ms && *a.delisting_at_ms < cutoff) continue;
        work.push_back(std::move(a));
    }
    std::vector<std::optional<TimeOfDay>> times;
    if (!work.empty()) {
        std::vector<std::string> urls;
        urls.reserve(work.size());
        // The addresses are copied, not moved, because kucoin_entry still needs a.url below. urls,
        // times and work share one index, so their order must not change between here and the
        // upserts.
        for (const auto& a : work) urls.push_back(a.url);
        const net::HttpClient page_client = client_with_timeout(page_timeout);
        times = co_await fetch_times_together(page_client, std::move(urls));
    }
    if (stop.stop_requested()) co_return;
    std::size_t count = 0;
    {
        // One lock covers the whole batch; all page reads are finished by now, so only map updates
        // happen under it.
        auto guard = state->lock();
        DelistingSymbolMap& map = source_map(*guard, kKucoinDelistingSource);
        for (std::size_t i = 0; i < work.size(); ++i) {
            const PendingDelisting entry =
                kucoin_entry(work[i], kucoin_delisting_time(work[i].delisting_at_ms, times[i]));
            for (const std::string& symbol : work[i].symbols) upsert_pending_delisting(map, symbol, entry);
            ++count;
        }
    }
    log::info(kLog, "Refreshed KuCoin delisting times for {} announcements", count);
}

asio::awaitable<void> run_kucoin_delisting_time_refresh(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                        JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    return run_job_row(BackgroundJob::kucoin_delisting_time_refresh, std::move(inputs), std::move(control));
}

// ---- Bybit spot ----

asio::awaitable<std::expected<void, std::string>> refresh_bybit_spot_delistings(
    net::HttpClient feed_client, EngineStateHandle state, std::shared_ptr<TradeDb> db, std::stop_token stop,
    std::chrono::milliseconds page_timeout) {
    auto feed = co_await fetch_bybit_spot_delisting_announcements(std::move(feed_client), kBybitFeedLimit);
    if (!feed) co_return std::unexpected(std::move(feed.error()));
    const auto now = static_cast<std::int64_t>(now_ms());
    const net::HttpClient page_client = client_with_timeout(page_timeout);

    std::map<std::string, BybitSpotDelistingRecord, std::less<>> stored;
    if (db) {
        // Keyed by address, with the first record winning if an address occurs twice. A failed
        // read leaves the map empty, which only means that each page is fetched again.
        if (auto records = db->bybit_spot_delisting_announcements(); records)
            for (auto& record : *records) stored.try_emplace(record.url, std::move(record));
    }

    std::vector<BybitSpotDelistingRecord> pass_records;
    for (BybitAnnouncement& a : *feed) {
        if (is_delisting_reversal_title(a.title)) continue;
        BybitSpotDelistingRecord record;
        record.title = a.title;
        record.url = a.url;
        record.publish_time_ms = a.publish_time_ms;
        const auto known = stored.find(a.url);
        // Only a record with both symbols and a time saves the page request. One that lacks either
        // is read again on each pass, so details added to the page later are still picked up.
        const bool complete = known != stored.end() && !known->second.symbols.empty() && known->second.delisting_at_ms;
        if (complete) {
            record.symbols = known->second.symbols;
            record.delisting_at_ms = known->second.delisting_at_ms;
        } else if (!a.url.empty()) {
            auto detail = co_await fetch_bybit_announcement_detail(page_client, a.url, a.title);
            if (!detail)
                log::warn(kLog, "Bybit Spot detail fetch failed for {}: {}", net::redact_url(a.url), detail.error());
            // A page that was read replaces the earlier values even if it yielded no symbols. A
            // failed request and an answer without page_read both fall through to the stored
            // values.
            if (detail && detail->page_read) {
                record.symbols = std::move(detail->symbols);
                record.delisting_at_ms = detail->delisting_at_ms;
            } else if (known != stored.end()) {
                // A page that could not be read keeps what was learned before.
                record.symbols = known->second.symbols;
                record.delisting_at_ms = known->second.delisting_at_ms;
            }
        }
        if (stop.stop_requested()) co_return std::expected<void, std::string>{};
        if (db) {
            if (auto written = db->insert_bybit_spot_delisting_announcement(record); !written)
                log::warn(kLog, "Failed to persist Bybit Spot announcement: {}", written.error());
        }
        // Kept even when the database write failed, so that the fallback below has the complete
        // pass.
        pass_records.push_back(std::move(record));
    }

    std::vector<BybitSpotDelistingRecord> chosen;
    bool read_back = false;
    if (db) {
        // Reading back after the writes brings in announcements that have already dropped out of
        // the feed's 50 entries. If there is no database or this read fails, the source is built
        // from this pass alone.
        if (auto records = db->bybit_spot_delisting_announcements(); records) {
            chosen = std::move(*records);
            read_back = true;
        }
    }
    if (!read_back) chosen = std::move(pass_records);
    // Built before the lock is taken, so the engine is held up only for the move assignment that
    // swaps in the new source.
    DelistingSymbolMap map = bybit_spot_delisting_map(chosen, delisting_load_cutoff(now));
    if (stop.stop_requested()) co_return std::expected<void, std::string>{};
    auto guard = state->lock();
    source_map(*guard, kBybitSpotDelistingSource) = std::move(map);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_bybit_spot_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                         JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    return run_job_row(BackgroundJob::bybit_spot_delisting_announcements, std::move(inputs), std::move(control));
}

// ---- OKX perpetuals ----

asio::awaitable<void> refresh_okx_perp_delistings(net::HttpClient client, EngineStateHandle state,
                                                  std::shared_ptr<TradeDb> db, std::stop_token stop,
                                                  std::chrono::milliseconds page_timeout) {
    auto cycle = co_await fetch_okx_perp_delistings(std::move(client), page_timeout);
    if (!cycle) {
        log::warn(kLog, "Failed to fetch OKX Perp delistings: {}", cycle.error());
        co_return;
    }
    if (stop.stop_requested()) co_return;
    std::vector<DelistingPair> pairs;
    pairs.reserve(cycle->delistings.size());
    for (OkxPerpDelisting& d : cycle->delistings) pairs.push_back(DelistingPair{std::move(d.symbol), d.delist_time_ms});
    {
        auto guard = state->lock();
        DelistingSymbolMap& map = source_map(*guard, kOkxPerpDelistingSource);
        if (!cycle->every_page_read) {
            // A page that could not be read must not drop what an earlier cycle read from it.
            std::set<std::string, std::less<>> fresh;
            // Symbols read in this cycle take precedence; an older entry is carried over only when
            // its symbol is not among them.
            for (const DelistingPair& p : pairs) fresh.insert(p.symbol);
            for (const auto& [symbol, entry] : map) {
                if (fresh.contains(symbol)) continue;
                // An entry without a delisting time is judged by its release time, and that time
                // then becomes its delisting time in the new pair. With a cut-off of 1000, an
                // entry at 1000 stays and one at 999 is dropped.
                const std::int64_t time = entry.delisting_at_ms.value_or(entry.release_time_ms);
                if (time >= cycle->cutoff_ms) pairs.push_back(DelistingPair{symbol, time});
            }
        }
        // Assigned only after the loop above has copied what it needs from the old map. When every
        // page was read, nothing is carried over, so delistings no longer in the list disappear
        // here.
        map = scheduled_delisting_map(kOkxPerpDelistingTitle, pairs);
    }
    // Runs after the lock is released and writes the same pairs, including those carried over, so
    // the table matches the registry source. A failed write is only logged; the registry keeps the
    // new entries.
    if (db) {
        if (auto stored = db->replace_okx_perp_delistings(pairs); !stored)
            log::warn(kLog, "Failed to persist OKX Perp delistings: {}", stored.error());
    }
}

asio::awaitable<void> run_okx_perp_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                       JobControl control) {
    JobInputs inputs;
    inputs.state = std::move(state);
    inputs.db = std::move(db);
    return run_job_row(BackgroundJob::okx_perp_delisting_announcements, std::move(inputs), std::move(control));
}

}  // namespace tolvek
