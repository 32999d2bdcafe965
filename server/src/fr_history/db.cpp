/*
 * Stores settled funding rates, each symbol's sync progress and per-day rate sums in one SQLite
 * database. Opening it creates or extends the schema and fills the day sums before the handle is
 * shared, so those steps run without a lock. Afterwards all access goes through one connection
 * guarded by mutex_; the free helpers and the methods ending in _locked expect their caller to
 * hold it. New settlements flow into the history table, then into the sums of the days they touch,
 * and finally into the symbol's sync row. Failures travel back as text in the result.
 */
#include "fr_history/db.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "credentials/data_dir.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tolvek {

namespace {

namespace fs = std::filesystem;
using sqlite::Statement;

// Log target of the schema and summary work; the start-up outcome is logged under the second one.
constexpr std::string_view kTarget = "tolvek_server::fr_history::db";
constexpr std::string_view kStartTarget = "tolvek_server";

// Run on every open, so each statement must tolerate what already exists. The primary key on
// exchange, symbol and settlement time is what lets later inserts ignore a settlement that is
// stored already.
constexpr std::string_view kSchemaBatch1 =
    "CREATE TABLE IF NOT EXISTS funding_rate_history (exchange TEXT NOT NULL, symbol TEXT NOT NULL, "
    "settlement_ms INTEGER NOT NULL, rate REAL NOT NULL, PRIMARY KEY (exchange, symbol, settlement_ms)); "
    "CREATE INDEX IF NOT EXISTS idx_fr_time ON funding_rate_history(exchange, symbol, settlement_ms); "
    "CREATE INDEX IF NOT EXISTS idx_fr_period ON funding_rate_history(exchange, settlement_ms); "
    "CREATE TABLE IF NOT EXISTS fr_sync_state (exchange TEXT NOT NULL, symbol TEXT NOT NULL, earliest_ms INTEGER, "
    "latest_ms INTEGER, backfill_done INTEGER DEFAULT 0, last_attempt_ms INTEGER, last_error TEXT, "
    "backfill_cursor INTEGER DEFAULT 1, PRIMARY KEY (exchange, symbol)); "
    "CREATE INDEX IF NOT EXISTS idx_fr_sync_scan ON fr_sync_state(exchange, backfill_done, last_attempt_ms);";
// The summary has one row per exchange, symbol and day, keyed by the day's first millisecond. That
// key is what the upsert in insert_batch_locked conflicts on.
constexpr std::string_view kSchemaBatch2 =
    "CREATE TABLE IF NOT EXISTS fr_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_ms INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS fr_period_summary (exchange TEXT NOT NULL, symbol TEXT NOT NULL, day_ms INTEGER NOT "
    "NULL, sum_rate REAL NOT NULL, count INTEGER NOT NULL, PRIMARY KEY (exchange, symbol, day_ms)); "
    "CREATE INDEX IF NOT EXISTS idx_fr_summary_query ON fr_period_summary(exchange, day_ms);";
// The fr_meta key that records that the first full aggregation has run to its end.
constexpr std::string_view kSummaryBuiltKey = "period_summary_built";

template <class T>
using Result = FrHistoryDb::Result<T>;

// Values bind in argument order to ?1, ?2 and so on, so the order at a call site must follow the
// numbering in its SQL. A bind failure returns the error instead of a half-bound statement.
template <class... Ts>
Result<Statement> prepared(sqlite::Database& db, std::string_view sql, const Ts&... values) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if constexpr (sizeof...(Ts) > 0)
        if (auto bound = stmt->bind_all(values...); !bound) return std::unexpected(std::move(bound.error()));
    return std::move(*stmt);
}

// A count column, never below 0.
std::uint64_t count_of(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The type is chosen at compile time and anything not named here is read as a 64-bit integer. A
// column that can be NULL should be asked for as an optional, as the sync bounds are.
template <class T>
Result<T> column(const Statement& stmt, int index) {
    if constexpr (std::is_same_v<T, std::string>)
        return stmt.column_text(index);
    else if constexpr (std::is_same_v<T, double>)
        return stmt.column_double(index);
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
        return stmt.column_optional_int64(index);
    else
        return stmt.column_int64(index);
}

// Reads every column before looking at errors, then keeps the error of the lowest failing index.
// The values are moved out only once all have been read, so a caller never sees a partly filled
// tuple.
template <class... Ts, std::size_t... I>
Result<std::tuple<Ts...>> columns_at(const Statement& stmt, std::index_sequence<I...>) {
    std::tuple<Result<Ts>...> parts{column<Ts>(stmt, static_cast<int>(I))...};
    std::optional<std::string> error;
    ((error || std::get<I>(parts) ? void() : void(error = std::get<I>(parts).error())), ...);
    if (error) return std::unexpected(std::move(*error));
    return std::tuple<Ts...>{std::move(*std::get<I>(parts))...};
}

// The current row's columns 0, 1 ... read as the types given (std::string TEXT, double REAL or
// INTEGER, std::int64_t INTEGER, std::optional<std::int64_t> INTEGER or NULL).
template <class... Ts>
Result<std::tuple<Ts...>> columns(const Statement& stmt) {
    return columns_at<Ts...>(stmt, std::index_sequence_for<Ts...>{});
}

// What a row loop does with a row that does not read and with a failing step: fail the whole
// call, or leave the row out and end the list early.
enum class BadRows { fail, skip };

// Calls f with the columns of each row in turn.
template <class... Ts, class F>
Result<void> each_row(Statement& stmt, BadRows bad, F f) {
    // With BadRows::fail, f may already have run for earlier rows when the error appears, so
    // callers must drop what they gathered. With skip, a failing step returns success and the rows
    // gathered so far stand.
    for (;;) {
        auto row = stmt.step();
        if (!row) {
            if (bad == BadRows::skip) return {};
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) return {};
        auto values = columns<Ts...>(stmt);
        if (!values) {
            if (bad == BadRows::skip) continue;
            return std::unexpected(std::move(values.error()));
        }
        std::apply(f, std::move(*values));
    }
}

// The first row's columns; all absent when the statement gives no row.
template <class... Ts>
Result<std::optional<std::tuple<Ts...>>> first_row(Statement& stmt) {
    // A failed step is an error, while a statement without rows gives an empty optional, so
    // callers can tell the two apart. Only one step is made; further rows are not read.
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto values = columns<Ts...>(stmt);
    if (!values) return std::unexpected(std::move(values.error()));
    return std::move(*values);
}

// For a query whose first column is an integer; a result without rows counts as 0.
Result<std::int64_t> count_rows(sqlite::Database& db, std::string_view sql) {
    auto stmt = prepared(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = first_row<std::int64_t>(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? std::get<0>(**row) : 0;
}

// (settlement_ms, rate) rows, leaving out rows that do not read; a time below 0 reads as 0.
std::vector<FrRatePoint> rate_rows(Statement& stmt) {
    // The loop's result is dropped because skip mode reports no failure: a read that breaks off
    // midway gives a shorter list. The order is the statement's own.
    std::vector<FrRatePoint> out;
    (void)each_row<std::int64_t, double>(stmt, BadRows::skip, [&](std::int64_t ts, double rate) {
        out.push_back({std::max<std::int64_t>(ts, 0), rate});
    });
    return out;
}

// CREATE TABLE IF NOT EXISTS leaves an existing fr_sync_state as it is, so a table without
// backfill_cursor needs the column added here. SQLite gives the existing rows the default of 1.
// The check comes first because adding a column twice is an error.
Result<void> migrate_sync_state(sqlite::Database& db) {
    auto columns = db.table_info("fr_sync_state");
    if (!columns) return std::unexpected(std::move(columns.error()));
    const bool has_cursor = std::any_of(columns->begin(), columns->end(),
                                        [](const sqlite::ColumnInfo& c) { return c.name == "backfill_cursor"; });
    if (has_cursor) return {};
    return db.exec("ALTER TABLE fr_sync_state ADD COLUMN backfill_cursor INTEGER DEFAULT 1;");
}

// An unknown key is a success with no value; only a failing statement is an error.
Result<std::optional<std::string>> read_meta(sqlite::Database& db, std::string_view key) {
    auto stmt = prepared(db, "SELECT value FROM fr_meta WHERE key = ?1", key);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = first_row<std::string>(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return std::move(std::get<0>(**row));
}

// The key is the primary key, so writing it again replaces the row and renews updated_ms.
Result<void> write_meta(sqlite::Database& db, std::string_view key, std::string_view value) {
    auto stmt = prepared(db, "INSERT OR REPLACE INTO fr_meta (key, value, updated_ms) VALUES (?1, ?2, ?3)", key, value,
                         now_ms());
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->run();
}

// A missing flag reads as not set, the same as a value that fr_meta_flag_set rejects.
Result<bool> summary_flag_set(sqlite::Database& db) {
    auto value = read_meta(db, kSummaryBuiltKey);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value && fr_meta_flag_set(**value);
}

// Skips the work only when the flag is set and the table has rows. A flag over an empty table, or
// rows without a flag, leads to a full aggregation, so an empty history is simply aggregated again
// at the next open.
Result<void> build_initial_summary(sqlite::Database& db) {
    auto flag = summary_flag_set(db);
    if (!flag) return std::unexpected(std::move(flag.error()));
    constexpr std::string_view count_sql = "SELECT COUNT(*) FROM fr_period_summary";
    auto existing = count_rows(db, count_sql);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing > 0 && *flag) {
        log::info(kTarget, "fr_period_summary initial aggregation skipped (already built) existing_rows={}", *existing);
        return {};
    }
    log::info(kTarget, "building fr_period_summary initial aggregation already_built={} existing_rows={}", *flag,
              *existing);
    // Integer division floors each time to its day: 100,000,000 / 86,400,000 is 1, which gives
    // day_ms 86,400,000. Replacing existing rows makes a repeated run give the same sums instead
    // of doubling them.
    auto aggregate = db.exec(
        "INSERT OR REPLACE INTO fr_period_summary (exchange, symbol, day_ms, sum_rate, count) SELECT exchange, "
        "symbol, (settlement_ms / 86400000) * 86400000 AS day_ms, SUM(rate) AS sum_rate, COUNT(*) AS count "
        "FROM funding_rate_history GROUP BY exchange, symbol, day_ms");
    if (!aggregate) return aggregate;
    // Has to be read before write_meta, whose own insert would replace the connection's change
    // count.
    const std::int64_t upserted = db.changes();
    auto summary_rows = count_rows(db, count_sql);
    if (!summary_rows) return std::unexpected(std::move(summary_rows.error()));
    // The flag is written last, so an aggregation that failed or was cut short is done again at
    // the next open.
    if (auto written = write_meta(db, kSummaryBuiltKey, "1"); !written) return written;
    log::info(kTarget, "fr_period_summary initial aggregation completed upserted={} summary_rows={}", upserted,
              *summary_rows);
    return {};
}

}  // namespace

// Without a data directory the path falls back to the same folder name under the working
// directory.
fs::path fr_history_db_path() {
    auto dir = data_dir();
    return (dir ? *dir : fs::path(".") / kDataDirName) / kFrHistoryDbFileName;
}

std::expected<std::shared_ptr<FrHistoryDb>, std::string> open_fr_history_db(const fs::path& path) {
    // A bare file name has no parent, and then there is no folder to create.
    if (path.has_parent_path())
        if (auto made = create_data_folder(path.parent_path()); !made) return std::unexpected(made.error());
    auto db = sqlite::Database::open(path.string(), sqlite::open_readwrite | sqlite::open_create);
    if (!db) return std::unexpected(std::move(db.error()));
    // The steps run in a lambda so that the first failure skips the rest and leaves through one
    // check. The order matters: the busy timeout is set before statements that may meet a lock,
    // the tables exist before the migration inspects them, and the summary is built from tables
    // that are in place.
    auto steps = [&]() -> Result<void> {
        if (auto r = db->set_busy_timeout(kFrHistoryBusyTimeoutMs); !r) return r;
        if (auto r = db->exec("PRAGMA journal_mode=WAL;"); !r) return r;
        log::info(kTarget, "ensuring fr_history schema (idx_fr_period, fr_period_summary)");
        if (auto r = db->exec(std::string(kSchemaBatch1)); !r) return r;
        if (auto r = db->exec(std::string(kSchemaBatch2)); !r) return r;
        if (auto r = migrate_sync_state(*db); !r) return r;
        return build_initial_summary(*db);
    }();
    if (!steps) return std::unexpected(std::move(steps.error()));
    return std::make_shared<FrHistoryDb>(std::move(*db));
}

std::expected<std::shared_ptr<FrHistoryDb>, std::string> open_fr_history_db() {
    return open_fr_history_db(fr_history_db_path());
}

// A null result means the history is off, whether by configuration or by a failed open. The
// failure is logged and not passed on, so start-up continues without the feature.
std::shared_ptr<FrHistoryDb> open_fr_history_at_start(const FrHistoryConfig& config) {
    if (!config.enabled) {
        log::info(kStartTarget, "[fr-history] disabled by config");
        return nullptr;
    }
    auto db = open_fr_history_db();
    if (!db) {
        log::error(kStartTarget, "[fr-history] DB init failed, feature disabled: {}", db.error());
        return nullptr;
    }
    log::info(kStartTarget, "[fr-history] DB initialized");
    return std::move(*db);
}

Result<std::optional<std::string>> FrHistoryDb::get_meta(std::string_view key) {
    const std::lock_guard lock(mutex_);
    return read_meta(db_, key);
}

Result<void> FrHistoryDb::set_meta(std::string_view key, std::string_view value) {
    const std::lock_guard lock(mutex_);
    return write_meta(db_, key, value);
}

// Takes the lock for one statement, so callers come here without holding it. An UPDATE that
// matches no row changes nothing and adds no row: progress is recorded only for symbols that
// register_symbols has entered.
template <class... Ts>
Result<void> FrHistoryDb::run_update(std::string_view sql, const Ts&... values) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_, sql, values...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->run();
}

// Known symbols keep their bounds, cursor and done flag, because the insert ignores existing keys;
// repeating the call with a longer list adds just the new ones. A new symbol starts with attempt
// time 0, which places it at the front of backfill_targets. The commit comes after the last
// insert, so the list is entered as a whole.
Result<void> FrHistoryDb::register_symbols(std::string_view exchange, const std::vector<std::string>& symbols) {
    const std::lock_guard lock(mutex_);
    auto tx = sqlite::Transaction::begin(db_, sqlite::TransactionMode::deferred);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto stmt = db_.prepare(
        "INSERT OR IGNORE INTO fr_sync_state (exchange, symbol, backfill_done, backfill_cursor, last_attempt_ms) "
        "VALUES (?1, ?2, 0, 1, 0)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const std::string& symbol : symbols) {
        if (auto r = stmt->bind_all(exchange, symbol); !r) return r;
        if (auto r = stmt->run(); !r) return r;
    }
    return tx->commit();
}

// The attempt time is written for a failure too, which moves the symbol back in the order of
// backfill_targets and lets the others have their turn. The bounds and the cursor stay as they
// were.
Result<void> FrHistoryDb::record_attempt_error(std::string_view exchange, std::string_view symbol,
                                               std::uint64_t attempt_ms, std::string_view error) {
    return run_update(
        "UPDATE fr_sync_state SET last_attempt_ms = ?1, last_error = ?2 WHERE exchange = ?3 AND symbol = ?4",
        fr_sql_ms(attempt_ms), error, exchange, symbol);
}

// Leaves last_attempt_ms alone, so the symbol keeps its place in the backfill order.
Result<void> FrHistoryDb::clear_error(std::string_view exchange, std::string_view symbol) {
    return run_update("UPDATE fr_sync_state SET last_error = NULL WHERE exchange = ?1 AND symbol = ?2", exchange,
                      symbol);
}

// Changes only the attempt time; an error text already stored remains.
Result<void> FrHistoryDb::touch_attempt(std::string_view exchange, std::string_view symbol, std::uint64_t attempt_ms) {
    return run_update("UPDATE fr_sync_state SET last_attempt_ms = ?1 WHERE exchange = ?2 AND symbol = ?3",
                      fr_sql_ms(attempt_ms), exchange, symbol);
}

// latest_ms only moves forward here: with 2000 stored, 1000 leaves it at 2000 and 3000 raises it.
// The NULL case is spelled out because a comparison with NULL is not true in SQL and would keep
// the NULL. The attempt time and the cleared error are written in either case.
Result<void> FrHistoryDb::raise_latest_ms(std::string_view exchange, std::string_view symbol, std::uint64_t latest_ms,
                                          std::uint64_t attempt_ms) {
    return run_update(
        "UPDATE fr_sync_state SET latest_ms = CASE WHEN latest_ms IS NULL THEN ?1 WHEN latest_ms < ?1 THEN ?1 ELSE "
        "latest_ms END, last_attempt_ms = ?2, last_error = NULL WHERE exchange = ?3 AND symbol = ?4",
        fr_sql_ms(latest_ms), fr_sql_ms(attempt_ms), exchange, symbol);
}

// From here on backfill_targets no longer returns the symbol, since it selects rows whose flag is
// 0.
Result<void> FrHistoryDb::set_backfill_done(std::string_view exchange, std::string_view symbol,
                                            std::uint64_t attempt_ms) {
    return run_update(
        "UPDATE fr_sync_state SET backfill_done = ?1, last_attempt_ms = ?2 WHERE exchange = ?3 AND symbol = ?4",
        std::int64_t{1}, fr_sql_ms(attempt_ms), exchange, symbol);
}

// The caller holds mutex_. MIN and MAX without GROUP BY give one row even when nothing matches,
// with NULL in both columns, so a symbol without history yields two absent values and no error.
Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> FrHistoryDb::bounds_locked(
    std::string_view exchange, std::string_view symbol) {
    auto stmt = prepared(db_,
                         "SELECT MIN(settlement_ms), MAX(settlement_ms) FROM funding_rate_history WHERE exchange = ?1 "
                         "AND symbol = ?2",
                         exchange, symbol);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = first_row<std::optional<std::int64_t>, std::optional<std::int64_t>>(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>{};
    return std::pair{std::get<0>(**row), std::get<1>(**row)};
}

Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> FrHistoryDb::settlement_bounds(
    std::string_view exchange, std::string_view symbol) {
    const std::lock_guard lock(mutex_);
    return bounds_locked(exchange, symbol);
}

// The caller holds mutex_. Settlements and day sums share one transaction and a single commit at
// the end, so the summary can't be committed without the rows it was computed from. The count in
// inserted grows while the transaction is still open and means something only when the call
// succeeds.
Result<void> FrHistoryDb::insert_batch_locked(std::string_view exchange, std::string_view symbol,
                                              const std::vector<FundingSettlement>& settlements,
                                              std::uint64_t& inserted) {
    auto tx = sqlite::Transaction::begin(db_, sqlite::TransactionMode::deferred);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto insert = db_.prepare(
        "INSERT OR IGNORE INTO funding_rate_history (exchange, symbol, settlement_ms, rate) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    std::set<std::uint64_t> touched_days;
    for (const FundingSettlement& s : settlements) {
        if (auto r = insert->bind_all(exchange, symbol, static_cast<std::int64_t>(s.settlement_ms), s.rate); !r)
            return r;
        if (auto r = insert->run(); !r) return r;
        // This is 1 for a new row and 0 for an ignored duplicate, and must be read before another
        // statement changes it.
        const std::int64_t changed = db_.changes();
        inserted += count_of(changed);
        // A duplicate leaves its day's sum unchanged, so only days that gained a row are
        // collected. The set holds each day once: three new settlements of one day cost one
        // recount.
        if (changed > 0) touched_days.insert(fr_day_start(s.settlement_ms));
    }
    if (!touched_days.empty()) {
        auto sum = db_.prepare(
            "SELECT COALESCE(SUM(rate), 0), COUNT(*) FROM funding_rate_history WHERE exchange = ?1 AND symbol = ?2 AND "
            "settlement_ms >= ?3 AND settlement_ms < ?4");
        if (!sum) return std::unexpected(std::move(sum.error()));
        auto upsert = db_.prepare(
            "INSERT INTO fr_period_summary (exchange, symbol, day_ms, sum_rate, count) VALUES (?1, ?2, ?3, ?4, ?5) ON "
            "CONFLICT(exchange, symbol, day_ms) DO UPDATE SET sum_rate = excluded.sum_rate, count = excluded.count");
        if (!upsert) return std::unexpected(std::move(upsert.error()));
        // Each day is summed again from the history rows instead of adding the new rates to the
        // old sum. The query sees this transaction's inserts, so a day holding 0.0001 and 0.0002
        // that gains 0.0003 is written as sum 0.0006 and count 3.
        for (const std::uint64_t day : touched_days) {
            const std::int64_t start = static_cast<std::int64_t>(day);
            // The end is exclusive, so a settlement at the next midnight belongs to the next day.
            // Near the top of the range it is held at INT64_MAX, because the signed addition would
            // overflow.
            const std::int64_t end = start > INT64_MAX - static_cast<std::int64_t>(kFrDayMs)
                                         ? INT64_MAX
                                         : start + static_cast<std::int64_t>(kFrDayMs);
            if (auto r = sum->bind_all(exchange, symbol, start, end); !r) return r;
            auto row = sum->step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return std::unexpected(std::string("day summary query returned no row"));
            auto day_sum = sum->column_double(0);
            if (!day_sum) return std::unexpected(std::move(day_sum.error()));
            auto day_count = sum->column_int64(1);
            if (!day_count) return std::unexpected(std::move(day_count.error()));
            // SQLite refuses new bindings on a statement that has been stepped and not reset, and
            // the next day binds this one again.
            sum->reset();
            if (auto r = upsert->bind_all(exchange, symbol, start, *day_sum, *day_count); !r) return r;
            if (auto r = upsert->run(); !r) return r;
        }
    }
    return tx->commit();
}

// Returns the number of new rows and the bounds of everything stored for the symbol. An empty
// batch is a plain query for the bounds and leaves the sync row untouched.
Result<FrInsertOutcome> FrHistoryDb::insert_settlements(std::string_view exchange, std::string_view symbol,
                                                        const std::vector<FundingSettlement>& settlements) {
    FrInsertOutcome outcome;
    if (!settlements.empty()) {
        // The lock covers this block only, since settlement_bounds and run_update below each take
        // the mutex themselves.
        const std::lock_guard lock(mutex_);
        if (auto r = insert_batch_locked(exchange, symbol, settlements, outcome.inserted); !r)
            return std::unexpected(std::move(r.error()));
    }
    auto bounds = settlement_bounds(exchange, symbol);
    if (!bounds) return std::unexpected(std::move(bounds.error()));
    outcome.earliest_ms = bounds->first;
    outcome.latest_ms = bounds->second;
    if (settlements.empty()) return outcome;
    // The bounds come from the stored rows and not from the batch, so a batch of older settlements
    // lowers earliest_ms while latest_ms stays at the newest stored one. The attempt time is left
    // to the caller.
    if (auto r =
            run_update("UPDATE fr_sync_state SET earliest_ms = ?1, latest_ms = ?2 WHERE exchange = ?3 AND symbol = ?4",
                       outcome.earliest_ms, outcome.latest_ms, exchange, symbol);
        !r)
        return std::unexpected(std::move(r.error()));
    return outcome;
}

// Both ends are inclusive and the rows come oldest first. A start after the end matches nothing
// and gives an empty list.
Result<std::vector<FrRatePoint>> FrHistoryDb::history_range(std::string_view exchange, std::string_view symbol,
                                                            std::uint64_t start_ms, std::uint64_t end_ms) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT settlement_ms, rate FROM funding_rate_history WHERE exchange = ?1 AND symbol = ?2 AND "
                         "settlement_ms >= ?3 AND settlement_ms <= ?4 ORDER BY settlement_ms ASC",
                         exchange, symbol, fr_sql_ms(start_ms), fr_sql_ms(end_ms));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return rate_rows(*stmt);
}

// Strictly before the given time and newest first, which allows paging without overlap. With rows
// at 100, 200 and 300, before_ms 300 and limit 1 give 200, and passing 200 next gives 100.
Result<std::vector<FrRatePoint>> FrHistoryDb::history_before(std::string_view exchange, std::string_view symbol,
                                                             std::uint64_t before_ms, std::uint32_t limit) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT settlement_ms, rate\nFROM funding_rate_history\nWHERE exchange = ?1 AND symbol = ?2 "
                         "AND settlement_ms < ?3\nORDER BY settlement_ms DESC\nLIMIT ?4",
                         exchange, symbol, fr_sql_ms(before_ms), std::int64_t{limit});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return rate_rows(*stmt);
}

// The answer is whether the statement yields a row. It asks for registration, so a symbol without
// any stored rate counts as well.
Result<bool> FrHistoryDb::has_symbol(std::string_view exchange, std::string_view symbol) {
    const std::lock_guard lock(mutex_);
    auto stmt =
        prepared(db_, "SELECT 1 FROM fr_sync_state WHERE exchange = ?1 AND symbol = ?2 LIMIT 1", exchange, symbol);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->step();
}

// The sync table has one row per exchange and symbol, so the join lists a shared name once. Names
// are compared exactly as stored.
Result<std::vector<std::string>> FrHistoryDb::common_symbols(std::string_view exchange_a, std::string_view exchange_b) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT a.symbol FROM fr_sync_state a INNER JOIN fr_sync_state b ON a.symbol = b.symbol WHERE "
                         "a.exchange = ?1 AND b.exchange = ?2 ORDER BY a.symbol ASC",
                         exchange_a, exchange_b);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<std::string> out;
    (void)each_row<std::string>(*stmt, BadRows::skip, [&](std::string symbol) { out.push_back(std::move(symbol)); });
    return out;
}

// Works in whole days: both ends move to the start of their day and both days count in full. A
// range from 90,000,000 to 180,000,000 covers the days 86,400,000 and 172,800,000, including
// settlements before the start or after the end within them.
Result<FrSummaryTotals> FrHistoryDb::summary_totals(std::string_view exchange, std::uint64_t start_ms,
                                                    std::uint64_t end_ms) {
    FrSummaryTotals out;
    // Needed before the rounding: a reversed range inside one day would have both ends fall on the
    // same day and match it.
    if (end_ms < start_ms) return out;
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT symbol, COALESCE(SUM(sum_rate), 0), COALESCE(SUM(count), 0) FROM fr_period_summary "
                         "WHERE exchange = ?1 AND day_ms >= ?2 AND day_ms <= ?3 GROUP BY symbol",
                         exchange, fr_sql_ms(fr_day_start(start_ms)), fr_sql_ms(fr_day_start(end_ms)));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // An unreadable row fails the call, so a symbol's total is not left out unnoticed.
    auto read = each_row<std::string, double, std::int64_t>(
        *stmt, BadRows::fail, [&](std::string symbol, double sum, std::int64_t count) {
            out[std::move(symbol)] = FrSummaryTotal{sum, count_of(count)};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

// Uses the same whole-day rounding as summary_totals but keeps the days apart. Days without a
// stored settlement have no entry, so a symbol's list can have gaps.
Result<FrDailySummaries> FrHistoryDb::daily_summaries(std::string_view exchange, std::uint64_t start_ms,
                                                      std::uint64_t end_ms) {
    FrDailySummaries out;
    if (end_ms < start_ms) return out;
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT symbol, day_ms, sum_rate, count FROM fr_period_summary WHERE exchange = ?1 AND day_ms "
                         ">= ?2 AND day_ms <= ?3 ORDER BY symbol ASC, day_ms ASC",
                         exchange, fr_sql_ms(fr_day_start(start_ms)), fr_sql_ms(fr_day_start(end_ms)));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto read = each_row<std::string, std::int64_t, double, std::int64_t>(
        *stmt, BadRows::fail, [&](std::string symbol, std::int64_t day, double sum, std::int64_t count) {
            // The query sorts by symbol and then day, so appending leaves each symbol's list in
            // ascending day order.
            out[std::move(symbol)].push_back(FrDailySummary{count_of(day), sum, count_of(count)});
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

namespace {

// Rows of symbol, earliest_ms, latest_ms, backfill_done, COALESCE(backfill_cursor, 1); a cursor
// below 1 reads as 1.
Result<void> sync_rows(Statement& stmt, BadRows bad, std::vector<FrSyncStateRow>& out) {
    using Ms = std::optional<std::int64_t>;
    auto read = each_row<std::string, Ms, Ms, std::int64_t, std::int64_t>(
        stmt, bad, [&](std::string symbol, Ms earliest, Ms latest, std::int64_t done, std::int64_t cursor) {
            // Clamped before it is narrowed, so a large stored value can't wrap: 0 becomes 1 and
            // 3,000,000,000 becomes 2,147,483,647.
            const auto c = static_cast<std::int32_t>(std::clamp<std::int64_t>(cursor, 1, INT32_MAX));
            out.push_back({std::move(symbol), earliest, latest, done == 1, c});
        });
    return read;
}

}  // namespace

// Lists finished and pending symbols alike. Rows that don't read are left out, so the list can be
// shorter than the table.
Result<std::vector<FrSyncStateRow>> FrHistoryDb::sync_states(std::string_view exchange) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT symbol, earliest_ms, latest_ms, backfill_done, COALESCE(backfill_cursor, 1) FROM "
                         "fr_sync_state WHERE exchange = ?1 ORDER BY symbol ASC",
                         exchange);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<FrSyncStateRow> out;
    (void)sync_rows(*stmt, BadRows::skip, out);
    return out;
}

// The least recently attempted symbols come first, with ties broken by name. For attempt times 0,
// 500 and 200 a limit of 2 picks those at 0 and 200. Once a pass has stamped an attempt time, the
// symbol moves behind the waiting ones, so repeated calls work through the whole venue. Unlike
// sync_states, a bad row fails the call.
Result<std::vector<FrSyncStateRow>> FrHistoryDb::backfill_targets(std::string_view exchange, std::int64_t limit) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT symbol, earliest_ms, latest_ms, backfill_done, COALESCE(backfill_cursor, 1)\n"
                         "FROM fr_sync_state\n"
                         "WHERE exchange = ?1 AND backfill_done = 0\n"
                         "ORDER BY COALESCE(last_attempt_ms, 0) ASC, symbol ASC\n"
                         "LIMIT ?2",
                         exchange, limit);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<FrSyncStateRow> out;
    if (auto read = sync_rows(*stmt, BadRows::fail, out); !read) return std::unexpected(std::move(read.error()));
    return out;
}

// Stores the number as given; the lower bound of 1 is applied when sync_rows reads it back.
Result<void> FrHistoryDb::set_backfill_cursor(std::string_view exchange, std::string_view symbol, std::int64_t cursor) {
    return run_update("UPDATE fr_sync_state\nSET backfill_cursor = ?1\nWHERE exchange = ?2 AND symbol = ?3", cursor,
                      exchange, symbol);
}

// A registered symbol without history is present in the map with an absent value, while an
// unregistered one has no entry.
Result<FrEarliestBySymbol> FrHistoryDb::earliest_by_symbol(std::string_view exchange) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_, "SELECT symbol, earliest_ms FROM fr_sync_state WHERE exchange = ?1", exchange);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    FrEarliestBySymbol out;
    auto read = each_row<std::string, std::optional<std::int64_t>>(
        *stmt, BadRows::fail,
        [&](std::string symbol, std::optional<std::int64_t> earliest) { out[std::move(symbol)] = earliest; });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

// The aggregate gives one row even for an exchange without symbols. SUM over no rows is NULL,
// hence the COALESCE, and the result is then 0 symbols, 0 done and no earliest time. MIN passes
// over symbols whose earliest_ms is still NULL.
Result<FrSyncCounts> FrHistoryDb::sync_counts(std::string_view exchange) {
    const std::lock_guard lock(mutex_);
    auto stmt = prepared(db_,
                         "SELECT COUNT(*), COALESCE(SUM(CASE WHEN backfill_done = 1 THEN 1 ELSE 0 END), 0), "
                         "MIN(earliest_ms) FROM fr_sync_state WHERE exchange = ?1",
                         exchange);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = first_row<std::int64_t, std::int64_t, std::optional<std::int64_t>>(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return FrSyncCounts{};
    const auto& [total, done, earliest] = **row;
    return FrSyncCounts{earliest, count_of(total), count_of(done)};
}

}  // namespace tolvek
