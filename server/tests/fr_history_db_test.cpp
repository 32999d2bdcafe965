// The funding-rate history database on a temp file: where it lies, what opening builds and
// migrates, and that every batch keeps the day summaries equal to the stored rows.
#include "fr_history/db.hpp"

#include "base/log.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolvek::FrHistoryDb;
using tolvek::FundingSettlement;
using tolvek::sqlite::Database;

// Day length in epoch milliseconds, taken from the code under test, while the SQL in
// Peek::recomputed spells out 86400000 on its own, so the two must agree.
constexpr std::uint64_t kDay = tolvek::kFrDayMs;
constexpr std::uint64_t kT0 = 1'700'006'400'000;  // a UTC midnight (19676 days)
// The tests write times as kT0 plus an offset and expect kT0 + n * kDay back as day_ms, which
// holds only while kT0 itself starts a day.
static_assert(kT0 % kDay == 0);

// A second connection to the file, to look at it as sqlite3 would.
struct Peek {
    // Being a connection of its own, it sees what FrHistoryDb has committed, not the rows of a
    // transaction still open there.
    Database db;
    explicit Peek(const fs::path& path) : db(*Database::open(path.string())) {}

    // Runs one query to its end and turns every value into text, so that whole results compare as
    // nested string vectors. SQL NULL becomes the word NULL.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        auto stmt = db.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error();
        std::vector<std::vector<std::string>> out;
        while (*stmt->step()) {
            std::vector<std::string> row;
            for (int i = 0; i < stmt->column_count(); ++i) {
                auto text = stmt->column_optional_text(i);
                if (text) {
                    // The text read succeeds for a NULL as well and then holds no value. Numbers
                    // fail it and go to the branch below.
                    row.push_back(text->value_or("NULL"));
                } else if (auto d = stmt->column_double(i)) {
                    // Integers are printed through int64 to keep every digit of a millisecond
                    // time. Reals are cut to 12 significant digits, so sums added up in a
                    // different order still match: 0.30000000000000004 prints as 0.3.
                    row.push_back(stmt->column_type(i) == tolvek::sqlite::ValueType::integer
                                      ? std::to_string(*stmt->column_int64(i))
                                      : fmt::format("{:.12g}", *d));
                }
            }
            out.push_back(std::move(row));
        }
        return out;
    }
    // For queries that must yield a row: with none, at() throws and the test fails instead of
    // comparing an empty string.
    std::string one(const std::string& sql) { return rows(sql).at(0).at(0); }
    // ASSERT_TRUE returns from this helper alone, so after a failed statement the calling test is
    // marked failed but runs on.
    void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql).has_value()) << sql; }
    // The summary as a GROUP BY over the raw rows would give it, and as stored.
    auto recomputed() {
        // Integer division drops the time of day: 1700035200000 / 86400000 gives 19676, and
        // multiplied back 1700006400000, the midnight before it.
        return rows(
            "SELECT exchange, symbol, (settlement_ms / 86400000) * 86400000, SUM(rate), COUNT(*) FROM "
            "funding_rate_history GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
    }
    auto summary() {
        // Same column and row order as recomputed(), because the two results are compared position
        // by position.
        return rows("SELECT exchange, symbol, day_ms, sum_rate, count FROM fr_period_summary ORDER BY 1, 2, 3");
    }
};

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and a
// freshly created database.
struct FrDb : testing::Test {
    // Member order matters: path is built from dir and open() reads path. Destruction runs
    // backwards, so the database handle is released before the folder object goes.
    testkit::TempDir dir;
    fs::path path = dir / "fr_history.db";
    std::shared_ptr<FrHistoryDb> db = open();

    std::shared_ptr<FrHistoryDb> open() {
        auto opened = tolvek::open_fr_history_db(path);
        // The streamed error() is evaluated only when the check fails, so it is not read from a
        // successful result.
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened ? *opened : nullptr;
    }
};

TEST(FrHistoryDbPath, HomeThenUserprofileElseTheWorkingFolder) {
    // Columns are HOME, USERPROFILE and the expected path. An unset HOME falls through to
    // USERPROFILE, but an empty HOME counts as set and yields a relative path. fs::path compares
    // element by element, so ".tolvek/..." and "./.tolvek/..." are different results and tell the
    // last two cases apart.
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, fs::path>> cases{
        {"/h", "/u", fs::path("/h/.tolvek/fr_history.db")},
        {std::nullopt, "/u", fs::path("/u/.tolvek/fr_history.db")},
        {"", "/u", fs::path(".tolvek/fr_history.db")},
        {std::nullopt, std::nullopt, fs::path("./.tolvek/fr_history.db")},
    };
    for (const auto& [home, profile, expected] : cases) {
        testkit::ScopedEnv h("HOME", home);
        testkit::ScopedEnv u("USERPROFILE", profile);
        EXPECT_EQ(tolvek::fr_history_db_path(), expected) << home.value_or("<unset>");
    }
}

TEST_F(FrDb, OpeningBuildsTheSchemaInWalModeAndMarksTheSummaryBuilt) {
    Peek peek(path);
    // WAL mode is stored in the database file, which is why a second connection can report it.
    EXPECT_EQ(peek.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(peek.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"fr_meta"}, {"fr_period_summary"}, {"fr_sync_state"}, {"funding_rate_history"}}));
    // The indexes SQLite creates by itself for primary keys have no SQL text, so the filter leaves
    // just the ones created by name.
    EXPECT_EQ(peek.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"idx_fr_period"}, {"idx_fr_summary_query"}, {"idx_fr_sync_scan"}, {"idx_fr_time"}}));
    // The flag is set even though there was nothing to aggregate yet.
    EXPECT_EQ(peek.one("SELECT value FROM fr_meta WHERE key = 'period_summary_built'"), "1");
}

// A plain TEST, since the FrDb fixture would already have created a database file at this path.
TEST(FrHistoryDbOpen, AFolderInTheFilesPlaceFailsWithTheDatabaseText) {
    testkit::TempDir dir;
    fs::create_directories(dir / "fr_history.db");
    auto opened = tolvek::open_fr_history_db(dir / "fr_history.db");
    ASSERT_FALSE(opened.has_value());
    EXPECT_FALSE(opened.error().empty());
}

TEST(FrHistoryDbOpen, AnOlderFileGainsTheCursorOnceAndIsAggregatedOnce) {
    testkit::TempDir dir;
    const fs::path path = dir / "fr_history.db";
    {
        // Builds a file without backfill_cursor, fr_meta and fr_period_summary. The block closes
        // this connection before the code under test opens the file.
        auto old = Database::open(path.string());
        ASSERT_TRUE(old.has_value());
        ASSERT_TRUE(old->exec("CREATE TABLE funding_rate_history (exchange TEXT NOT NULL, symbol TEXT NOT NULL, "
                              "settlement_ms INTEGER NOT NULL, rate REAL NOT NULL, PRIMARY KEY (exchange, symbol, "
                              "settlement_ms)); CREATE TABLE fr_sync_state (exchange TEXT NOT NULL, symbol TEXT NOT "
                              "NULL, earliest_ms INTEGER, latest_ms INTEGER, backfill_done INTEGER DEFAULT 0, "
                              "last_attempt_ms INTEGER, last_error TEXT, PRIMARY KEY (exchange, symbol)); "
                              "INSERT INTO fr_sync_state (exchange, symbol) VALUES ('bybit', 'BTCUSDT');"
                              "INSERT INTO funding_rate_history VALUES ('bybit', 'BTCUSDT', 1700006400000, 0.0001), "
                              "('bybit', 'BTCUSDT', 1700035200000, 0.0002), ('bybit', 'BTCUSDT', 1700092800000, "
                              "0.0003), ('okx', 'BTCUSDT', 1700006400000, -0.0001);")
                        .has_value());
    }
    // Must exist before the open, whose log lines are the evidence for which steps ran.
    tolvek::log::Capture log;
    ASSERT_TRUE(tolvek::open_fr_history_db(path).has_value());
    EXPECT_TRUE(log.contains("ensuring fr_history schema (idx_fr_period, fr_period_summary)"));
    EXPECT_TRUE(log.contains("building fr_period_summary initial aggregation already_built=false existing_rows=0"));
    // Four raw rows make three summary rows: the bybit settlements at 1700006400000 and
    // 1700035200000 share a day, 1700092800000 falls on the next, and okx has a day of its own.
    EXPECT_TRUE(log.contains("fr_period_summary initial aggregation completed upserted=3 summary_rows=3"));
    for (const auto& r : log.records())
        if (r.text.find("fr_period_summary") != std::string::npos) {
            EXPECT_EQ(r.target, "tolvek_server::fr_history::db");
        }
    {
        Peek peek(path);
        EXPECT_EQ(peek.summary(), peek.recomputed());
        // The row was there before the column was added, so it has to receive the starting value 1
        // from the migration.
        EXPECT_EQ(peek.one("SELECT backfill_cursor FROM fr_sync_state"), "1");
    }
    // Without this, the messages of the first open would still be found and the check that no
    // second build began would fail.
    log.clear();
    // A second ALTER of the same column would fail the open.
    ASSERT_TRUE(tolvek::open_fr_history_db(path).has_value());
    EXPECT_TRUE(log.contains("fr_period_summary initial aggregation skipped (already built) existing_rows=3"));
    EXPECT_FALSE(log.contains("building fr_period_summary"));
}

TEST_F(FrDb, OnlyAnExactFlagWithAFilledSummarySkipsTheAggregation) {
    ASSERT_TRUE(db->insert_settlements("bybit", "BTCUSDT", {{kT0, 0.0001}}).has_value());
    // Lets go of the fixture's handle, so each case below is a new open of a file that already
    // holds one settlement.
    db.reset();
    const std::vector<std::tuple<std::string, bool, bool>> cases{
        // flag value, summary filled, aggregation skipped
        {"1", true, true},    {"true", true, true},  {"TRUE", true, true},
        {"yes", true, false}, {"True", true, false}, {"1", false, false},
    };
    for (const auto& [flag, filled, skipped] : cases) {
        {
            Peek peek(path);
            // Each case sets its own flag, and every open leaves one summary row behind, so no
            // case depends on the outcome of the one before.
            peek.exec("UPDATE fr_meta SET value = '" + flag + "' WHERE key = 'period_summary_built'");
            // With flag 1 and an empty summary the flag alone must not be believed, and the day
            // has to be aggregated again.
            if (!filled) peek.exec("DELETE FROM fr_period_summary");
        }
        tolvek::log::Capture log;
        ASSERT_TRUE(tolvek::open_fr_history_db(path).has_value());
        EXPECT_EQ(log.contains("initial aggregation skipped (already built)"), skipped) << flag << filled;
        EXPECT_EQ(log.contains("initial aggregation completed"), !skipped) << flag << filled;
        Peek peek(path);
        EXPECT_EQ(peek.one("SELECT COUNT(*) FROM fr_period_summary"), "1");
        // A skipped build leaves the flag as it was written, such as TRUE, while a completed one
        // stores 1 over values like yes.
        EXPECT_EQ(peek.one("SELECT value FROM fr_meta"), skipped ? flag : "1");
    }
}

TEST_F(FrDb, TheSameBatchTwiceInsertsNothingNewButRewritesTheBounds) {
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT"}).has_value());
    // Deliberately out of time order: the earliest settlement is in the middle, so bounds taken
    // from the first and last element would be wrong.
    const std::vector<FundingSettlement> batch{{kT0 + 8 * 3'600'000, 0.0002}, {kT0, 0.0001}, {kT0 + kDay, -0.0003}};
    auto first = db->insert_settlements("bybit", "BTCUSDT", batch);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first,
              (tolvek::FrInsertOutcome{static_cast<std::int64_t>(kT0), static_cast<std::int64_t>(kT0 + kDay), 3}));
    Peek peek(path);
    const auto summary = peek.summary();
    // Two settlements fall on the day of kT0 and one on the next.
    EXPECT_EQ(summary.size(), 2u);
    // Plants false bounds. They can only be right again below if a batch that inserts nothing
    // still writes them.
    peek.exec("UPDATE fr_sync_state SET earliest_ms = 5, latest_ms = 6");

    auto changed = batch;
    changed[1].rate = 0.5;  // a known key keeps its stored rate
    auto second = db->insert_settlements("bybit", "BTCUSDT", changed);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->inserted, 0u);
    // Had the ignored 0.5 been added, the sum for the day of kT0 would no longer be 0.0003.
    EXPECT_EQ(peek.summary(), summary);
    EXPECT_EQ(peek.rows("SELECT earliest_ms, latest_ms FROM fr_sync_state"),
              (std::vector<std::vector<std::string>>{{std::to_string(kT0), std::to_string(kT0 + kDay)}}));
}

TEST_F(FrDb, EverySummaryDayEqualsTheStoredRowsAfterOutOfOrderAndOverlappingBatches) {
    // The 0.9 and 0.7 entries repeat keys stored by the first batch with other rates, so they must
    // change neither row nor sum. The batches also return to earlier days after later ones.
    const std::vector<std::vector<FundingSettlement>> batches{
        {{kT0 + kDay - 1, 0.0001}, {kT0 + kDay, 0.0002}},  // 23:59:59.999 and 00:00:00.000: two days
        {{kT0 + 3 * kDay, 0.0004}, {kT0 + 16 * 3'600'000, -0.0001}, {kT0 + kDay, 0.9}, {kT0 + 2 * kDay + 1, 0.0003}},
        {{kT0 + 2 * kDay, 0.0005}, {kT0 + kDay - 1, 0.7}, {kT0 + 8 * 3'600'000, 0.00015}},
    };
    Peek peek(path);
    for (const auto& batch : batches) {
        ASSERT_TRUE(db->insert_settlements("okx", "ETHUSDT", batch).has_value());
        // The same symbol on a second exchange, with fewer rows, would show up any summary update
        // that mixes exchanges.
        ASSERT_TRUE(db->insert_settlements("bybit", "ETHUSDT", {batch.front()}).has_value());
        // Checked after each round, so an error that a later batch would cover up is still caught.
        EXPECT_EQ(peek.summary(), peek.recomputed());
    }
    EXPECT_EQ(peek.one("SELECT COUNT(*) FROM fr_period_summary WHERE exchange = 'okx'"), "4");
    // The first day holds the settlements at 8 h, 16 h and one millisecond before midnight. The
    // second holds one, its repeat having been ignored.
    EXPECT_EQ(peek.rows("SELECT day_ms, count FROM fr_period_summary WHERE exchange = 'okx' AND day_ms < " +
                        std::to_string(kT0 + 2 * kDay) + " ORDER BY day_ms"),
              (std::vector<std::vector<std::string>>{{std::to_string(kT0), "3"}, {std::to_string(kT0 + kDay), "1"}}));
}

TEST_F(FrDb, AStatementFailingMidBatchLeavesNoRowAndNoSummaryChange) {
    ASSERT_TRUE(db->insert_settlements("bybit", "BTCUSDT", {{kT0, 0.0001}}).has_value());
    Peek peek(path);
    // The trigger is part of the file's schema, so it also acts on inserts made through db.
    // RAISE(ABORT) undoes just the failing statement and keeps the transaction open, so the two
    // rows ahead of it vanish only if the whole batch is rolled back.
    peek.exec("CREATE TRIGGER refuse BEFORE INSERT ON funding_rate_history WHEN NEW.settlement_ms = " +
              std::to_string(kT0 + 2 * kDay) + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    const auto before = peek.summary();
    auto r =
        db->insert_settlements("bybit", "BTCUSDT", {{kT0 + 1, 0.0002}, {kT0 + kDay, 0.0003}, {kT0 + 2 * kDay, 0.1}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("refused by test"), std::string::npos) << r.error();
    EXPECT_EQ(peek.one("SELECT COUNT(*) FROM funding_rate_history"), "1");
    EXPECT_EQ(peek.summary(), before);
    // The connection is usable again.
    EXPECT_EQ(db->insert_settlements("bybit", "BTCUSDT", {{kT0 + 1, 0.0002}})->inserted, 1u);
}

TEST_F(FrDb, AnEmptyBatchReturnsTheBoundsAndWritesNothing) {
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT"}).has_value());
    ASSERT_TRUE(db->insert_settlements("bybit", "BTCUSDT", {{kT0, 0.0001}, {kT0 + 5, 0.0001}}).has_value());
    Peek peek(path);
    // Values that differ from the stored rows show where the answer comes from: the returned
    // bounds match the settlements, and the state row keeps NULL and 7.
    peek.exec("UPDATE fr_sync_state SET earliest_ms = NULL, latest_ms = 7");
    auto r = db->insert_settlements("bybit", "BTCUSDT", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (tolvek::FrInsertOutcome{static_cast<std::int64_t>(kT0), static_cast<std::int64_t>(kT0 + 5), 0}));
    EXPECT_EQ(peek.rows("SELECT earliest_ms, latest_ms FROM fr_sync_state"),
              (std::vector<std::vector<std::string>>{{"NULL", "7"}}));
    // A symbol with no settlements gives the same outcome as a default-constructed one.
    EXPECT_EQ(*db->insert_settlements("okx", "NONE", {}), tolvek::FrInsertOutcome{});
}

TEST_F(FrDb, SyncStateRowsMoveAsTheCollectorsWriteThem) {
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT", "ETHUSDT"}).has_value());
    ASSERT_TRUE(db->register_symbols("bybit", {"BTCUSDT"}).has_value());  // already known: ignored
    ASSERT_TRUE(db->record_attempt_error("bybit", "BTCUSDT", 100, "timeout").has_value());
    ASSERT_TRUE(db->raise_latest_ms("bybit", "BTCUSDT", 5000, 200).has_value());
    ASSERT_TRUE(db->record_attempt_error("bybit", "BTCUSDT", 300, "again").has_value());
    // The latest time stays at 5000, yet the attempt time moves to 400 and the error recorded at
    // 300 is gone, so a successful call counts even when it raises nothing.
    ASSERT_TRUE(db->raise_latest_ms("bybit", "BTCUSDT", 4000, 400).has_value());  // never backwards
    ASSERT_TRUE(db->set_backfill_done("bybit", "ETHUSDT", 500).has_value());
    ASSERT_TRUE(db->record_attempt_error("bybit", "ETHUSDT", 600, "x").has_value());
    ASSERT_TRUE(db->clear_error("bybit", "ETHUSDT").has_value());
    ASSERT_TRUE(db->touch_attempt("bybit", "ETHUSDT", 700).has_value());
    ASSERT_TRUE(db->touch_attempt("bybit", "NOSUCH", 700).has_value());  // no row: nothing, no error
    Peek peek(path);
    EXPECT_EQ(peek.rows("SELECT symbol, latest_ms, backfill_done, last_attempt_ms, last_error, backfill_cursor FROM "
                        "fr_sync_state ORDER BY symbol"),
              (std::vector<std::vector<std::string>>{{"BTCUSDT", "5000", "0", "400", "NULL", "1"},
                                                     {"ETHUSDT", "NULL", "1", "700", "NULL", "1"}}));

    // A cursor below the starting value is read back as 1 by sync_states, whatever the table
    // holds.
    peek.exec("UPDATE fr_sync_state SET backfill_cursor = -4, earliest_ms = 42 WHERE symbol = 'ETHUSDT'");
    // Only a backfill_done of 1 means done: this 2 reads as false and is left out of the done
    // count.
    peek.exec("INSERT INTO fr_sync_state (exchange, symbol, backfill_done) VALUES ('bybit', 'ODD', 2)");
    auto states = db->sync_states("bybit");
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(*states, (std::vector<tolvek::FrSyncStateRow>{{"BTCUSDT", std::nullopt, 5000, false, 1},
                                                            {"ETHUSDT", 42, std::nullopt, true, 1},
                                                            {"ODD", std::nullopt, std::nullopt, false, 1}}));
    // The smallest earliest_ms, the number of symbols and the number with a finished backfill.
    // Rows whose earliest_ms is NULL do not affect the minimum.
    EXPECT_EQ(*db->sync_counts("bybit"), (tolvek::FrSyncCounts{42, 3, 1}));
    EXPECT_EQ(*db->sync_counts("okx"), (tolvek::FrSyncCounts{std::nullopt, 0, 0}));
    EXPECT_EQ(db->earliest_by_symbol("bybit")->at("ETHUSDT"), 42);
    EXPECT_EQ(*db->has_symbol("bybit", "ODD"), true);
    EXPECT_EQ(*db->has_symbol("okx", "ODD"), false);
}

TEST_F(FrDb, AFailingRegistrationKeepsNothingOfTheBatch) {
    Peek peek(path);
    peek.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON fr_sync_state WHEN NEW.symbol = 'BAD' BEGIN SELECT "
        "RAISE(ABORT, 'no'); END;");
    // A is accepted before BAD is refused, so a count of zero below requires one transaction
    // around the whole list.
    EXPECT_FALSE(db->register_symbols("bybit", {"A", "BAD", "C"}).has_value());
    EXPECT_EQ(peek.one("SELECT COUNT(*) FROM fr_sync_state"), "0");
}

TEST_F(FrDb, RangeReadsCoverWholeDaysAndInclusiveBounds) {
    for (const char* venue : {"bybit", "okx"})
        ASSERT_TRUE(db->register_symbols(venue, {"BTCUSDT", "ETHUSDT"}).has_value());
    ASSERT_TRUE(db->register_symbols("okx", {"SOLUSDT"}).has_value());
    // Two settlements on the first day, one on the second, none on the third and one on the
    // fourth, so a range can end inside the gap or before it.
    ASSERT_TRUE(
        db->insert_settlements("bybit", "BTCUSDT",
                               {{kT0, 0.0001}, {kT0 + 3'600'000, 0.0002}, {kT0 + kDay, 0.0004}, {kT0 + 3 * kDay, 1}})
            .has_value());
    using Totals = tolvek::FrSummaryTotals;
    // Start and end inside one day cover the whole day.
    EXPECT_EQ(*db->summary_totals("bybit", kT0 + 10, kT0 + 20), (Totals{{"BTCUSDT", {0.0001 + 0.0002, 2}}}));
    // Both times round down to the same day, so the reversed order has to be noticed on the raw
    // values, or that day would be returned.
    EXPECT_EQ(*db->summary_totals("bybit", kT0 + 20, kT0 + 10), Totals{});
    EXPECT_TRUE(db->daily_summaries("bybit", kT0 + 20, kT0 + 10)->empty());
    auto daily = db->daily_summaries("bybit", kT0 + 5, kT0 + kDay + 5);
    ASSERT_TRUE(daily.has_value());
    // The expected sum is written as an addition because in doubles 0.0001 + 0.0002 need not equal
    // the literal 0.0003.
    EXPECT_EQ(daily->at("BTCUSDT"),
              (std::vector<tolvek::FrDailySummary>{{kT0, 0.0001 + 0.0002, 2}, {kT0 + kDay, 0.0004, 1}}));

    // Both limits lie exactly on a settlement and both are returned, unlike the day reads above,
    // which widen to midnight.
    auto range = db->history_range("bybit", "BTCUSDT", kT0 + 3'600'000, kT0 + kDay);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(*range, (std::vector<tolvek::FrRatePoint>{{static_cast<std::int64_t>(kT0 + 3'600'000), 0.0002},
                                                        {static_cast<std::int64_t>(kT0 + kDay), 0.0004}}));
    // An end above the largest signed value reads up to it, not a wrapped negative bound.
    EXPECT_EQ(db->history_range("bybit", "BTCUSDT", kT0, UINT64_MAX)->size(), 4u);
    // The limit time itself is excluded, rows come newest first, and a count of 2 cuts off the
    // settlement at kT0.
    auto newest = db->history_before("bybit", "BTCUSDT", kT0 + 3 * kDay, 2);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(*newest, (std::vector<tolvek::FrRatePoint>{{static_cast<std::int64_t>(kT0 + kDay), 0.0004},
                                                         {static_cast<std::int64_t>(kT0 + 3'600'000), 0.0002}}));

    EXPECT_EQ(*db->common_symbols("bybit", "okx"), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
    // Naming one exchange twice gives all its symbols, including SOLUSDT, which bybit lacks.
    EXPECT_EQ(*db->common_symbols("okx", "okx"), (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
}

}  // namespace
