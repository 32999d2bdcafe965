/*
 * Exercises the SQLite wrapper on real database files: opening and flags, file modes, error texts,
 * binding and typed reads, statement reuse, transactions, WAL with a busy time-out, and column
 * listing. Each test gets a new database through the fixture. Calls return either a value or
 * SQLite's message, so a check such as step() == true demands both success and a row, while false
 * means the rows are used up.
 */
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>

namespace {

using tolvek::sqlite::ColumnInfo;
using tolvek::sqlite::Database;
using tolvek::sqlite::Statement;
using tolvek::sqlite::Transaction;
using tolvek::sqlite::TransactionMode;
using tolvek::sqlite::ValueType;

// The directory is declared before the database, so the connection closes before the directory
// object is destroyed.
class Sqlite : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open((dir_ / "test.db").string());
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
    }

    // Reads the first column of the first row as an integer. A value that is not an integer gives
    // -1, which no COUNT(*) can return.
    std::int64_t scalar(const std::string& sql) {
        auto stmt = db_.prepare(sql);
        EXPECT_TRUE(stmt) << stmt.error();
        auto row = stmt->step();
        EXPECT_TRUE(row && *row);
        return stmt->column_int64(0).value_or(-1);
    }

    testkit::TempDir dir_;
    Database db_;
};

TEST_F(Sqlite, OpenReportsSqliteMessageAndHonoursFlags) {
    // SQLite can create a file but not the folder it would lie in.
    auto missing_folder = Database::open((dir_ / "no-such-folder" / "x.db").string());
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "unable to open database file");

    // Without the create flag a missing file is not created.
    auto no_create = Database::open((dir_ / "absent.db").string(), tolvek::sqlite::open_readwrite);
    EXPECT_FALSE(no_create);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.db"));

    // The table must exist first, so that the insert further down can fail only because the
    // connection is read-only.
    ASSERT_TRUE(db_.exec("CREATE TABLE t (x INTEGER)"));
    auto read_only = Database::open((dir_ / "test.db").string(), tolvek::sqlite::open_readonly);
    ASSERT_TRUE(read_only) << read_only.error();
    // Opening read-only succeeds; the refusal comes when a statement tries to write.
    auto write = read_only->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "attempt to write a readonly database");
}

TEST_F(Sqlite, CreatedFilesAreTheOwnersAloneWhateverTheUmaskAndAClosedDatabaseRefusesCalls) {
    // Under this mask SQLite's default mode would leave the file at 0644, readable by everyone, so
    // 0600 below shows that the mode is set on purpose. The umask belongs to the whole process and
    // is put back straight after the open.
    const mode_t old = ::umask(022);
    auto opened = Database::open((dir_ / "modes.db").string());
    ::umask(old);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->enable_wal().value_or(""), "wal");
    // The -wal and -shm files appear only once the database is used in WAL mode, so something is
    // written before the modes are read. SQLite gives both the mode of the main file.
    ASSERT_TRUE(opened->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);"));
    for (const char* name : {"modes.db", "modes.db-wal", "modes.db-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // A file that is there already keeps its mode.
    testkit::write_file(dir_ / "kept.db", "");
    ::chmod((dir_ / "kept.db").c_str(), 0640);
    // The returned database is a temporary, so the file is opened and closed again within this
    // line.
    ASSERT_TRUE(Database::open((dir_ / "kept.db").string()));
    struct stat kept {};
    ASSERT_EQ(::stat((dir_ / "kept.db").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0640u);

    // Closing folds the journal in; later calls fail instead of touching a dead connection.
    *opened = Database();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "modes.db-wal"));
    EXPECT_EQ(opened->exec("SELECT 1").error(), "database is closed");
    EXPECT_EQ(opened->prepare("SELECT 1").error(), "database is closed");
    // This call returns a plain number and has no way to report an error, so a closed database
    // gives 0.
    EXPECT_EQ(opened->last_insert_rowid(), 0);
}

TEST_F(Sqlite, ErrorsCarrySqliteMessages) {
    auto bad_prepare = db_.prepare("SELECT nope FROM missing");
    ASSERT_FALSE(bad_prepare);
    EXPECT_EQ(bad_prepare.error(), "no such table: missing");

    auto bad_batch =
        db_.exec("CREATE TABLE t (x INTEGER PRIMARY KEY); INSERT INTO t VALUES (1); INSERT INTO t VALUES (1);");
    ASSERT_FALSE(bad_batch);
    EXPECT_EQ(bad_batch.error(), "UNIQUE constraint failed: t.x");
    // The statements of the batch before the failing one took effect.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 1);

    // The batch left a row with x = 1, which the duplicate insert at the end of this test runs
    // into.
    auto stmt = db_.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(stmt);
    // Parameters count from 1 and the statement has only ?1. The failed bind does not spoil the
    // statement: it is bound and run right after.
    auto out_of_range = stmt->bind(2, std::int64_t{5});
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error(), "column index out of range");
    ASSERT_TRUE(stmt->bind(1, 1));
    auto duplicate = stmt->run();
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: t.x");
}

TEST_F(Sqlite, NumberedParametersBindEveryType) {
    // The numbers are out of order on purpose: column 0 shows the third value and column 1 the
    // first. Binding by place in the text instead of by number would mix them up.
    auto stmt = db_.prepare("SELECT ?3, ?1, ?2, typeof(?4), ?5, ?6, typeof(?7), ?8");
    ASSERT_TRUE(stmt) << stmt.error();
    const std::optional<double> some = 2.5;
    // An empty optional binds NULL, while one that holds a value binds the value.
    const std::optional<std::int64_t> none;
    // The first value is -(2^53 + 1), the first integer a double cannot hold, so a detour through
    // double would return it changed by one. The final true is stored as the integer 1.
    ASSERT_TRUE(stmt->bind_all(std::int64_t{-9007199254740993}, 1.25, std::string("text"), tolvek::sqlite::null, some,
                               std::string_view(""), none, true));
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->column_text(0), "text");
    EXPECT_EQ(stmt->column_int64(1), -9007199254740993);  // beyond double precision: kept exactly
    EXPECT_EQ(stmt->column_double(2), 1.25);
    EXPECT_EQ(stmt->column_text(3), "null");
    EXPECT_EQ(stmt->column_double(4), 2.5);
    EXPECT_EQ(stmt->column_text(5), "");  // the empty text is a text, not NULL
    EXPECT_EQ(stmt->column_text(6), "null");
    EXPECT_EQ(stmt->column_int64(7), 1);
    EXPECT_EQ(stmt->step(), false);
}

// One typed read and whether it should succeed. read_ok reports success alone; values are compared
// separately in the test.
struct ReadCase {
    const char* name;
    int column;  // 0 INTEGER 7, 1 REAL 1.5, 2 TEXT 'x', 3 NULL, 4 BLOB
    std::function<bool(const Statement&)> read_ok;
    bool expected_ok;
};

TEST_F(Sqlite, TypedReadsAreStrictExceptIntegerToDouble) {
    auto stmt = db_.prepare("SELECT 7, 1.5, 'x', NULL, x'00ff'");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->column_type(0), ValueType::integer);
    EXPECT_EQ(stmt->column_type(4), ValueType::blob);
    EXPECT_EQ(stmt->column_double(0), 7.0);
    // Reading NULL as an optional is a success holding an empty optional, which differs from the
    // error that the plain read gives.
    EXPECT_EQ(stmt->column_optional_int64(3).value(), std::optional<std::int64_t>{});
    EXPECT_EQ(stmt->column_optional_text(2).value(), std::optional<std::string>{"x"});

    // Each helper returns a function that outlives the call, so the column number is captured by
    // value.
    const auto int64 = [](int c) { return [c](const Statement& s) { return s.column_int64(c).has_value(); }; };
    const auto real = [](int c) { return [c](const Statement& s) { return s.column_double(c).has_value(); }; };
    const auto text = [](int c) { return [c](const Statement& s) { return s.column_text(c).has_value(); }; };
    const auto opt_int = [](int c) {
        return [c](const Statement& s) { return s.column_optional_int64(c).has_value(); };
    };
    const auto opt_real = [](int c) {
        return [c](const Statement& s) { return s.column_optional_double(c).has_value(); };
    };
    // SQLite's own column functions would convert, for example 7 to '7' or 'x' to 0; here such
    // reads have to fail. An optional read forgives NULL but no other wrong type. Column 5 is one
    // past the last index, 4.
    const std::vector<ReadCase> cases = {
        {"int of INTEGER", 0, int64(0), true},
        {"int of REAL", 1, int64(1), false},
        {"int of TEXT", 2, int64(2), false},
        {"int of NULL", 3, int64(3), false},
        {"double of INTEGER", 0, real(0), true},
        {"double of TEXT", 2, real(2), false},
        {"double of NULL", 3, real(3), false},
        {"text of INTEGER", 0, text(0), false},
        {"text of NULL", 3, text(3), false},
        {"text of BLOB", 4, text(4), false},
        {"optional int of NULL", 3, opt_int(3), true},
        {"optional int of TEXT", 2, opt_int(2), false},
        {"optional double of INTEGER", 0, opt_real(0), true},
        {"int past the last column", 5, int64(5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read_ok(*stmt), c.expected_ok) << c.name;

    auto wrong = stmt->column_text(3);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid column type NULL at index 3 (NULL), expected TEXT");
}

TEST_F(Sqlite, StatementsAreReusedAfterRunAndReset) {
    ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)"));
    auto insert = db_.prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(insert);
    for (const char* v : {"a", "b", "c"}) {
        // SQLite refuses to bind to a statement that is still stepping. The second and third
        // rounds work without a reset() here only because run() leaves the statement ready for
        // reuse.
        ASSERT_TRUE(insert->bind(1, v));
        ASSERT_TRUE(insert->run());
        // Counts the rows of the latest statement and not a running total: 1 in each round, and 3
        // after the UPDATE at the end.
        EXPECT_EQ(db_.changes(), 1);
    }
    EXPECT_EQ(db_.last_insert_rowid(), 3);

    auto select = db_.prepare("SELECT v FROM t WHERE id >= ?1 ORDER BY id");
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->bind(1, 2));
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_text(0), "b");
    // Reset in the middle of the rows: the next step starts again, with the same binding.
    select->reset();
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_text(0), "b");
    // A reset keeps the bound values, so clearing them is a separate step.
    select->reset();
    select->clear_bindings();  // ?1 is NULL now: no id compares >= NULL
    EXPECT_EQ(select->step(), false);

    ASSERT_TRUE(db_.exec("UPDATE t SET v = 'z'"));
    EXPECT_EQ(db_.changes(), 3);
}

TEST_F(Sqlite, TransactionRollsBackUnlessCommitted) {
    ASSERT_TRUE(db_.exec("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
    {
        // The guard lives in this inner block, and leaving it without commit() is what rolls the
        // insert back.
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx) << tx.error();
        EXPECT_TRUE(db_.in_transaction());
        ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (1)"));
    }
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);

    {
        // An immediate transaction takes the write lock at once, not at its first write.
        auto tx = Transaction::begin(db_, TransactionMode::immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(tx->commit());
        EXPECT_FALSE(tx->commit());  // a finished transaction cannot commit twice
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 1);

    // A failing statement inside: the guard undoes the statements before it too.
    {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (2)"));
        // The failed insert undoes only itself and leaves the transaction open with row 2 in it.
        // Leaving the block removes row 2, so the count stays at 1.
        ASSERT_FALSE(db_.exec("INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 1);

    // Schema changes are transactional as well.
    {
        auto tx = Transaction::begin(db_);
        ASSERT_TRUE(db_.exec("ALTER TABLE t ADD COLUMN y TEXT"));
    }
    auto columns = db_.table_info("t");
    ASSERT_TRUE(columns);
    // The added column y was rolled back, which leaves x alone.
    EXPECT_EQ(columns->size(), 1u);
}

TEST_F(Sqlite, WalAndBusyTimeout) {
    auto mode = db_.enable_wal();
    ASSERT_TRUE(mode) << mode.error();
    EXPECT_EQ(*mode, "wal");
    auto memory = Database::open(":memory:");
    ASSERT_TRUE(memory);
    // An in-memory database cannot use WAL. The call still succeeds and reports the mode in force,
    // so a caller that needs WAL has to compare the text.
    EXPECT_EQ(memory->enable_wal(), "memory");

    ASSERT_TRUE(db_.exec("CREATE TABLE t (x INTEGER)"));
    auto other = Database::open((dir_ / "test.db").string());
    ASSERT_TRUE(other);
    // Takes the write lock without writing anything. The guard is declared after its connection,
    // so it rolls back before that connection closes.
    auto writer = Transaction::begin(*other, TransactionMode::immediate);
    ASSERT_TRUE(writer);

    ASSERT_TRUE(db_.set_busy_timeout(100));
    const auto start = std::chrono::steady_clock::now();
    auto blocked = Transaction::begin(db_, TransactionMode::immediate);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "database is locked");
    // The time-out is 100 ms, and the 10 ms below it allow for coarse timers.
    EXPECT_GE(waited, std::chrono::milliseconds(90));  // it waited for the other writer first

    // WAL lets a reader in while the other connection holds the write lock.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(Sqlite, TableInfoListsColumnsInOrder) {
    ASSERT_TRUE(
        db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', v REAL)"));
    auto columns = db_.table_info("t");
    ASSERT_TRUE(columns) << columns.error();
    // The default is kept as SQL text, so an empty string appears as two quote characters, while
    // no default is nullopt. The last number is the column's place in the primary key, or 0
    // outside it. SQLite does not mark id as NOT NULL, since that was not written in the CREATE.
    const std::vector<ColumnInfo> expected = {
        {0, "id", "INTEGER", false, std::nullopt, 1},
        {1, "name", "TEXT", true, "''", 0},
        {2, "v", "REAL", false, std::nullopt, 0},
    };
    EXPECT_EQ(*columns, expected);

    // An unknown table is no error but an empty list, so a caller tells that a table is missing by
    // empty().
    auto missing = db_.table_info("absent");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    // The name is bound, never pasted into the SQL.
    auto hostile = db_.table_info("t); DROP TABLE t; --");
    ASSERT_TRUE(hostile);
    EXPECT_TRUE(hostile->empty());
    // The table t still being listed shows that the text after the semicolon was not run.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 1);
}

}  // namespace
