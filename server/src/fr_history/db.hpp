// The funding-rate history database fr_history.db: settled rates per venue and canonical symbol,
// the collection state of every symbol, named flags, and one summary row per symbol and UTC day
// that keeps the range statistics off the raw settlements. One connection serves the process
// behind one lock, taken per operation (never across a venue request or a wait).
#pragma once

#include "config/fr_history.hpp"
#include "exchange/query_types.hpp"
#include "sqlite/sqlite.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kFrHistoryDbFileName = "fr_history.db";
inline constexpr std::uint64_t kFrDayMs = 86'400'000;
inline constexpr int kFrHistoryBusyTimeoutMs = 5000;

// Result of FrHistoryDb::insert_settlements: the stored bounds afterwards and the new rows.
struct FrInsertOutcome {
    std::optional<std::int64_t> earliest_ms;
    std::optional<std::int64_t> latest_ms;
    std::uint64_t inserted = 0;

    bool operator==(const FrInsertOutcome&) const = default;
};

struct FrSyncStateRow {
    std::string symbol;
    std::optional<std::int64_t> earliest_ms;
    std::optional<std::int64_t> latest_ms;
    bool backfill_done = false;        // the stored value equals 1
    std::int32_t backfill_cursor = 1;  // at least 1

    bool operator==(const FrSyncStateRow&) const = default;
};

// One stored settlement as the range reads give it.
struct FrRatePoint {
    std::int64_t settlement_ms = 0;
    double rate = 0.0;

    bool operator==(const FrRatePoint&) const = default;
};

// A symbol's summed summaries over a period.
struct FrSummaryTotal {
    double sum_rate = 0.0;
    std::uint64_t count = 0;

    bool operator==(const FrSummaryTotal&) const = default;
};

// One day of a symbol's summaries.
struct FrDailySummary {
    std::uint64_t day_ms = 0;
    double sum_rate = 0.0;
    std::uint64_t count = 0;

    bool operator==(const FrDailySummary&) const = default;
};

// A venue's collection counts: its symbols, those with the backward collection finished, and the
// oldest stored settlement of any of them.
struct FrSyncCounts {
    std::optional<std::int64_t> earliest_ms;
    std::uint64_t total = 0;
    std::uint64_t done = 0;

    bool operator==(const FrSyncCounts&) const = default;
};

using FrSummaryTotals = std::unordered_map<std::string, FrSummaryTotal>;
using FrDailySummaries = std::unordered_map<std::string, std::vector<FrDailySummary>>;
using FrEarliestBySymbol = std::unordered_map<std::string, std::optional<std::int64_t>>;

// The start of t's UTC day.
constexpr std::uint64_t fr_day_start(std::uint64_t t) noexcept {
    return t - t % kFrDayMs;
}

// A time as SQLite binds it: values above the largest signed 64-bit value are capped there, so that
// a range bound never wraps negative and inverts the range.
constexpr std::int64_t fr_sql_ms(std::uint64_t t) noexcept {
    constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
    return static_cast<std::int64_t>(t > max ? max : t);
}

class FrHistoryDb {
public:
    template <class T>
    using Result = std::expected<T, std::string>;

    explicit FrHistoryDb(sqlite::Database db) : db_(std::move(db)) {}
    FrHistoryDb(const FrHistoryDb&) = delete;
    FrHistoryDb& operator=(const FrHistoryDb&) = delete;

    Result<void> register_symbols(std::string_view exchange, const std::vector<std::string>& symbols);
    Result<void> record_attempt_error(std::string_view exchange, std::string_view symbol, std::uint64_t attempt_ms,
                                      std::string_view error);
    Result<void> clear_error(std::string_view exchange, std::string_view symbol);
    Result<void> touch_attempt(std::string_view exchange, std::string_view symbol, std::uint64_t attempt_ms);
    // latest_ms only moves forwards; the attempt time is set and the error cleared in one statement.
    Result<void> raise_latest_ms(std::string_view exchange, std::string_view symbol, std::uint64_t latest_ms,
                                 std::uint64_t attempt_ms);
    Result<void> set_backfill_done(std::string_view exchange, std::string_view symbol, std::uint64_t attempt_ms);

    // Stores the new settlements (known ones are ignored), recomputes the summary of every day that
    // gained a row, all in one transaction, then writes the symbol's true bounds into its sync row.
    Result<FrInsertOutcome> insert_settlements(std::string_view exchange, std::string_view symbol,
                                               const std::vector<FundingSettlement>& settlements);
    // (earliest, latest) settlement of the symbol; both absent without rows.
    Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> settlement_bounds(
        std::string_view exchange, std::string_view symbol);

    // Settlements with start <= time <= end, oldest first.
    Result<std::vector<FrRatePoint>> history_range(std::string_view exchange, std::string_view symbol,
                                                   std::uint64_t start_ms, std::uint64_t end_ms);
    // Up to `limit` settlements before `before_ms`, newest first.
    Result<std::vector<FrRatePoint>> history_before(std::string_view exchange, std::string_view symbol,
                                                    std::uint64_t before_ms, std::uint32_t limit);
    // Whether the symbol has a sync row on the venue.
    Result<bool> has_symbol(std::string_view exchange, std::string_view symbol);
    // Symbols registered under both venues with the same text, ascending.
    Result<std::vector<std::string>> common_symbols(std::string_view exchange_a, std::string_view exchange_b);
    // The summaries of the whole UTC days from start's day to end's day, both included; empty
    // without touching the file when end < start.
    Result<FrSummaryTotals> summary_totals(std::string_view exchange, std::uint64_t start_ms, std::uint64_t end_ms);
    Result<FrDailySummaries> daily_summaries(std::string_view exchange, std::uint64_t start_ms, std::uint64_t end_ms);
    Result<std::vector<FrSyncStateRow>> sync_states(std::string_view exchange);
    // Pending backfill targets of the venue, least recently attempted first (then by symbol), at most limit.
    Result<std::vector<FrSyncStateRow>> backfill_targets(std::string_view exchange, std::int64_t limit);
    // The page the backfill of a paged venue asks next.
    Result<void> set_backfill_cursor(std::string_view exchange, std::string_view symbol, std::int64_t cursor);
    Result<FrEarliestBySymbol> earliest_by_symbol(std::string_view exchange);
    // The value of a named flag; none without a row.
    Result<std::optional<std::string>> get_meta(std::string_view key);
    // Stores the flag's value with the wall-clock time of the write.
    Result<void> set_meta(std::string_view key, std::string_view value);
    Result<FrSyncCounts> sync_counts(std::string_view exchange);

private:
    Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> bounds_locked(std::string_view exchange,
                                                                                              std::string_view symbol);
    Result<void> insert_batch_locked(std::string_view exchange, std::string_view symbol,
                                     const std::vector<FundingSettlement>& settlements, std::uint64_t& inserted);
    template <class... Ts>
    Result<void> run_update(std::string_view sql, const Ts&... values);

    std::mutex mutex_;
    sqlite::Database db_;
};

// Whether a stored flag value means set: exactly "1", "true" or "TRUE".
constexpr bool fr_meta_flag_set(std::string_view value) noexcept {
    return value == "1" || value == "true" || value == "TRUE";
}

// fr_history.db in the data folder: data_dir(), or ./.tolvek when no home folder is set.
std::filesystem::path fr_history_db_path();

// Opens (creating when missing) the database at the path: its folder, the write-ahead journal, the
// schema, the one-time column migration and, unless already built, the initial day summaries.
std::expected<std::shared_ptr<FrHistoryDb>, std::string> open_fr_history_db(const std::filesystem::path& path);
std::expected<std::shared_ptr<FrHistoryDb>, std::string> open_fr_history_db();

// The start-up's step: null when the history is off by configuration or the file did not open
// (each logged), the handle otherwise.
std::shared_ptr<FrHistoryDb> open_fr_history_at_start(const FrHistoryConfig& config);

}  // namespace tolvek
