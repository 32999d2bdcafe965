/*
 * Tests the SQLite store for trades, funding samples, spread samples and delisting lists against
 * real files in a temporary folder. A test usually opens the store through the fixture, writes
 * through its methods and reads back through them, while Raw opens a second connection to the same
 * file to lay out old tables beforehand or to inspect stored rows and column types. Pruning and
 * the stored fetch and processing times depend on the current time, so those tests install a
 * TestClock. Copies of a store share one connection, which the last test exercises from several
 * threads.
 */
#include "trade_db/trade_db.hpp"

#include "base/log.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

namespace {

using tolvek::DelistingPair;
using tolvek::FrRealtimeEntry;
using tolvek::SpreadSample;
using tolvek::TradeDb;
using tolvek::TradeFill;
using tolvek::TradeRecord;
using tolvek::sqlite::Database;

constexpr std::int64_t kDayMs = 86'400'000;
// The instant given to TestClock, so that prune cutoffs and stored processing times can be stated
// exactly. Tests without a clock use it merely as a plausible timestamp.
constexpr std::int64_t kNow = 1'750'000'000'000;

// A second connection to the same file, for setting up old layouts and looking at raw rows.
class Raw {
public:
    // Opening a path where no file exists creates one, which the migration tests need to lay out
    // an old schema before TradeDb first sees it. EXPECT is used because gtest's ASSERT macros
    // return from the function and cannot stand in a constructor.
    explicit Raw(const std::filesystem::path& path) {
        auto opened = Database::open(path.string());
        EXPECT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
    }
    // ASSERT leaves just this helper: after a failing statement the calling test is marked as
    // failed but runs on with whatever state the file then has.
    void exec(const std::string& sql) {
        auto r = db_.exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error();
    }
    std::vector<std::string> names(const std::string& table) {
        std::vector<std::string> out;
        // Held in a local so that the list outlives the temporary result while the loop walks it.
        // The order is that of the table, which lets tests compare whole schemas.
        const auto columns = db_.table_info(table).value();
        for (const auto& c : columns) out.push_back(c.name);
        return out;
    }
    // The first column of every row, as text (NULL as "NULL").
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto stmt = db_.prepare(sql);
        EXPECT_TRUE(stmt) << sql << ": " << stmt.error();
        if (!stmt) return out;
        // A step error counts as the end of the rows, so a read that breaks off shows up as a
        // shorter list rather than with a message of its own.
        while (stmt->step().value_or(false)) {
            switch (stmt->column_type(0)) {
                case tolvek::sqlite::ValueType::null:
                    out.push_back("NULL");
                    break;
                case tolvek::sqlite::ValueType::integer:
                    out.push_back(std::to_string(*stmt->column_int64(0)));
                    break;
                case tolvek::sqlite::ValueType::real:
                    // fmt writes the shortest text that reads back as the same double, so 0.1
                    // gives "0.1" rather than a fixed number of decimals.
                    out.push_back(fmt::format("{}", *stmt->column_double(0)));
                    break;
                default:
                    // Text and blob values end here; one that yields no text becomes "?".
                    out.push_back(stmt->column_text(0).value_or("?"));
            }
        }
        return out;
    }
    std::string one(const std::string& sql) {
        auto rows = column(sql);
        return rows.empty() ? "<none>" : rows.front();
    }
    Database& db() { return db_; }

private:
    Database db_;
};

TradeRecord sample_trade(std::int64_t timestamp_ms, std::string tab = "tab") {
    TradeRecord t;
    t.timestamp_ms = timestamp_ms;
    t.tab_name = std::move(tab);
    t.symbol_a = "BTCUSDT";
    t.symbol_b = "btc_jpy";
    t.exchange_a = "bybit";
    t.exchange_b = "bitbank";
    t.product_type_a = "USDT-FUTURES";
    t.product_type_b = "SPOT";
    t.direction = "a_buy_b_sell";
    t.order_size = 0.01;
    t.order_price_a = 60000.5;
    t.order_price_b = 60100.25;
    t.order_price_a_raw = 60000.5;
    t.order_price_b_raw = 9015037.5;
    t.order_edge_pct = 0.17;
    t.usdjpy = 150.0;
    t.is_auto = true;
    t.result_a = "OK";
    t.result_b = "OK";
    t.pending = true;
    t.pending_a = true;
    t.pending_b = true;
    t.order_id_a = "oid-a";
    t.order_id_b = "oid-b";
    t.account_id_a = "acc-a";
    t.account_id_b = "acc-b";
    return t;
}

// The database assigns the id, so a record read back has one while the record passed in does not.
// Clearing it lets operator== compare the remaining fields.
TradeRecord without_id(TradeRecord t) {
    t.id.reset();
    return t;
}

// gtest builds a new fixture object for each test, so each starts with its own temporary folder
// and no trades.db in it.
class TradeDbTest : public ::testing::Test {
protected:
    std::filesystem::path path() const { return dir_ / "trades.db"; }
    // Can be called again within a test to reopen the same path, which is how the persistence and
    // migration tests get a second look at the file.
    TradeDb open() {
        auto db = TradeDb::open(path());
        EXPECT_TRUE(db) << db.error();
        return std::move(db.value());
    }

    testkit::TempDir dir_;
};

// ---- file and schema ----

const std::vector<std::string> kTradeColumns = {"id",
                                                "timestamp_ms",
                                                "tab_name",
                                                "symbol_a",
                                                "symbol_b",
                                                "exchange_a",
                                                "exchange_b",
                                                "product_type_a",
                                                "product_type_b",
                                                "direction",
                                                "order_size",
                                                "order_price_a",
                                                "order_price_b",
                                                "order_price_a_raw",
                                                "order_price_b_raw",
                                                "order_edge_pct",
                                                "fill_size_a",
                                                "fill_size_b",
                                                "fill_price_a",
                                                "fill_price_b",
                                                "fill_edge_pct",
                                                "fee_a",
                                                "fee_b",
                                                "fee_currency_a",
                                                "fee_currency_b",
                                                "usdjpy",
                                                "pnl_usdt",
                                                "pnl_jpy",
                                                "is_auto",
                                                "result_a",
                                                "result_b",
                                                "error",
                                                "pending",
                                                "pending_a",
                                                "pending_b",
                                                "order_id_a",
                                                "order_id_b",
                                                "account_id_a",
                                                "account_id_b",
                                                "pnl_usdt_all",
                                                "pnl_jpy_all"};

TEST_F(TradeDbTest, FreshFileHasFullSchemaInWalMode) {
    // Installed before open(), since the message checked below is logged while opening.
    tolvek::log::Capture capture;
    auto db = open();
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "TradeDb: opening " + path().string()));

    Raw raw(path());
    // WAL mode is recorded in the file itself, so this separate connection sees what TradeDb set.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    // Names starting with sqlite_ belong to SQLite, such as the sqlite_sequence table it keeps for
    // AUTOINCREMENT, and are left out.
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                         "ORDER BY name"),
              (std::vector<std::string>{"binance_perp_delisting_announcements", "binance_spot_delisting_announcements",
                                        "bitget_perp_delisting_announcements", "bitget_spot_delisting_announcements",
                                        "bybit_perp_delisting_announcements", "bybit_spot_delisting_announcements",
                                        "fr_realtime_history", "kucoin_delisting_announcements",
                                        "okx_perp_delisting_announcements", "spread_history", "trades"}));
    // Indexes that SQLite creates by itself for PRIMARY KEY or UNIQUE have a NULL sql column, so
    // the filter leaves those that come from a CREATE INDEX.
    EXPECT_EQ(
        raw.column("SELECT name || ':' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                   "ORDER BY name"),
        (std::vector<std::string>{
            "idx_bb_spot_delist_publish:bybit_spot_delisting_announcements", "idx_fr_rt_key_ts:fr_realtime_history",
            "idx_kc_delist_release_time:kucoin_delisting_announcements", "idx_spread_key_ts:spread_history"}));

    EXPECT_EQ(raw.names("trades"), kTradeColumns);
    EXPECT_EQ(raw.names("fr_realtime_history"),
              (std::vector<std::string>{"id", "exchange", "symbol", "timestamp_ms", "rate", "next_settlement_ms",
                                        "interval_hours", "theoretical_fr"}));
    EXPECT_EQ(
        raw.names("spread_history"),
        (std::vector<std::string>{"id", "exchange_a", "product_type_a", "exchange_b", "product_type_b", "symbol_a",
                                  "symbol_b", "timestamp_ms", "edge1", "edge2", "oi_a", "oi_b", "edge_mark"}));
    EXPECT_EQ(raw.names("binance_perp_delisting_announcements"),
              (std::vector<std::string>{"symbol", "delivery_date_ms", "fetched_at_ms"}));

    // Types and defaults of the columns the migrations add match those of the create statement.
    auto trades = raw.db().table_info("trades").value();
    // Positions count from 0 in kTradeColumns: 32 is pending, 37 account_id_a and 40 pnl_jpy_all.
    // Inserting a column before them moves these indexes. A default is given as SQL text, so an
    // empty string shows as two quotes.
    EXPECT_EQ(trades[32].type, "INTEGER");
    EXPECT_TRUE(trades[32].not_null);
    EXPECT_EQ(trades[32].default_value, "0");
    EXPECT_EQ(trades[40].type, "REAL");
    EXPECT_TRUE(trades[40].not_null);
    EXPECT_EQ(trades[37].default_value, "''");
}

TEST_F(TradeDbTest, ReopeningAnUpToDateFileKeepsEverything) {
    {
        auto db = open();
        ASSERT_TRUE(db.insert_trade(sample_trade(kNow)));
        ASSERT_TRUE(db.insert_fr_realtime("bybit", "BTCUSDT", kNow, 0.0001, kNow + 3600000, 8));
        ASSERT_TRUE(db.insert_spread_sample("bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", "BTCUSDT", "BTC-USDT-SWAP",
                                            kNow, 0.1, 0.2, 10, 20, 0.3));
        ASSERT_TRUE(db.replace_okx_perp_delistings({{"ABC-USDT-SWAP", kNow + kDayMs}}));
    }
    // The block above has closed its handle, so the next open() meets an existing file. Adding a
    // column rewrites the stored CREATE text, so equal text shows that none was added, and the row
    // counts below would expose a table that was dropped and created anew.
    const auto schema_before = Raw(path()).column("SELECT sql FROM sqlite_master ORDER BY name");
    auto db = open();
    EXPECT_EQ(Raw(path()).column("SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
    EXPECT_EQ(db.count_trades(), 1);
    EXPECT_EQ(db.fr_realtime_history("bybit", "BTCUSDT", 0)->size(), 1u);
    EXPECT_EQ(db.spread_history("bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", "BTCUSDT", "BTC-USDT-SWAP", 0)->size(),
              1u);
    EXPECT_EQ(db.okx_perp_delistings()->size(), 1u);
}

// Lays out three tables in older forms, as each takes a different path on opening: trades grows
// from 30 to 41 columns and keeps its row, spread_history is replaced and loses its row, and the
// funding table gains three columns around a kept row.
TEST_F(TradeDbTest, OldFileIsMigrated) {
    {
        Raw raw(path());
        // Trades from before the pending flags, order and account ids, fee currencies and all-fills profit.
        raw.exec(R"(CREATE TABLE trades (
            id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp_ms INTEGER NOT NULL, tab_name TEXT NOT NULL,
            symbol_a TEXT NOT NULL, symbol_b TEXT NOT NULL, exchange_a TEXT NOT NULL, exchange_b TEXT NOT NULL,
            product_type_a TEXT NOT NULL, product_type_b TEXT NOT NULL, direction TEXT NOT NULL,
            order_size REAL NOT NULL, order_price_a REAL NOT NULL, order_price_b REAL NOT NULL,
            order_price_a_raw REAL NOT NULL DEFAULT 0, order_price_b_raw REAL NOT NULL DEFAULT 0,
            order_edge_pct REAL NOT NULL, fill_size_a REAL NOT NULL DEFAULT 0, fill_size_b REAL NOT NULL DEFAULT 0,
            fill_price_a REAL NOT NULL DEFAULT 0, fill_price_b REAL NOT NULL DEFAULT 0,
            fill_edge_pct REAL NOT NULL DEFAULT 0, fee_a REAL NOT NULL DEFAULT 0, fee_b REAL NOT NULL DEFAULT 0,
            usdjpy REAL NOT NULL DEFAULT 0, pnl_usdt REAL NOT NULL DEFAULT 0, pnl_jpy REAL NOT NULL DEFAULT 0,
            is_auto INTEGER NOT NULL DEFAULT 0, result_a TEXT NOT NULL DEFAULT '', result_b TEXT NOT NULL DEFAULT '',
            error TEXT NOT NULL DEFAULT ''))");
        // Names the columns that have no default, plus the two profits that the migration has to
        // carry over.
        raw.exec(
            "INSERT INTO trades (timestamp_ms, tab_name, symbol_a, symbol_b, exchange_a, exchange_b, "
            "product_type_a, product_type_b, direction, order_size, order_price_a, order_price_b, "
            "order_edge_pct, pnl_usdt, pnl_jpy) VALUES (1000, 'old', 'ETHUSDT', 'ETHUSDT', 'bybit', "
            "'binance_perp', 'USDT-FUTURES', 'USDT-FUTURES', 'a_sell_b_buy', 1, 3000, 3001, 0.03, 1.5, 225)");
        // Spread history keyed by tab.
        raw.exec(
            "CREATE TABLE spread_history (id INTEGER PRIMARY KEY, tab_id INTEGER, timestamp_ms INTEGER, "
            "edge1 REAL, edge2 REAL)");
        // A row of this layout knows just a tab number, not the venues and symbols that samples
        // are looked up by, and the count after opening is expected to be 0.
        raw.exec("INSERT INTO spread_history (tab_id, timestamp_ms, edge1, edge2) VALUES (1, 5, 0.1, 0.2)");
        // Funding samples with the first five columns only.
        raw.exec(
            "CREATE TABLE fr_realtime_history (id INTEGER PRIMARY KEY AUTOINCREMENT, exchange TEXT NOT NULL, "
            "symbol TEXT NOT NULL, timestamp_ms INTEGER NOT NULL, rate REAL NOT NULL)");
        raw.exec(
            "INSERT INTO fr_realtime_history (exchange, symbol, timestamp_ms, rate) VALUES ('bybit', 'BTCUSDT', "
            "7, 0.0002)");
    }
    auto db = open();

    auto trades = db.recent_trades(10, 0);
    ASSERT_TRUE(trades) << trades.error();
    ASSERT_EQ(trades->size(), 1u);
    const auto& old = trades->front();
    EXPECT_EQ(old.tab_name, "old");
    EXPECT_FALSE(old.pending || old.pending_a || old.pending_b);  // old trades count as finalized
    EXPECT_EQ(
        old.order_id_a + old.order_id_b + old.account_id_a + old.account_id_b + old.fee_currency_a + old.fee_currency_b,
        "");
    // The all-fills profit takes over the older profit, so an old row keeps its share in the
    // totals of mode "all" instead of counting as 0.
    EXPECT_EQ(old.pnl_usdt_all, 1.5);
    EXPECT_EQ(old.pnl_jpy_all, 225);
    // Numbering continues after the migrated row. The new trade is still pending, so the totals on
    // the next line are those of the old row alone.
    EXPECT_EQ(db.insert_trade(sample_trade(2000)), 2);
    EXPECT_EQ(db.pnl_totals("all").value(), std::pair(1.5, 225.0));

    Raw raw(path());
    EXPECT_EQ(raw.names("trades").size(), 41u);
    EXPECT_EQ(raw.names("spread_history").size(), 13u);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM spread_history"), "0");

    auto samples = db.fr_realtime_history("bybit", "BTCUSDT", 0);
    ASSERT_TRUE(samples);
    // What the old row lacks reads as 0 for the settlement time and the interval, and as no value
    // for the theoretical rate.
    EXPECT_EQ(*samples, (std::vector<FrRealtimeEntry>{{7, 0.0002, 0, 0, std::nullopt}}));
    EXPECT_EQ(raw.names("fr_realtime_history").size(), 8u);
}

TEST_F(TradeDbTest, FileInterruptedBetweenTheAllFillsColumnsIsCompleted) {
    {
        // What an interrupted migration left behind: pnl_usdt_all added, pnl_jpy_all and the copy not.
        auto db = open();
        // A settled trade with profits of 2 and 300, so that the copy into the all-fills columns
        // has something to bring back.
        ASSERT_TRUE(db.insert_trade([] {
            auto t = sample_trade(1000);
            t.pending = t.pending_a = t.pending_b = false;
            t.pnl_usdt = 2;
            t.pnl_jpy = 300;
            return t;
        }()));
        Raw raw(path());
        // Dropping the last column and zeroing the one before it recreates the state between the
        // two steps that add them.
        raw.exec("ALTER TABLE trades DROP COLUMN pnl_jpy_all");
        raw.exec("UPDATE trades SET pnl_usdt_all = 0");
        ASSERT_EQ(raw.names("trades").back(), "pnl_usdt_all");
        // Without the second column no trade can be recorded.
        EXPECT_FALSE(db.insert_trade(sample_trade(2000)));
    }
    auto db = open();
    // The missing column is added and both profits are copied although pnl_usdt_all was already
    // there: the first trade goes from 0 back to 2 and 300. Id 2 on the next line shows that the
    // refused insert used up no id, and being pending the new trade adds nothing to the totals.
    EXPECT_EQ(Raw(path()).names("trades"), kTradeColumns);
    EXPECT_EQ(db.insert_trade(sample_trade(3000)), 2);
    auto totals = db.pnl_totals("all");
    ASSERT_TRUE(totals);
    EXPECT_EQ(*totals, std::pair(2.0, 300.0));
}

TEST_F(TradeDbTest, FailingMigrationStepLeavesItsTableAsItWas) {
    {
        // Column names compare exactly, so the upper-case PENDING_A is not seen and adding pending_a
        // collides with it after pending was already added.
        std::string create = "CREATE TABLE trades (id INTEGER PRIMARY KEY AUTOINCREMENT";
        // Starts at 1 because id is already in the text. The columns get neither type nor
        // constraint, as this test is about their names.
        for (std::size_t i = 1; i < kTradeColumns.size(); ++i) {
            const auto& name = kTradeColumns[i];
            if (name == "pending") continue;
            create += ", " + (name == "pending_a" ? std::string("PENDING_A") : name);
        }
        Raw(path()).exec(create + ")");
    }
    auto db = TradeDb::open(path());
    ASSERT_FALSE(db);
    // SQLite compares column names without regard to case, unlike the exact check of the
    // migration, so adding the column is refused and SQLite's message is passed on unchanged.
    EXPECT_EQ(db.error(), "duplicate column name: pending_a");
    const auto names = Raw(path()).names("trades");
    EXPECT_EQ(std::count(names.begin(), names.end(), "pending"), 0);  // rolled back with the failed step
    // PENDING_A is still there, so pending is the one name absent: 40 of 41.
    EXPECT_EQ(names.size(), kTradeColumns.size() - 1);
}

// This layout already has the pair keys, so its row survives and the missing edge_mark reads as no
// value, unlike the tab-keyed layout in OldFileIsMigrated, whose row is dropped.
TEST_F(TradeDbTest, SpreadHistoryWithOpenInterestKeepsRowsAndGainsMarkEdge) {
    {
        Raw raw(path());
        raw.exec(
            "CREATE TABLE spread_history (id INTEGER PRIMARY KEY AUTOINCREMENT, exchange_a TEXT NOT NULL, "
            "product_type_a TEXT NOT NULL, exchange_b TEXT NOT NULL, product_type_b TEXT NOT NULL, "
            "symbol_a TEXT NOT NULL, symbol_b TEXT NOT NULL, timestamp_ms INTEGER NOT NULL, edge1 REAL NOT NULL, "
            "edge2 REAL NOT NULL, oi_a REAL NOT NULL DEFAULT 0, oi_b REAL NOT NULL DEFAULT 0)");
        raw.exec(
            "INSERT INTO spread_history (exchange_a, product_type_a, exchange_b, product_type_b, symbol_a, "
            "symbol_b, timestamp_ms, edge1, edge2, oi_a, oi_b) VALUES ('a', 'p', 'b', 'q', 'X', 'Y', 10, 1, 2, 3, 4)");
    }
    auto db = open();
    auto rows = db.spread_history("a", "p", "b", "q", "X", "Y", 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<SpreadSample>{{10, 1, 2, 3, 4, std::nullopt}}));
}

TEST_F(TradeDbTest, OpenFailsWithSqliteMessage) {
    // SQLite creates a missing file but not a missing folder, and open() does not create one
    // either.
    auto db = TradeDb::open(dir_ / "missing-folder" / "trades.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "unable to open database file");

    // SQLite looks at a file's header when a statement first touches it, not when the handle is
    // made, so this message comes from work that TradeDb::open does after connecting. Opening must
    // fail here rather than at the first later query.
    testkit::write_file(path(), "this is not a database, just some bytes that fill a header page........");
    auto garbage = TradeDb::open(path());
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "file is not a database");
}

// The database goes into the folder of the executable. A bare name has an empty parent path, so it
// gives the same relative trades.db as an unknown executable path, which then resolves against the
// working folder.
TEST(TradeDbPath, BesideTheExecutableElseWorkingFolder) {
    EXPECT_EQ(tolvek::trade_db_path_for(std::filesystem::path("/opt/tolvek/tolvek")), "/opt/tolvek/trades.db");
    EXPECT_EQ(tolvek::trade_db_path_for(std::filesystem::path("tolvek")), "trades.db");
    EXPECT_EQ(tolvek::trade_db_path_for(std::nullopt), "trades.db");
}

// ---- trades ----

TEST_F(TradeDbTest, InsertGivesSequentialIdsAndReadsBackEqual) {
    // The records differ in their optional parts so that a column bound to the wrong field can
    // show in the comparison: the first sets a fee currency, an error and a negative all-fills
    // profit, while the second blanks its ids, clears is_auto and uses a balancer direction.
    auto db = open();
    auto first = sample_trade(1000, "one");
    first.fee_currency_a = "USDT";
    first.pnl_usdt_all = -0.25;
    first.error = "leg B failed";
    auto second = sample_trade(2000, "two");
    second.order_id_a = second.order_id_b = second.account_id_a = second.account_id_b = "";
    second.is_auto = false;
    second.direction = std::string(tolvek::trade_kind_text(tolvek::TradeKind::balancer_b_sell));
    EXPECT_EQ(db.insert_trade(first), 1);
    EXPECT_EQ(db.insert_trade(second), 2);
    EXPECT_EQ(db.insert_trade(sample_trade(3000, "three")), 3);

    auto pending = db.pending_trades();
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->size(), 3u);
    EXPECT_EQ((*pending)[0].id, 1);
    // Comparing doubles exactly works because SQLite stores REAL in the same 8-byte format, so
    // nothing is rounded on the way.
    EXPECT_EQ(without_id((*pending)[0]), first);
    EXPECT_EQ(without_id((*pending)[1]), second);

    // Empty texts are stored as texts, not NULL.
    Raw raw(path());
    // typeof tells an empty text from NULL, a difference the store's reader hides: it returns ""
    // for a NULL account id or fee currency as well.
    EXPECT_EQ(raw.one("SELECT typeof(order_id_a) || typeof(account_id_b) || typeof(fee_currency_b) FROM trades "
                      "WHERE id = 2"),
              "texttexttext");
}

TEST_F(TradeDbTest, FillUpdatesStoreOneLegAndIgnoreEmptyFills) {
    auto db = open();
    ASSERT_EQ(db.insert_trade(sample_trade(1000)), 1);
    const auto before = db.pending_trades().value().front();

    // A fill counts if its size is above 0: zero, negative and NaN sizes return success yet write
    // nothing, and the leg stays pending. NaN needs care because it compares false with both > 0
    // and <= 0, so a guard that skips on size <= 0 would let it through.
    ASSERT_TRUE(db.update_fill_a(1, TradeFill{0, 60000, 0.1, "USDT"}));
    ASSERT_TRUE(db.update_fill_b(1, TradeFill{-1, 60000, 0.1, "USDT"}));
    ASSERT_TRUE(db.update_fill_a(1, TradeFill{std::nan(""), 60000, 0.1, "USDT"}));
    EXPECT_EQ(db.pending_trades().value().front(), before);

    // Any record with the four fields of the fill summary is accepted.
    struct Summary {
        double filled_qty, avg_price, fee;
        std::string fee_currency;
        int fills_count;
    };
    ASSERT_TRUE(db.update_fill_a(1, Summary{0.5, 60010.5, 0.03, "USDT", 2}));
    auto after_a = db.pending_trades().value().front();
    EXPECT_EQ(after_a.fill_size_a, 0.5);
    EXPECT_EQ(after_a.fill_price_a, 60010.5);
    EXPECT_EQ(after_a.fee_a, 0.03);
    EXPECT_EQ(after_a.fee_currency_a, "USDT");
    // A stored fill clears the flag of its own leg. The overall pending flag outlasts both fills,
    // since the trade is still listed by pending_trades after side B is stored; it takes
    // finalize_trade to clear it.
    EXPECT_FALSE(after_a.pending_a);
    EXPECT_TRUE(after_a.pending);
    EXPECT_TRUE(after_a.pending_b);
    EXPECT_EQ(after_a.fill_size_b, 0);

    ASSERT_TRUE(db.update_fill_b(1, TradeFill{0.49, 9000000, 10, "JPY"}));
    auto after_b = db.pending_trades().value().front();
    EXPECT_EQ(after_b.fill_size_b, 0.49);
    EXPECT_EQ(after_b.fee_currency_b, "JPY");
    EXPECT_FALSE(after_b.pending_b);
    EXPECT_EQ(after_b.fill_size_a, 0.5);  // side A untouched

    EXPECT_TRUE(db.update_fill_a(99, TradeFill{1, 1, 1, "X"}));  // no such row: nothing changes, no error
}

TEST_F(TradeDbTest, FinalizeClearsAllPendingFlags) {
    auto db = open();
    ASSERT_EQ(db.insert_trade(sample_trade(1000)), 1);
    ASSERT_EQ(db.insert_trade(sample_trade(2000)), 2);
    // After the id come the fill edge, the profit in USDT and JPY, then the all-fills profit in
    // USDT and JPY. The leg flags are cleared too although no fill was stored, so a trade cannot
    // stay half pending after this call.
    ASSERT_TRUE(db.finalize_trade(1, 0.12, 1.5, 225, 1.75, 262.5));  // fills never stored
    // An unknown id is no error: the call reports success and the other trades stay as they are.
    ASSERT_TRUE(db.finalize_trade(42, 0, 0, 0, 0, 0));

    auto pending = db.pending_trades().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, 2);
    // Limit 1 and offset 1: the newest trade, id 2 at time 2000, is skipped and id 1 remains.
    auto finalized = db.recent_trades(1, 1).value().front();
    EXPECT_EQ(finalized.id, 1);
    EXPECT_FALSE(finalized.pending || finalized.pending_a || finalized.pending_b);
    EXPECT_EQ(finalized.fill_edge_pct, 0.12);
    EXPECT_EQ(finalized.pnl_usdt, 1.5);
    EXPECT_EQ(finalized.pnl_jpy, 225);
    EXPECT_EQ(finalized.pnl_usdt_all, 1.75);
    EXPECT_EQ(finalized.pnl_jpy_all, 262.5);
}

TEST_F(TradeDbTest, PendingInIdOrderPagesNewestFirstCountIncludesPending) {
    auto db = open();
    // Inserted out of time order.
    for (std::int64_t ts : {3000, 1000, 4000, 2000}) ASSERT_TRUE(db.insert_trade(sample_trade(ts, std::to_string(ts))));
    // Ids follow insertion, so the times 3000, 1000, 4000 and 2000 have ids 1 to 4. Finalizing id
    // 3 takes time 4000 out of the pending list but not out of the pages or the count.
    ASSERT_TRUE(db.finalize_trade(3, 0, 0, 0, 0, 0));

    std::vector<std::int64_t> pending_ids;
    // Kept in a local because the loop needs the list to outlive the temporary result it comes
    // from.
    const auto pending = db.pending_trades().value();
    for (const auto& t : pending) pending_ids.push_back(*t.id);
    EXPECT_EQ(pending_ids, (std::vector<std::int64_t>{1, 2, 4}));

    // Two trades after skipping one. By time the list runs 4000, 3000, 2000, 1000, so ids 1 and 4
    // come back, an order that ids alone would not give.
    auto page = db.recent_trades(2, 1).value();
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].timestamp_ms, 3000);  // the newest (4000) is skipped
    EXPECT_EQ(page[1].timestamp_ms, 2000);
    EXPECT_EQ(db.recent_trades(100, 0)->size(), 4u);
    EXPECT_EQ(db.count_trades(), 4);
}

TEST_F(TradeDbTest, PnlTotalsSumFinalizedTradesByMode) {
    auto db = open();
    // SUM over no rows is NULL in SQL, yet the caller gets zeros rather than an error.
    EXPECT_EQ(db.pnl_totals("all").value(), std::pair(0.0, 0.0));
    ASSERT_TRUE(db.insert_trade(sample_trade(1000)));
    ASSERT_TRUE(db.insert_trade(sample_trade(2000)));
    auto still_pending = sample_trade(3000);
    // Large enough to stand out in any sum that took in a pending trade.
    still_pending.pnl_usdt = still_pending.pnl_usdt_all = 1000;
    ASSERT_TRUE(db.insert_trade(still_pending));
    auto inserted_final = sample_trade(4000);
    // Clears just the overall flag. Both leg flags stay set from sample_trade, yet the trade is
    // counted below, so the totals do not wait for the leg flags.
    inserted_final.pending = false;
    inserted_final.pnl_usdt = 0.5;
    inserted_final.pnl_jpy = 75;
    inserted_final.pnl_usdt_all = 0.25;
    inserted_final.pnl_jpy_all = 37.5;
    ASSERT_TRUE(db.insert_trade(inserted_final));
    EXPECT_EQ(db.pnl_totals("all").value(), std::pair(0.25, 37.5));  // a trade inserted already finalized
    ASSERT_TRUE(db.finalize_trade(1, 0, 1, 150, 2, 300));
    ASSERT_TRUE(db.finalize_trade(2, 0, -0.5, -75, 1, 150));

    // All fills: 0.25 + 2 + 1 = 3.25 and 37.5 + 300 + 150 = 487.5. Hedged: 0.5 + 1 - 0.5 = 1 and
    // 75 + 150 - 75 = 150. The pending 1000 is in neither.
    EXPECT_EQ(db.pnl_totals("all").value(), std::pair(3.25, 487.5));
    EXPECT_EQ(db.pnl_totals("hedged").value(), std::pair(1.0, 150.0));
    EXPECT_EQ(db.pnl_totals("All").value(), std::pair(1.0, 150.0));  // only the exact text selects all-fills
}

TEST_F(TradeDbTest, RowMapperToleratesNullIdsButNotNullNames) {
    {
        // A trades table written by another program, without the NOT NULL constraints.
        std::string create = "CREATE TABLE trades (id INTEGER PRIMARY KEY AUTOINCREMENT";
        // Columns without a declared type have no affinity, so SQLite keeps values as they are
        // given: order_size stays the INTEGER 1 and account_id_b the INTEGER 42, which a TEXT
        // column would have turned into '42'.
        for (std::size_t i = 1; i < kTradeColumns.size(); ++i) create += ", " + kTradeColumns[i];
        Raw raw(path());
        raw.exec(create + ")");
        raw.exec(
            "INSERT INTO trades (timestamp_ms, tab_name, symbol_a, symbol_b, exchange_a, exchange_b, "
            "product_type_a, product_type_b, direction, order_size, order_price_a, order_price_b, "
            "order_price_a_raw, order_price_b_raw, order_edge_pct, fill_size_a, fill_size_b, fill_price_a, "
            "fill_price_b, fill_edge_pct, fee_a, fee_b, fee_currency_a, fee_currency_b, usdjpy, pnl_usdt, "
            "pnl_jpy, pnl_usdt_all, pnl_jpy_all, is_auto, result_a, result_b, error, pending, pending_a, "
            "pending_b, order_id_a, order_id_b, account_id_a, account_id_b) VALUES (5, 't', 'a', 'b', 'x', "
            "'y', 'p', 'q', 'a_buy_b_sell', 1, 2, 3, 2, 3, 0.1, 0, 0, 0, 0, 0, 0, 0, NULL, 7, 150, 1, 2, 1, 2, "
            "1, 'OK', 'OK', '', 1, 1, 1, 'o1', 'o2', NULL, 42)");
    }
    // The expected column names are all present, so opening has none to add and the loose types
    // stay in place.
    auto db = open();
    auto rows = db.pending_trades();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].account_id_a, "");
    EXPECT_EQ((*rows)[0].account_id_b, "");  // an integer is not a text either
    EXPECT_EQ((*rows)[0].fee_currency_a, "");
    EXPECT_EQ((*rows)[0].order_size, 1.0);  // INTEGER read as a double

    // Account ids and fee currencies fall back to an empty text, but a missing tab name makes the
    // read fail, with the column named in the message, instead of handing out a trade without its
    // tab.
    Raw(path()).exec("UPDATE trades SET tab_name = NULL");
    auto broken = db.recent_trades(10, 0);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("tab_name"), std::string::npos) << broken.error();
    EXPECT_FALSE(db.pending_trades());
}

TEST(TradeKind, TextsRoundTripAndBalancerPrefix) {
    using tolvek::TradeKind;
    // Goes from kind to text and back, so that a spelling changed on one side alone is noticed.
    // Parsing is exact on letter case, as the upper-case text below is no kind.
    for (auto kind : {TradeKind::a_buy_b_sell, TradeKind::a_sell_b_buy, TradeKind::balancer_a_buy,
                      TradeKind::balancer_a_sell, TradeKind::balancer_b_buy, TradeKind::balancer_b_sell})
        EXPECT_EQ(tolvek::trade_kind_from_text(tolvek::trade_kind_text(kind)), kind);
    EXPECT_EQ(tolvek::trade_kind_text(TradeKind::balancer_a_sell), "balancer_a_sell");
    EXPECT_FALSE(tolvek::trade_kind_from_text("A_BUY_B_SELL"));
    EXPECT_TRUE(tolvek::is_balancer_direction("balancer_b_buy"));
    EXPECT_FALSE(tolvek::is_balancer_direction("a_sell_b_buy"));
}

// One conversion: the fee and the currency it was charged in, the traded symbol, the price in
// quote per unit of base, the fee expected in quote, and whether an unknown currency is logged.
struct FeeCase {
    double fee;
    const char* currency;
    const char* symbol;
    double price;
    double expected;
    bool warns;
};

// gtest finds this through the argument's namespace and prints the parameter with it; without it a
// failing case would be shown as raw bytes.
void PrintTo(const FeeCase& c, std::ostream* os) {
    *os << c.fee << " " << c.currency << " " << c.symbol;
}

class FeeInQuote : public ::testing::TestWithParam<FeeCase> {};

TEST_P(FeeInQuote, ConvertsBaseFeesAtThePrice) {
    const auto& c = GetParam();
    tolvek::log::Capture capture;
    // A base fee is multiplied by the price, a fee in the quote or in no named currency passes
    // unchanged, and one in another currency passes unchanged with a warning. DOUBLE_EQ allows a
    // few units in the last place, as such products are rounded.
    EXPECT_DOUBLE_EQ(tolvek::fee_in_quote(c.fee, c.currency, c.symbol, c.price, "bybit"), c.expected);
    EXPECT_EQ(capture.count("Unknown fee_currency"), c.warns ? 1u : 0u);
}

// 0.001 BTC at 60000 gives 60 USDT, and 0.0001 BTC at 9000000 gives 900 JPY. ETHBTC has ETH as its
// base, so 0.1 at 0.05 gives 0.005, but BTC does not count as its quote, so a fee of 1 BTC stays 1
// and warns. A fee of 0 BNB raises no warning, while 5 BNB on the same symbol does.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeeInQuote,
    ::testing::Values(FeeCase{0.001, "btc", "BTCUSDT", 60000, 60, false},  // base, either letter case
                      FeeCase{12, "JPY", "btc_jpy", 9e6, 12, false},       // quote after an underscore
                      FeeCase{0.0001, "BTC", "btc_jpy", 9e6, 900, false},  // base before the underscore
                      FeeCase{2, "usdt", "BTC_USDT", 60000, 2, false},     // quote falls back to USDT
                      FeeCase{0.1, "ETH", "ETHBTC", 0.05, 0.005, false},   // BTC suffix gives the base only
                      FeeCase{1, "BTC", "ETHBTC", 0.05, 1, true},          // ... and USDT as the quote
                      FeeCase{3, "USDC", "BTCUSDC", 60000, 3, false}, FeeCase{3, "USD", "BTCUSD", 60000, 3, false},
                      FeeCase{5, "TWD", "btc_twd", 2e6, 5, false},
                      FeeCase{0, "BNB", "ETHUSDT", 3000, 0, false},  // zero fee: no look at the currency
                      FeeCase{0.5, "", "ETHUSDT", 3000, 0.5, false}, FeeCase{5, "BNB", "ETHUSDT", 3000, 5, true}));

TEST(FeeInQuoteWarning, NamesCurrencySymbolVenueBaseAndQuote) {
    tolvek::log::Capture capture;
    // The currency and the symbol are logged as passed in, while the base and quote taken from the
    // symbol appear in upper case.
    EXPECT_EQ(tolvek::fee_in_quote(5, "bnb", "ethusdt", 3000, "binance_perp"), 5);
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                 "Unknown fee_currency 'bnb' for symbol ethusdt on binance_perp (expected ETH or "
                                 "USDT), treating as quote"));
}

// ---- real-time funding samples ----

TEST_F(TradeDbTest, FundingSamplesReadBackCaseInsensitiveFromSince) {
    auto db = open();
    // The later sample goes in first and the spelling is mixed, so the expected list shows both
    // the sort by time and the match without regard to case. ETHUSDT must stay out.
    ASSERT_TRUE(db.insert_fr_realtime("Bybit", "BTCUSDT", 2000, 0.0001, 9000, 8));
    ASSERT_TRUE(db.insert_fr_realtime("bybit", "btcusdt", 1000, -0.0002, 9000, 8));
    ASSERT_TRUE(db.insert_fr_realtime("bybit", "ETHUSDT", 1500, 0.0003, 9000, 8));
    Raw raw(path());
    // Naming just the four required columns leaves the others at their defaults: settlement time
    // and interval then read as 0, the theoretical rate as no value.
    raw.exec(
        "INSERT INTO fr_realtime_history (exchange, symbol, timestamp_ms, rate) VALUES ('bybit', 'BTCUSDT', "
        "3000, 1)");
    EXPECT_EQ(raw.column("SELECT exchange || '/' || symbol FROM fr_realtime_history ORDER BY id").front(),
              "Bybit/BTCUSDT");  // stored as passed

    auto all = db.fr_realtime_history("BYBIT", "BtcUsdt", 1000);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<FrRealtimeEntry>{{1000, -0.0002, 9000, 8, std::nullopt},
                                                  {2000, 0.0001, 9000, 8, std::nullopt},
                                                  {3000, 1.0, 0, 0, std::nullopt}}));
    // The start time is inclusive: 1000 itself was returned above, while 1001 leaves the samples
    // at 2000 and 3000.
    EXPECT_EQ(db.fr_realtime_history("bybit", "BTCUSDT", 1001)->size(), 2u);
    EXPECT_TRUE(db.fr_realtime_history("bybit", "BTCUSDT", 3001)->empty());
}

TEST_F(TradeDbTest, PruneKeepsSevenDaysExactly) {
    testkit::TestClock clock(kNow);
    auto db = open();
    // A sample exactly seven days old stays and one a millisecond older goes, so the first prune
    // removes one of the three rows and the second finds nothing to do.
    const std::int64_t cutoff = kNow - 7 * kDayMs;
    ASSERT_TRUE(db.insert_fr_realtime("okx", "BTC-USDT-SWAP", cutoff, 0.1, 0, 8));
    ASSERT_TRUE(db.insert_fr_realtime("okx", "BTC-USDT-SWAP", cutoff - 1, 0.2, 0, 8));
    ASSERT_TRUE(db.insert_fr_realtime("okx", "BTC-USDT-SWAP", kNow, 0.3, 0, 8));
    EXPECT_EQ(db.prune_fr_realtime(), 1u);
    auto left = db.fr_realtime_history("okx", "BTC-USDT-SWAP", 0).value();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].timestamp_ms, cutoff);
    EXPECT_EQ(db.prune_fr_realtime(), 0u);

    // Before 1970 the clock counts as 0.
    clock.set(-5);
    // With the time taken as 0 the cutoff is exactly -7 days, so the second of these rows is
    // deleted. Used as it is, -5 would put the cutoff 5 ms earlier and keep both.
    ASSERT_TRUE(db.insert_fr_realtime("okx", "X", -7 * kDayMs, 0, 0, 0));
    ASSERT_TRUE(db.insert_fr_realtime("okx", "X", -7 * kDayMs - 1, 0, 0, 0));
    EXPECT_EQ(db.prune_fr_realtime(), 1u);
}

TEST_F(TradeDbTest, BackfillFillsOnlyEmptyTheoreticalRatesAndAddsTheColumn) {
    auto db = open();
    for (std::int64_t ts : {1000, 2000, 3000}) ASSERT_TRUE(db.insert_fr_realtime("kucoin", "XBTUSDTM", ts, 0.01, 0, 8));
    Raw raw(path());
    // Takes the column away while the handle stays open, so it has to come back through the
    // backfill call rather than through opening.
    raw.exec("ALTER TABLE fr_realtime_history DROP COLUMN theoretical_fr");
    // Any read makes the handle's connection notice the schema change before the next prepare.
    ASSERT_TRUE(db.count_trades());

    // Without the column the samples read back with no theoretical rate.
    auto before = db.fr_realtime_history("kucoin", "XBTUSDTM", 0);
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(before->size(), 3u);
    EXPECT_FALSE((*before)[0].theoretical_fr);

    // Finds the samples at 1000 and 3000 despite the different spelling; 5000 has no sample and is
    // not counted, which makes 2.
    auto changed = db.backfill_theoretical_fr("KuCoin", "xbtusdtm", {{1000, 0.011}, {3000, 0.013}, {5000, 0.5}});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 2u);
    // 1000 already holds 0.011, so 0.9 is ignored and 2000 alone is filled.
    EXPECT_EQ(db.backfill_theoretical_fr("kucoin", "XBTUSDTM", {{1000, 0.9}, {2000, 0.012}}), 1u);
    auto after = db.fr_realtime_history("kucoin", "XBTUSDTM", 0).value();
    EXPECT_EQ(after[0].theoretical_fr, 0.011);  // never overwritten
    EXPECT_EQ(after[1].theoretical_fr, 0.012);
    EXPECT_EQ(after[2].theoretical_fr, 0.013);
}

TEST_F(TradeDbTest, BackfillIsAllOrNothing) {
    auto db = open();
    for (std::int64_t ts : {1000, 2000}) ASSERT_TRUE(db.insert_fr_realtime("bybit", "BTCUSDT", ts, 0.01, 0, 8));
    // The trigger lets the first rate, 0.5, pass and refuses the second, 5. RAISE(ABORT) undoes
    // just the failing statement, so the first rate disappears only if the call runs in a
    // transaction that is rolled back.
    Raw(path()).exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON fr_realtime_history WHEN NEW.theoretical_fr > 1 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = db.backfill_theoretical_fr("bybit", "BTCUSDT", {{1000, 0.5}, {2000, 5}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "refused");
    const auto samples = db.fr_realtime_history("bybit", "BTCUSDT", 0).value();
    for (const auto& e : samples) EXPECT_FALSE(e.theoretical_fr);
    // The connection is usable afterwards: no transaction was left open.
    EXPECT_EQ(db.backfill_theoretical_fr("bybit", "BTCUSDT", {{1000, 0.5}}), 1u);
}

// ---- spread history ----

TEST_F(TradeDbTest, SpreadSamplesByPairOldestFirst) {
    auto db = open();
    ASSERT_TRUE(db.insert_spread_sample("bybit", "USDT-FUTURES", "binance_perp", "USDT-FUTURES", "BTCUSDT", "BTCUSDT",
                                        2000, 0.1, -0.2, 100, 200, 0.05));
    // Earlier in time than the row before it and spelled differently, to check sorting and
    // matching at once.
    ASSERT_TRUE(db.insert_spread_sample("Bybit", "usdt-futures", "BINANCE_PERP", "USDT-FUTURES", "btcusdt", "BTCUSDT",
                                        1000, 0.3, -0.4, 0, 0, std::nullopt));
    // Differs from the pair under test in exchange_b alone, so a lookup that left out that key
    // would return it.
    ASSERT_TRUE(db.insert_spread_sample("bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", "BTCUSDT", "BTCUSDT", 1500, 9,
                                        9, 9, 9, 9));
    // Empty keys are ordinary keys: they match themselves rather than standing for any pair, as
    // the last check of this test shows.
    ASSERT_TRUE(db.insert_spread_sample("", "", "", "", "", "", 1200, 7, 7, 7, 7, std::nullopt));

    auto pair = db.spread_history("BYBIT", "USDT-FUTURES", "binance_perp", "usdt-futures", "BTCUSDT", "btcusdt", 0);
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair,
              (std::vector<SpreadSample>{{1000, 0.3, -0.4, 0, 0, std::nullopt}, {2000, 0.1, -0.2, 100, 200, 0.05}}));
    // An absent mark edge is stored as NULL, not 0, so it stays distinct from a measured edge of
    // 0.
    EXPECT_EQ(Raw(path()).one("SELECT typeof(edge_mark) FROM spread_history WHERE timestamp_ms = 1000"), "null");
    EXPECT_EQ(
        db.spread_history("bybit", "USDT-FUTURES", "binance_perp", "USDT-FUTURES", "BTCUSDT", "BTCUSDT", 1001)->size(),
        1u);
    auto empty_keys = db.spread_history("", "", "", "", "", "", 0).value();
    ASSERT_EQ(empty_keys.size(), 1u);
    EXPECT_EQ(empty_keys[0].timestamp_ms, 1200);
}

TEST_F(TradeDbTest, SpreadRoundGoesInOneTransactionAndLosesOnlyAFailingRow) {
    auto db = open();
    // Fixes the fields that do not matter here and leaves symbol, first edge and mark edge to
    // vary. The rows share one timestamp, as samples of a single round.
    const auto row = [](std::string symbol, double edge1, std::optional<double> edge_mark) {
        return tolvek::SpreadRow{
            "bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", std::move(symbol), "BTC-USDT-SWAP", kNow, edge1, -0.2, 10,
            20,      edge_mark};
    };
    // SQLite stores a NaN as NULL, which edge1's NOT NULL refuses: that row alone is lost.
    const std::vector<tolvek::SpreadRow> round = {row("BTCUSDT", 0.1, 0.05), row("BTCUSDT", std::nan(""), std::nullopt),
                                                  row("ETHUSDT", 0.3, std::nullopt)};
    // The result counts the rows stored, 2 of 3. The refused row sits in the middle on purpose: it
    // must neither undo the row before it nor stop the one after it.
    auto written = db.insert_spread_samples(round);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(db.spread_history("bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", "BTCUSDT", "BTC-USDT-SWAP", 0).value(),
              (std::vector<SpreadSample>{{kNow, 0.1, -0.2, 10, 20, 0.05}}));
    EXPECT_EQ(db.spread_history("bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", "ETHUSDT", "BTC-USDT-SWAP", 0).value(),
              (std::vector<SpreadSample>{{kNow, 0.3, -0.2, 10, 20, std::nullopt}}));
    // An empty round is a success with a count of 0.
    EXPECT_EQ(db.insert_spread_samples({}).value(), 0u);
}

TEST_F(TradeDbTest, SpreadPruneKeepsOneHour) {
    testkit::TestClock clock(kNow);
    auto db = open();
    // One row a millisecond past the hour, one exactly on it and one current. The cutoff is kNow -
    // 3600000 and a row at the cutoff is kept, so a single row goes.
    for (std::int64_t ts : {kNow - 3'600'001, kNow - 3'600'000, kNow})
        ASSERT_TRUE(db.insert_spread_sample("a", "p", "b", "q", "X", "Y", ts, 0, 0, 0, 0, std::nullopt));
    EXPECT_EQ(db.prune_spread_history(), 1u);
    EXPECT_EQ(db.spread_history("a", "p", "b", "q", "X", "Y", 0)->front().timestamp_ms, kNow - 3'600'000);
}

// ---- delisting tables ----

struct DelistingSource {
    const char* table;
    // Differs between tables: delivery_date_ms for binance_perp, delist_time_ms for the other
    // sources used here.
    const char* time_column;
    // Member pointers let one test body run against each table's own pair of methods, called as
    // (db.*s.replace)(list). The trailing const is part of the type, so a TradeDb method that lost
    // its const would no longer compile here.
    TradeDb::Result<void> (TradeDb::*replace)(const std::vector<DelistingPair>&) const;
    TradeDb::Result<std::vector<DelistingPair>> (TradeDb::*read)() const;
};

// Names a failing case by its table instead of by the bytes of the pointers.
void PrintTo(const DelistingSource& s, std::ostream* os) {
    *os << s.table;
}

// Joins the database fixture with a parameter. WithParamInterface is used rather than
// TestWithParam because the latter brings in ::testing::Test a second time, which TradeDbTest
// already derives from.
class Delistings : public TradeDbTest, public ::testing::WithParamInterface<DelistingSource> {};

TEST_P(Delistings, ReplacementSwapsTheWholeListAtomically) {
    const auto& s = GetParam();
    testkit::TestClock clock(kNow);
    auto db = open();
    Raw raw(path());
    const auto count = [&] { return raw.one(fmt::format("SELECT COUNT(*) FROM {}", s.table)); };

    // Given out of order to show that reading sorts by time and not by insertion.
    ASSERT_TRUE((db.*s.replace)({{"CCC", 3000}, {"AAA", 1000}, {"BBB", 2000}}));
    EXPECT_EQ((db.*s.read)().value(),
              (std::vector<DelistingPair>{{"AAA", 1000}, {"BBB", 2000}, {"CCC", 3000}}));  // ascending by time

    clock.set(kNow + 60'000);
    // Leaves out CCC and moves BBB from 2000 to 2500: a symbol missing from the new list must
    // vanish, and a known one must take its new time.
    ASSERT_TRUE((db.*s.replace)({{"BBB", 2500}, {"AAA", 1000}}));
    EXPECT_EQ((db.*s.read)().value(), (std::vector<DelistingPair>{{"AAA", 1000}, {"BBB", 2500}}));
    // A single distinct fetch time means that the unchanged AAA was written anew as well, not just
    // the changed BBB.
    EXPECT_EQ(raw.column(fmt::format("SELECT DISTINCT fetched_at_ms FROM {}", s.table)),
              std::vector<std::string>{std::to_string(kNow + 60'000)});
    EXPECT_EQ(raw.one(fmt::format("SELECT {} FROM {} WHERE symbol = 'BBB'", s.time_column, s.table)), "2500");

    // A list holding one symbol twice fails as a whole and leaves the previous list.
    auto twice = (db.*s.replace)({{"DDD", 1}, {"EEE", 2}, {"DDD", 3}});
    // The failure must bring back the old rows and take out DDD and EEE together, otherwise a
    // reader would be left with a partial list or none.
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("UNIQUE constraint failed"), std::string::npos) << twice.error();
    EXPECT_EQ((db.*s.read)().value(), (std::vector<DelistingPair>{{"AAA", 1000}, {"BBB", 2500}}));

    // An empty list is a valid replacement that clears the table, not a request to leave it alone.
    ASSERT_TRUE((db.*s.replace)({}));
    EXPECT_EQ(count(), "0");
    EXPECT_TRUE((db.*s.read)().value().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Delistings,
    ::testing::Values(DelistingSource{"binance_spot_delisting_announcements", "delist_time_ms",
                                      &TradeDb::replace_binance_spot_delistings, &TradeDb::binance_spot_delistings},
                      DelistingSource{"binance_perp_delisting_announcements", "delivery_date_ms",
                                      &TradeDb::replace_binance_perp_delistings, &TradeDb::binance_perp_delistings},
                      DelistingSource{"bybit_perp_delisting_announcements", "delist_time_ms",
                                      &TradeDb::replace_bybit_perp_delistings, &TradeDb::bybit_perp_delistings},
                      DelistingSource{"bitget_perp_delisting_announcements", "delist_time_ms",
                                      &TradeDb::replace_bitget_perp_delistings, &TradeDb::bitget_perp_delistings},
                      DelistingSource{"bitget_spot_delisting_announcements", "delist_time_ms",
                                      &TradeDb::replace_bitget_spot_delistings, &TradeDb::bitget_spot_delistings},
                      DelistingSource{"okx_perp_delisting_announcements", "delist_time_ms",
                                      &TradeDb::replace_okx_perp_delistings, &TradeDb::okx_perp_delistings}),
    [](const auto& info) {
        // Cuts the table name at _delisting, so the cases are called binance_spot, okx_perp and so
        // on. gtest wants these suffixes unique and made of letters, digits and underscores, which
        // the name of an added table has to satisfy.
        return std::string(info.param.table).substr(0, std::string(info.param.table).find("_delisting"));
    });

TEST_F(TradeDbTest, KucoinAnnouncementsKeepTheFirstVersion) {
    testkit::TestClock clock(kNow);
    auto db = open();
    // An empty table gives a success that holds no id, not an error.
    EXPECT_EQ(db.max_kucoin_announcement_id().value(), std::nullopt);

    const tolvek::KucoinDelistingAnnouncement first{
        7, "Delisting of ABC", "https://kucoin/7", 5000, "desc", {"ABCUSDTM", "XYZUSDTM"}, 9000};
    ASSERT_TRUE(db.insert_kucoin_delisting_announcement(first));
    auto changed = first;
    changed.title = "Changed title";
    // The id is already stored, so the insert reports success and leaves the first title alone, as
    // the comparison with `first` below confirms.
    EXPECT_TRUE(db.insert_kucoin_delisting_announcement(changed));
    // Ids 3 and 7 share the release time 5000 to exercise the tie rule, while id 9, the largest,
    // has the oldest release. The list therefore reads 7, 3, 9.
    ASSERT_TRUE(db.insert_kucoin_delisting_announcement({3, "Same release", "u3", 5000, "", {}, std::nullopt}));
    ASSERT_TRUE(db.insert_kucoin_delisting_announcement({9, "Older", "u9", 4000, "", {"Q"}, std::nullopt}));

    auto list = db.kucoin_delisting_announcements();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0], first);  // newest release, then the larger id at equal release times
    EXPECT_EQ((*list)[1].id, 3);
    EXPECT_EQ((*list)[2].id, 9);
    // The largest id, which is not that of the newest release: that one is 7.
    EXPECT_EQ(db.max_kucoin_announcement_id().value(), 9);

    Raw raw(path());
    EXPECT_EQ(raw.one("SELECT symbols_json FROM kucoin_delisting_announcements WHERE id = 7"),
              R"(["ABCUSDTM","XYZUSDTM"])");
    EXPECT_EQ(raw.one("SELECT symbols_json FROM kucoin_delisting_announcements WHERE id = 3"), "[]");
    EXPECT_EQ(raw.one("SELECT processed_at_ms FROM kucoin_delisting_announcements WHERE id = 3"), std::to_string(kNow));

    // Rows written by others: a NULL description reads as empty, unreadable symbols as none.
    raw.exec("UPDATE kucoin_delisting_announcements SET description = NULL, symbols_json = 'not json' WHERE id = 7");
    auto reread = db.kucoin_delisting_announcements().value();
    EXPECT_EQ(reread[0].description, "");
    EXPECT_TRUE(reread[0].symbols.empty());
    // One entry that is not a text discards the list as a whole; "A" is not kept on its own.
    raw.exec("UPDATE kucoin_delisting_announcements SET symbols_json = '[\"A\", 1]' WHERE id = 7");
    EXPECT_TRUE(db.kucoin_delisting_announcements().value()[0].symbols.empty());
}

TEST_F(TradeDbTest, BybitSpotAnnouncementsKeepTheLatestVersion) {
    testkit::TestClock clock(kNow);
    auto db = open();
    ASSERT_TRUE(db.insert_bybit_spot_delisting_announcement({"First title", "https://bybit/a", 1000, {"AUSDT"}, 5000}));
    ASSERT_TRUE(db.insert_bybit_spot_delisting_announcement({"Other", "https://bybit/b", 2000, {}, std::nullopt}));
    clock.set(kNow + 1000);
    // Same URL as the first announcement with the other fields changed: the publication time goes
    // from 1000 to 1500 and the former 5000 becomes absent. The whole row must be taken over, so a
    // missing value has to overwrite an older one.
    const tolvek::BybitSpotDelistingAnnouncement second{
        "Second title", "https://bybit/a", 1500, {"AUSDT", "BUSDT"}, std::nullopt};
    ASSERT_TRUE(db.insert_bybit_spot_delisting_announcement(second));

    auto list = db.bybit_spot_delisting_announcements();
    ASSERT_TRUE(list) << list.error();
    // Two rows after three inserts: the URL identifies an announcement, so the second version took
    // the place of the first.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].url, "https://bybit/b");  // newest publication first
    EXPECT_EQ((*list)[1], second);
    // The processing time moves along with the update, from the first clock value to the second.
    EXPECT_EQ(Raw(path()).one("SELECT processed_at_ms FROM bybit_spot_delisting_announcements WHERE url = "
                              "'https://bybit/a'"),
              std::to_string(kNow + 1000));
}

// ---- sharing ----

TEST_F(TradeDbTest, CopiesShareOneSerialisedConnection) {
    auto db = open();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    // Sized up front: the threads hold references to the elements, which growing the vector later
    // could invalidate.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own copy of the store, and the copies work on one connection, so
        // calls from the four threads have to take turns. The ids go into a separate vector per
        // thread, which needs no lock.
        threads.emplace_back([copy = db, &out = ids[t], t] {
            for (int i = 0; i < kPerThread; ++i) {
                // A failed insert just leaves its id out, which the comparison after the join
                // turns into a test failure.
                if (auto id = copy.insert_trade(sample_trade(t * 1000 + i))) out.push_back(*id);
                (void)copy.insert_spread_sample("a", "p", "b", "q", "X", "Y", i, 0, 0, 0, 0, std::nullopt);
            }
        });
    }
    // The id lists may be read only after the threads have finished writing them.
    for (auto& thread : threads) thread.join();

    // Every insert got its own id back: the id is read under the same lock as the insert.
    std::vector<std::int64_t> all;
    for (const auto& list : ids) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    std::vector<std::int64_t> expected(kThreads * kPerThread);
    std::iota(expected.begin(), expected.end(), 1);
    // A fresh file hands out 1 to 100 for 4 times 25 inserts, so a sorted list equal to that run
    // shows that no id was lost or reported twice.
    EXPECT_EQ(all, expected);
    EXPECT_EQ(db.count_trades(), kThreads * kPerThread);
}

}  // namespace
