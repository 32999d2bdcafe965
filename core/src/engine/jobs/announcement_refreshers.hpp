// The background jobs that follow the venues' delisting announcements: KuCoin's feed (new
// announcements stored and registered under `kucoin`) with the one-shot refresh of the stored
// KuCoin delisting times at start-up, Bybit's spot delistings (`bybit_spot`, rebuilt from the
// stored records) and OKX's perpetual delistings (`okx_perp` and its table). Each reads without
// any lock, takes the engine lock only to change its registry source, and touches the trade
// database outside that lock. Every pass is callable on its own; a pass that sees the stop before
// a write leaves that write and the rest undone.
#pragma once

#include "engine/jobs/background_jobs.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvek {

inline constexpr std::chrono::milliseconds kKucoinDelistingPeriod{1'800'000};   // fixed rate
inline constexpr std::chrono::milliseconds kKucoinAnnouncementTimeout{15'000};  // feed and pages
inline constexpr std::chrono::milliseconds kBybitSpotDelistingSleep{1'800'000};
// The feed's and the pages' whole-request time-out: nothing restarts a job that hangs.
inline constexpr std::chrono::milliseconds kBybitAnnouncementTimeout{20'000};
inline constexpr std::chrono::milliseconds kOkxPerpDelistingSleep{1'800'000};
// The list's and the pages' whole-request time-out.
inline constexpr std::chrono::milliseconds kOkxAnnouncementTimeout{20'000};
// What a KuCoin delisting date gets when its page states no time of day: 07:00 UTC.
inline constexpr std::int64_t kKucoinDefaultTimeOfDayMs = 25'200'000;

// ---- KuCoin ----

// Stores and registers the announcements of one feed page whose id is above the known maximum:
// reversal notices ("Skipping non-delisting announcement: id={} {}") and titles without symbols
// ("No symbols extracted from title: id={} {}") are passed over; the others are inserted (a failed
// insert, "Failed to insert delisting announcement {}: {}", registers nothing), their page is read
// for the time of day (07:00 UTC when it gives none) and they are upserted under each symbol of
// `kucoin` ("KuCoin delisting registered: ..."). Then every `kucoin` entry more than a day past
// is removed. The page client has the given time-out.
boost::asio::awaitable<void> ingest_kucoin_delisting_announcements(
    std::vector<KucoinDelistingAnnouncement> announcements, std::int64_t known_max_id, std::shared_ptr<TradeDb> db,
    EngineStateHandle state, std::stop_token stop = {},
    std::chrono::milliseconds page_timeout = kKucoinAnnouncementTimeout);

// One cycle: the largest stored id (0 when none or unreadable), page 1 of 50 of the feed, then the
// ingest. A failed fetch logs "KuCoin delisting initial fetch failed: {}" in the first cycle and
// "KuCoin delisting fetch failed: {}" later, and changes nothing.
boost::asio::awaitable<void> refresh_kucoin_delistings(
    net::HttpClient client, std::shared_ptr<TradeDb> db, EngineStateHandle state, bool first_cycle,
    std::stop_token stop = {}, std::chrono::milliseconds page_timeout = kKucoinAnnouncementTimeout);

// One cycle at once, then a fixed-rate timer of 1800 s whose first tick is at once: two cycles at
// start. 15 s per request.
boost::asio::awaitable<void> run_kucoin_delisting_refresher(std::shared_ptr<TradeDb> db, EngineStateHandle state,
                                                            JobControl control = {});

// The stored announcements that the start-up load registered (no reversal title, some symbols, no
// delisting date more than a day past) get their page's time of day, all pages read at the same
// time, and are upserted again under `kucoin`: the date plus that time, or plus 07:00 UTC; none
// without a stored date. Logs "Refreshed KuCoin delisting times for {} announcements", or
// "Failed to load KuCoin announcements for time-refresh: {}" when the read fails. Nothing is
// written to the database.
boost::asio::awaitable<void> refresh_kucoin_delisting_times(
    EngineStateHandle state, std::shared_ptr<TradeDb> db, std::stop_token stop = {},
    std::chrono::milliseconds page_timeout = kKucoinAnnouncementTimeout);

// The one-shot job around that pass.
boost::asio::awaitable<void> run_kucoin_delisting_time_refresh(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                               JobControl control = {});

// ---- Bybit spot ----

// One pass: the feed (50 entries) through `feed_client`; each spot delisting announcement that is
// no reversal notice gets its symbols and time from its stored record when that holds both, else
// from its page (read through a client with `page_timeout`), and is written back; then the
// `bybit_spot` source is rebuilt from every stored record (the pass's own records without a
// database), leaving out reversal notices and delistings more than 24 h past. A page that fails
// ("Bybit Spot detail fetch failed for {}: {}") or answers outside 200-299 keeps what the stored
// record held. The error is the feed's; the source then stays as it was.
boost::asio::awaitable<std::expected<void, std::string>> refresh_bybit_spot_delistings(
    net::HttpClient feed_client, EngineStateHandle state, std::shared_ptr<TradeDb> db, std::stop_token stop = {},
    std::chrono::milliseconds page_timeout = kBybitAnnouncementTimeout);

// 1800 s after each pass; a failed pass logs "Bybit Spot delisting refresh failed: {}". The
// database may be absent.
boost::asio::awaitable<void> run_bybit_spot_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                                JobControl control = {});

// ---- OKX perpetuals ----

// One cycle of fetch_okx_perp_delistings, then the `okx_perp` source replaced whole and, with a
// database, its table. When some selected page could not be read, the previous entries that are
// not older than the cut-off stay beside the new ones (the new ones win per instrument), so a page
// failure does not drop announced delistings. A failed list read logs
// "Failed to fetch OKX Perp delistings: {}" and changes nothing.
boost::asio::awaitable<void> refresh_okx_perp_delistings(
    net::HttpClient client, EngineStateHandle state, std::shared_ptr<TradeDb> db, std::stop_token stop = {},
    std::chrono::milliseconds page_timeout = kOkxAnnouncementTimeout);

// 1800 s after each cycle; the database may be absent.
boost::asio::awaitable<void> run_okx_perp_delisting_refresher(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                                              JobControl control = {});

}  // namespace tolvek
