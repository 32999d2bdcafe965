#include "trade_db/trade_db.hpp"
#include "base/text.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "sqlite/sqlite.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <mutex>
#include <set>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_core::trade_db";
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int64_t kFrRealtimeRetentionMs = 7 * 86'400'000LL;
constexpr std::int64_t kSpreadRetentionMs = 3'600'000LL;

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;
template <typename T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// ---- schema ----

// Columns 40 and 41 (pnl_usdt_all, pnl_jpy_all) are always added by the migration, on a new file too.
constexpr const char* kCreateTrades = R"(CREATE TABLE IF NOT EXISTS trades (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp_ms INTEGER NOT NULL,
    tab_name TEXT NOT NULL,
    symbol_a TEXT NOT NULL,
    symbol_b TEXT NOT NULL,
    exchange_a TEXT NOT NULL,
    exchange_b TEXT NOT NULL,
    product_type_a TEXT NOT NULL,
    product_type_b TEXT NOT NULL,
    direction TEXT NOT NULL,
    order_size REAL NOT NULL,
    order_price_a REAL NOT NULL,
    order_price_b REAL NOT NULL,
    order_price_a_raw REAL NOT NULL DEFAULT 0,
    order_price_b_raw REAL NOT NULL DEFAULT 0,
    order_edge_pct REAL NOT NULL,
    fill_size_a REAL NOT NULL DEFAULT 0,
    fill_size_b REAL NOT NULL DEFAULT 0,
    fill_price_a REAL NOT NULL DEFAULT 0,
    fill_price_b REAL NOT NULL DEFAULT 0,
    fill_edge_pct REAL NOT NULL DEFAULT 0,
    fee_a REAL NOT NULL DEFAULT 0,
    fee_b REAL NOT NULL DEFAULT 0,
    fee_currency_a TEXT NOT NULL DEFAULT '',
    fee_currency_b TEXT NOT NULL DEFAULT '',
    usdjpy REAL NOT NULL DEFAULT 0,
    pnl_usdt REAL NOT NULL DEFAULT 0,
    pnl_jpy REAL NOT NULL DEFAULT 0,
    is_auto INTEGER NOT NULL DEFAULT 0,
    result_a TEXT NOT NULL DEFAULT '',
    result_b TEXT NOT NULL DEFAULT '',
    error TEXT NOT NULL DEFAULT '',
    pending INTEGER NOT NULL DEFAULT 0,
    pending_a INTEGER NOT NULL DEFAULT 0,
    pending_b INTEGER NOT NULL DEFAULT 0,
    order_id_a TEXT NOT NULL DEFAULT '',
    order_id_b TEXT NOT NULL DEFAULT '',
    account_id_a TEXT NOT NULL DEFAULT '',
    account_id_b TEXT NOT NULL DEFAULT ''
);)";

struct AddedColumn {
    const char* name;
    const char* statement;
};

// Columns that older files lack, added in this order when missing.
constexpr AddedColumn kTradeColumnsAdded[] = {
    {"pending", "ALTER TABLE trades ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;"},
    {"pending_a", "ALTER TABLE trades ADD COLUMN pending_a INTEGER NOT NULL DEFAULT 0;"},
    {"pending_b", "ALTER TABLE trades ADD COLUMN pending_b INTEGER NOT NULL DEFAULT 0;"},
    {"order_id_a", "ALTER TABLE trades ADD COLUMN order_id_a TEXT NOT NULL DEFAULT '';"},
    {"order_id_b", "ALTER TABLE trades ADD COLUMN order_id_b TEXT NOT NULL DEFAULT '';"},
    {"account_id_a", "ALTER TABLE trades ADD COLUMN account_id_a TEXT NOT NULL DEFAULT '';"},
    {"account_id_b", "ALTER TABLE trades ADD COLUMN account_id_b TEXT NOT NULL DEFAULT '';"},
    {"fee_currency_a", "ALTER TABLE trades ADD COLUMN fee_currency_a TEXT NOT NULL DEFAULT '';"},
    {"fee_currency_b", "ALTER TABLE trades ADD COLUMN fee_currency_b TEXT NOT NULL DEFAULT '';"},
};

constexpr AddedColumn kPnlUsdtAll = {"pnl_usdt_all",
                                     "ALTER TABLE trades ADD COLUMN pnl_usdt_all REAL NOT NULL DEFAULT 0;"};
constexpr AddedColumn kPnlJpyAll = {"pnl_jpy_all",
                                    "ALTER TABLE trades ADD COLUMN pnl_jpy_all REAL NOT NULL DEFAULT 0;"};
constexpr const char* kCopyPnlToAll = "UPDATE trades SET pnl_usdt_all = pnl_usdt, pnl_jpy_all = pnl_jpy;";

constexpr const char* kCreateSpreadHistory = R"(CREATE TABLE IF NOT EXISTS spread_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    exchange_a TEXT NOT NULL,
    product_type_a TEXT NOT NULL,
    exchange_b TEXT NOT NULL,
    product_type_b TEXT NOT NULL,
    symbol_a TEXT NOT NULL,
    symbol_b TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    edge1 REAL NOT NULL,
    edge2 REAL NOT NULL,
    oi_a REAL NOT NULL DEFAULT 0,
    oi_b REAL NOT NULL DEFAULT 0,
    edge_mark REAL
);
CREATE INDEX IF NOT EXISTS idx_spread_key_ts ON spread_history
    (exchange_a, product_type_a, exchange_b, product_type_b, symbol_a, symbol_b, timestamp_ms);)";

// theoretical_fr (column 8) is always added by the migration.
constexpr const char* kCreateFrRealtime = R"(CREATE TABLE IF NOT EXISTS fr_realtime_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    exchange TEXT NOT NULL,
    symbol TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    rate REAL NOT NULL,
    next_settlement_ms INTEGER,
    interval_hours INTEGER
);
CREATE INDEX IF NOT EXISTS idx_fr_rt_key_ts ON fr_realtime_history (exchange, symbol, timestamp_ms);)";

constexpr AddedColumn kFrColumnsAdded[] = {
    {"next_settlement_ms", "ALTER TABLE fr_realtime_history ADD COLUMN next_settlement_ms INTEGER;"},
    {"interval_hours", "ALTER TABLE fr_realtime_history ADD COLUMN interval_hours INTEGER;"},
    {"theoretical_fr", "ALTER TABLE fr_realtime_history ADD COLUMN theoretical_fr REAL;"},
};

constexpr const char* kCreateDelistingTables[] = {
    R"(CREATE TABLE IF NOT EXISTS kucoin_delisting_announcements (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    url TEXT NOT NULL,
    release_time_ms INTEGER NOT NULL,
    description TEXT,
    symbols_json TEXT NOT NULL,
    delisting_at_ms INTEGER,
    processed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kc_delist_release_time ON kucoin_delisting_announcements (release_time_ms DESC);)",
    R"(CREATE TABLE IF NOT EXISTS binance_spot_delisting_announcements (
    symbol TEXT PRIMARY KEY,
    delist_time_ms INTEGER NOT NULL,
    fetched_at_ms INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS binance_perp_delisting_announcements (
    symbol TEXT PRIMARY KEY,
    delivery_date_ms INTEGER NOT NULL,
    fetched_at_ms INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS bybit_perp_delisting_announcements (
    symbol TEXT PRIMARY KEY,
    delist_time_ms INTEGER NOT NULL,
    fetched_at_ms INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS bybit_spot_delisting_announcements (
    url TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    publish_time_ms INTEGER NOT NULL,
    symbols_json TEXT NOT NULL,
    delisting_at_ms INTEGER,
    processed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bb_spot_delist_publish ON bybit_spot_delisting_announcements (publish_time_ms DESC);)",
    R"(CREATE TABLE IF NOT EXISTS bitget_perp_delisting_announcements (
    symbol TEXT PRIMARY KEY,
    delist_time_ms INTEGER NOT NULL,
    fetched_at_ms INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS bitget_spot_delisting_announcements (
    symbol TEXT PRIMARY KEY,
    delist_time_ms INTEGER NOT NULL,
    fetched_at_ms INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS okx_perp_delisting_announcements (
    symbol TEXT PRIMARY KEY,
    delist_time_ms INTEGER NOT NULL,
    fetched_at_ms INTEGER NOT NULL
);)",
};

// ---- trade statements ----

// The 40 columns after `id`, in the order of the record, the insert and the selects.
constexpr const char* kTradeColumns =
    "timestamp_ms, tab_name, symbol_a, symbol_b, exchange_a, exchange_b, product_type_a, product_type_b, "
    "direction, order_size, order_price_a, order_price_b, order_price_a_raw, order_price_b_raw, order_edge_pct, "
    "fill_size_a, fill_size_b, fill_price_a, fill_price_b, fill_edge_pct, fee_a, fee_b, fee_currency_a, "
    "fee_currency_b, usdjpy, pnl_usdt, pnl_jpy, pnl_usdt_all, pnl_jpy_all, is_auto, result_a, result_b, error, "
    "pending, pending_a, pending_b, order_id_a, order_id_b, account_id_a, account_id_b";

const std::string& insert_trade_sql() {
    static const std::string sql = [] {
        std::string values;
        for (int i = 1; i <= 40; ++i) values += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
        return fmt::format("INSERT INTO trades ({}) VALUES ({})", kTradeColumns, values);
    }();
    return sql;
}

const std::string& select_pending_trades_sql() {
    static const std::string sql =
        fmt::format("SELECT id, {} FROM trades WHERE pending = 1 ORDER BY id", kTradeColumns);
    return sql;
}

const std::string& select_trade_page_sql() {
    static const std::string sql =
        fmt::format("SELECT id, {} FROM trades ORDER BY timestamp_ms DESC LIMIT ?1 OFFSET ?2", kTradeColumns);
    return sql;
}

constexpr const char* kUpdateFillA =
    "UPDATE trades SET fill_size_a = ?1, fill_price_a = ?2, fee_a = ?3, fee_currency_a = ?4, pending_a = 0 "
    "WHERE id = ?5";
constexpr const char* kUpdateFillB =
    "UPDATE trades SET fill_size_b = ?1, fill_price_b = ?2, fee_b = ?3, fee_currency_b = ?4, pending_b = 0 "
    "WHERE id = ?5";
constexpr const char* kFinalizeTrade =
    "UPDATE trades SET pending = 0, pending_a = 0, pending_b = 0, "
    "fill_edge_pct = ?1, pnl_usdt = ?2, pnl_jpy = ?3, pnl_usdt_all = ?4, pnl_jpy_all = ?5 WHERE id = ?6";

// ---- helpers ----

std::int64_t now_i64() {
    const std::uint64_t now = now_ms();  // 0 when the clock reads earlier than the epoch
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(now > max ? max : now);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

template <typename T>
std::unexpected<std::string> fail(const std::expected<T, std::string>& r) {
    return std::unexpected(r.error());
}

// Runs one migration step as a unit, so that a crash or an error part-way leaves the file as it was
// before the step and the next start runs the whole step again.
template <typename Body>
Status in_transaction(Database& db, Body&& body) {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx);
    if (auto done = body(); !done) return done;  // the guard rolls back
    return tx->commit();
}

Result<std::set<std::string>> column_names(Database& db, std::string_view table) {
    auto columns = db.table_info(table);
    if (!columns) return fail(columns);
    std::set<std::string> names;
    for (auto& column : *columns) names.insert(std::move(column.name));
    return names;
}

bool can_prepare(Database& db, std::string_view sql) {
    return db.prepare(sql).has_value();
}

Status migrate(Database& db) {
    if (auto r = db.exec(kCreateTrades); !r) return r;

    auto trade_columns = column_names(db, "trades");
    if (!trade_columns) return fail(trade_columns);
    const auto has = [&](const char* name) { return trade_columns->contains(name); };

    auto added = in_transaction(db, [&]() -> Status {
        for (const auto& column : kTradeColumnsAdded) {
            if (has(column.name)) continue;
            if (auto r = db.exec(column.statement); !r) return r;
        }
        return {};
    });
    if (!added) return added;

    // Each all-fills column is looked up on its own: a file that gained only the first one before an
    // interruption must still get the second, or every later insert fails. While either column was
    // missing no insert could succeed, so every row present still needs its hedged profit copied.
    const bool add_usdt_all = !has(kPnlUsdtAll.name);
    const bool add_jpy_all = !has(kPnlJpyAll.name);
    if (add_usdt_all || add_jpy_all) {
        auto pnl = in_transaction(db, [&]() -> Status {
            if (add_usdt_all)
                if (auto r = db.exec(kPnlUsdtAll.statement); !r) return r;
            if (add_jpy_all)
                if (auto r = db.exec(kPnlJpyAll.statement); !r) return r;
            return db.exec(kCopyPnlToAll);
        });
        if (!pnl) return pnl;
    }

    // Spread history of the older layout (keyed by tab, or without open interest) is dropped, not copied.
    if (can_prepare(db, "SELECT tab_id FROM spread_history LIMIT 1"))
        if (auto r = db.exec("DROP TABLE IF EXISTS spread_history;"); !r) return r;
    if (!can_prepare(db, "SELECT oi_a FROM spread_history LIMIT 1"))
        if (auto r = db.exec("DROP TABLE IF EXISTS spread_history;"); !r) return r;
    if (auto r = in_transaction(db, [&] { return db.exec(kCreateSpreadHistory); }); !r) return r;
    if (!can_prepare(db, "SELECT edge_mark FROM spread_history LIMIT 1"))
        (void)db.exec("ALTER TABLE spread_history ADD COLUMN edge_mark REAL;");

    if (auto r = in_transaction(db, [&] { return db.exec(kCreateFrRealtime); }); !r) return r;
    auto fr_columns = column_names(db, "fr_realtime_history");
    if (!fr_columns) return fail(fr_columns);
    {
        // A column that cannot be added stays missing; the reads cope without theoretical_fr.
        auto tx = Transaction::begin(db);
        for (const auto& column : kFrColumnsAdded)
            if (!fr_columns->contains(column.name)) (void)db.exec(column.statement);
        if (tx) (void)tx->commit();
    }

    return in_transaction(db, [&]() -> Status {
        for (const char* create : kCreateDelistingTables)
            if (auto r = db.exec(create); !r) return r;
        return {};
    });
}

#ifdef _WIN32
std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}
#else
std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}
#endif

// Maps one row of the trade selects; any unreadable column but the lenient ones fails the row.
Result<TradeRecord> map_trade(const Statement& s) {
    TradeRecord r;
    std::string error;
    const auto keep_error = [&](const std::string& e) {
        if (error.empty()) error = e;
    };
    const auto text = [&](int i, std::string& out) {
        if (auto v = s.column_text(i))
            out = std::move(*v);
        else
            keep_error(v.error());
    };
    const auto lenient_text = [&](int i, std::string& out) { out = s.column_text(i).value_or(""); };
    const auto real = [&](int i, double& out) {
        if (auto v = s.column_double(i))
            out = *v;
        else
            keep_error(v.error());
    };
    const auto integer = [&](int i, std::int64_t& out) {
        if (auto v = s.column_int64(i))
            out = *v;
        else
            keep_error(v.error());
    };
    const auto flag = [&](int i, bool& out) {
        std::int64_t v = 0;
        integer(i, v);
        out = v != 0;
    };

    std::int64_t id = 0;
    integer(0, id);
    r.id = id;
    integer(1, r.timestamp_ms);
    text(2, r.tab_name);
    text(3, r.symbol_a);
    text(4, r.symbol_b);
    text(5, r.exchange_a);
    text(6, r.exchange_b);
    text(7, r.product_type_a);
    text(8, r.product_type_b);
    text(9, r.direction);
    real(10, r.order_size);
    real(11, r.order_price_a);
    real(12, r.order_price_b);
    real(13, r.order_price_a_raw);
    real(14, r.order_price_b_raw);
    real(15, r.order_edge_pct);
    real(16, r.fill_size_a);
    real(17, r.fill_size_b);
    real(18, r.fill_price_a);
    real(19, r.fill_price_b);
    real(20, r.fill_edge_pct);
    real(21, r.fee_a);
    real(22, r.fee_b);
    lenient_text(23, r.fee_currency_a);
    lenient_text(24, r.fee_currency_b);
    real(25, r.usdjpy);
    real(26, r.pnl_usdt);
    real(27, r.pnl_jpy);
    real(28, r.pnl_usdt_all);
    real(29, r.pnl_jpy_all);
    flag(30, r.is_auto);
    text(31, r.result_a);
    text(32, r.result_b);
    text(33, r.error);
    flag(34, r.pending);
    flag(35, r.pending_a);
    flag(36, r.pending_b);
    text(37, r.order_id_a);
    text(38, r.order_id_b);
    lenient_text(39, r.account_id_a);
    lenient_text(40, r.account_id_b);
    if (!error.empty()) return std::unexpected(std::move(error));
    return r;
}

// Every row or an error: a row that cannot be mapped, or a failing step, fails the whole list.
Result<std::vector<TradeRecord>> read_trades(Statement& stmt) {
    std::vector<TradeRecord> trades;
    for (;;) {
        auto row = stmt.step();
        if (!row) return fail(row);
        if (!*row) break;
        auto trade = map_trade(stmt);
        if (!trade) return fail(trade);
        trades.push_back(std::move(*trade));
    }
    return trades;
}

Status update_fill(Database& db, const char* sql, std::int64_t trade_id, const TradeFill& fills) {
    // Also true for NaN: nothing was filled, so the leg stays pending.
    if (!(fills.filled_qty > 0)) return {};
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind_all(fills.filled_qty, fills.avg_price, fills.fee, fills.fee_currency, trade_id); !r)
        return r;
    return stmt->run();
}

Result<std::uint64_t> delete_older_than(Database& db, const char* sql, std::int64_t cutoff_ms) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind(1, cutoff_ms); !r) return fail(r);
    if (auto r = stmt->run(); !r) return fail(r);
    return static_cast<std::uint64_t>(db.changes());
}

// ---- delisting tables ----

struct DelistingTable {
    const char* table;
    const char* time_column;
};

constexpr DelistingTable kBinanceSpot{"binance_spot_delisting_announcements", "delist_time_ms"};
constexpr DelistingTable kBinancePerp{"binance_perp_delisting_announcements", "delivery_date_ms"};
constexpr DelistingTable kBybitPerp{"bybit_perp_delisting_announcements", "delist_time_ms"};
constexpr DelistingTable kBitgetPerp{"bitget_perp_delisting_announcements", "delist_time_ms"};
constexpr DelistingTable kBitgetSpot{"bitget_spot_delisting_announcements", "delist_time_ms"};
constexpr DelistingTable kOkxPerp{"okx_perp_delisting_announcements", "delist_time_ms"};

// Table and column names come from the constants above only; the values are bound.
Status replace_delistings(Database& db, const DelistingTable& t, const std::vector<DelistingPair>& pairs) {
    auto tx = Transaction::begin(db, sqlite::TransactionMode::deferred);
    if (!tx) return fail(tx);
    if (auto r = db.exec(fmt::format("DELETE FROM {}", t.table)); !r) return r;
    const std::int64_t fetched_at = now_i64();
    {
        auto insert = db.prepare(
            fmt::format("INSERT INTO {} (symbol, {}, fetched_at_ms) VALUES (?1, ?2, ?3)", t.table, t.time_column));
        if (!insert) return fail(insert);
        for (const auto& pair : pairs) {
            if (auto r = insert->bind_all(pair.symbol, pair.time_ms, fetched_at); !r) return r;
            if (auto r = insert->run(); !r) return r;
        }
    }
    return tx->commit();
}

Result<std::vector<DelistingPair>> read_delistings(Database& db, const DelistingTable& t) {
    auto stmt = db.prepare(fmt::format("SELECT symbol, {0} FROM {1} ORDER BY {0} ASC", t.time_column, t.table));
    if (!stmt) return fail(stmt);
    std::vector<DelistingPair> pairs;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row);
        if (!*row) break;
        auto symbol = stmt->column_text(0);
        if (!symbol) return fail(symbol);
        auto time = stmt->column_int64(1);
        if (!time) return fail(time);
        pairs.push_back({std::move(*symbol), *time});
    }
    return pairs;
}

std::string encode_symbols(const std::vector<std::string>& symbols) {
    try {
        return nlohmann::json(symbols).dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";  // a symbol that is not valid UTF-8
    }
}

std::vector<std::string> decode_symbols(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return {};
    std::vector<std::string> symbols;
    for (const auto& item : json) {
        if (!item.is_string()) return {};
        symbols.push_back(item.get<std::string>());
    }
    return symbols;
}

}  // namespace

// ---- trade kinds and fees ----

std::string_view trade_kind_text(TradeKind kind) noexcept {
    switch (kind) {
        case TradeKind::a_buy_b_sell:
            return "a_buy_b_sell";
        case TradeKind::a_sell_b_buy:
            return "a_sell_b_buy";
        case TradeKind::balancer_a_buy:
            return "balancer_a_buy";
        case TradeKind::balancer_a_sell:
            return "balancer_a_sell";
        case TradeKind::balancer_b_buy:
            return "balancer_b_buy";
        case TradeKind::balancer_b_sell:
            return "balancer_b_sell";
    }
    return "a_buy_b_sell";
}

std::optional<TradeKind> trade_kind_from_text(std::string_view text) noexcept {
    for (auto kind : {TradeKind::a_buy_b_sell, TradeKind::a_sell_b_buy, TradeKind::balancer_a_buy,
                      TradeKind::balancer_a_sell, TradeKind::balancer_b_buy, TradeKind::balancer_b_sell})
        if (trade_kind_text(kind) == text) return kind;
    return std::nullopt;
}

bool is_balancer_direction(std::string_view direction) noexcept {
    return direction.starts_with("balancer");
}

double fee_in_quote(double fee, std::string_view fee_currency, std::string_view symbol, double price,
                    std::string_view exchange) {
    if (fee == 0.0 || fee_currency.empty()) return fee;
    const std::string currency = to_ascii_upper(fee_currency);
    const std::string sym = to_ascii_upper(symbol);

    std::string base = sym;
    if (const auto underscore = sym.find('_'); underscore != std::string::npos) {
        base = sym.substr(0, underscore);
    } else {
        for (std::string_view suffix : {"USDT", "USDC", "USD", "TWD", "JPY", "BTC"}) {
            if (sym.ends_with(suffix)) {
                base = sym.substr(0, sym.size() - suffix.size());
                break;
            }
        }
    }
    std::string_view quote = "USDT";
    if (sym.ends_with("JPY"))
        quote = "JPY";
    else if (sym.ends_with("TWD"))
        quote = "TWD";
    else if (sym.ends_with("USDC"))
        quote = "USDC";
    else if (sym.ends_with("USD"))
        quote = "USD";

    if (currency == base) return fee * price;
    if (currency == quote) return fee;
    log::warn(kTarget, "Unknown fee_currency '{}' for symbol {} on {} (expected {} or {}), treating as quote",
              fee_currency, symbol, exchange, base, quote);
    return fee;
}

std::filesystem::path trade_db_path_for(const std::optional<std::filesystem::path>& executable) {
    if (!executable || !executable->has_parent_path()) return "trades.db";
    return executable->parent_path() / "trades.db";
}

// ---- the handle ----

struct TradeDb::Shared {
    explicit Shared(Database database) : db(std::move(database)) {}
    std::mutex mutex;
    Database db;
};

TradeDb::Result<TradeDb> TradeDb::open() {
    return open(trade_db_path_for(executable_path()));
}

TradeDb::Result<TradeDb> TradeDb::open(const std::filesystem::path& path) {
    log::info(kTarget, "TradeDb: opening {}", path.string());
    auto db = Database::open(path.string(), sqlite::open_readwrite | sqlite::open_create);
    if (!db) return fail(db);
    if (auto r = db->set_busy_timeout(kBusyTimeoutMs); !r) return fail(r);
    if (auto r = db->enable_wal(); !r) return fail(r);
    if (auto r = migrate(*db); !r) return fail(r);
    return TradeDb(std::make_shared<Shared>(std::move(*db)));
}

void TradeDb::close() const {
    std::lock_guard lock(shared_->mutex);
    shared_->db = Database();
}

TradeDb::Result<std::int64_t> TradeDb::insert_trade(const TradeRecord& t) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    auto stmt = db.prepare(insert_trade_sql());
    if (!stmt) return fail(stmt);
    auto bound = stmt->bind_all(t.timestamp_ms, t.tab_name, t.symbol_a, t.symbol_b, t.exchange_a, t.exchange_b,
                                t.product_type_a, t.product_type_b, t.direction, t.order_size, t.order_price_a,
                                t.order_price_b, t.order_price_a_raw, t.order_price_b_raw, t.order_edge_pct,
                                t.fill_size_a, t.fill_size_b, t.fill_price_a, t.fill_price_b, t.fill_edge_pct, t.fee_a,
                                t.fee_b, t.fee_currency_a, t.fee_currency_b, t.usdjpy, t.pnl_usdt, t.pnl_jpy,
                                t.pnl_usdt_all, t.pnl_jpy_all, t.is_auto, t.result_a, t.result_b, t.error, t.pending,
                                t.pending_a, t.pending_b, t.order_id_a, t.order_id_b, t.account_id_a, t.account_id_b);
    if (!bound) return fail(bound);
    if (auto r = stmt->run(); !r) return fail(r);
    return db.last_insert_rowid();
}

TradeDb::Result<void> TradeDb::update_fill_a(std::int64_t trade_id, const TradeFill& fills) const {
    std::lock_guard lock(shared_->mutex);
    return update_fill(shared_->db, kUpdateFillA, trade_id, fills);
}

TradeDb::Result<void> TradeDb::update_fill_b(std::int64_t trade_id, const TradeFill& fills) const {
    std::lock_guard lock(shared_->mutex);
    return update_fill(shared_->db, kUpdateFillB, trade_id, fills);
}

TradeDb::Result<void> TradeDb::finalize_trade(std::int64_t trade_id, double fill_edge_pct, double pnl_usdt,
                                              double pnl_jpy, double pnl_usdt_all, double pnl_jpy_all) const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(kFinalizeTrade);
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind_all(fill_edge_pct, pnl_usdt, pnl_jpy, pnl_usdt_all, pnl_jpy_all, trade_id); !r) return r;
    return stmt->run();
}

TradeDb::Result<std::vector<TradeRecord>> TradeDb::pending_trades() const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(select_pending_trades_sql());
    if (!stmt) return fail(stmt);
    return read_trades(*stmt);
}

TradeDb::Result<std::vector<TradeRecord>> TradeDb::recent_trades(std::int64_t limit, std::int64_t offset) const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(select_trade_page_sql());
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind_all(limit, offset); !r) return fail(r);
    return read_trades(*stmt);
}

TradeDb::Result<std::int64_t> TradeDb::count_trades() const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare("SELECT COUNT(*) FROM trades");
    if (!stmt) return fail(stmt);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (!*row) return std::unexpected(std::string("COUNT(*) returned no row"));
    return stmt->column_int64(0);
}

TradeDb::Result<std::pair<double, double>> TradeDb::pnl_totals(std::string_view mode) const {
    const bool all = mode == "all";
    const std::string sql =
        fmt::format("SELECT COALESCE(SUM({}), 0), COALESCE(SUM({}), 0) FROM trades WHERE pending = 0",
                    all ? "pnl_usdt_all" : "pnl_usdt", all ? "pnl_jpy_all" : "pnl_jpy");
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(sql);
    if (!stmt) return fail(stmt);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (!*row) return std::unexpected(std::string("SUM returned no row"));
    auto usdt = stmt->column_double(0);
    if (!usdt) return fail(usdt);
    auto jpy = stmt->column_double(1);
    if (!jpy) return fail(jpy);
    return std::pair{*usdt, *jpy};
}

// ---- real-time funding samples ----

TradeDb::Result<void> TradeDb::insert_fr_realtime(std::string_view exchange, std::string_view symbol,
                                                  std::int64_t timestamp_ms, double rate,
                                                  std::int64_t next_settlement_ms, std::int64_t interval_hours) const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(
        "INSERT INTO fr_realtime_history (exchange, symbol, timestamp_ms, rate, next_settlement_ms, interval_hours) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind_all(exchange, symbol, timestamp_ms, rate, next_settlement_ms, interval_hours); !r) return r;
    return stmt->run();
}

TradeDb::Result<std::uint64_t> TradeDb::prune_fr_realtime() const {
    std::lock_guard lock(shared_->mutex);
    return delete_older_than(shared_->db, "DELETE FROM fr_realtime_history WHERE timestamp_ms < ?1",
                             saturating_sub(now_i64(), kFrRealtimeRetentionMs));
}

TradeDb::Result<std::vector<FrRealtimeEntry>> TradeDb::fr_realtime_history(std::string_view exchange,
                                                                           std::string_view symbol,
                                                                           std::int64_t since_ms) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    constexpr const char* kWhere =
        " FROM fr_realtime_history"
        " WHERE LOWER(exchange) = LOWER(?1) AND LOWER(symbol) = LOWER(?2) AND timestamp_ms >= ?3"
        " ORDER BY timestamp_ms ASC";
    auto stmt = db.prepare(fmt::format(
        "SELECT timestamp_ms, rate, COALESCE(next_settlement_ms, 0), COALESCE(interval_hours, 0), theoretical_fr{}",
        kWhere));
    if (!stmt) {
        // A file whose theoretical_fr column could not be added.
        stmt =
            db.prepare(fmt::format("SELECT timestamp_ms, rate, COALESCE(next_settlement_ms, 0), "
                                   "COALESCE(interval_hours, 0), NULL as theoretical_fr{}",
                                   kWhere));
        if (!stmt) return fail(stmt);
    }
    if (auto r = stmt->bind_all(exchange, symbol, since_ms); !r) return fail(r);
    std::vector<FrRealtimeEntry> entries;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;  // a failing step ends the list with what was read
        auto ts = stmt->column_int64(0);
        auto rate = stmt->column_double(1);
        auto next = stmt->column_int64(2);
        auto interval = stmt->column_int64(3);
        auto theoretical = stmt->column_optional_double(4);
        if (!ts || !rate || !next || !interval || !theoretical) continue;
        entries.push_back({*ts, *rate, *next, *interval, *theoretical});
    }
    return entries;
}

TradeDb::Result<std::uint64_t> TradeDb::backfill_theoretical_fr(
    std::string_view exchange, std::string_view symbol,
    const std::vector<std::pair<std::int64_t, double>>& values) const {
    std::lock_guard lock(shared_->mutex);
    auto& db = shared_->db;
    // Fails whenever the column already exists.
    (void)db.exec("ALTER TABLE fr_realtime_history ADD COLUMN theoretical_fr REAL;");
    auto tx = Transaction::begin(db, sqlite::TransactionMode::deferred);
    if (!tx) return fail(tx);
    std::uint64_t total = 0;
    {
        auto update = db.prepare(
            "UPDATE fr_realtime_history SET theoretical_fr = ?1 WHERE LOWER(exchange) = LOWER(?2) "
            "AND LOWER(symbol) = LOWER(?3) AND timestamp_ms = ?4 AND theoretical_fr IS NULL");
        if (!update) return fail(update);
        for (const auto& [timestamp_ms, theoretical_fr] : values) {
            if (auto r = update->bind_all(theoretical_fr, exchange, symbol, timestamp_ms); !r) return fail(r);
            if (auto r = update->run(); !r) return fail(r);
            total += static_cast<std::uint64_t>(db.changes());
        }
    }
    if (auto r = tx->commit(); !r) return fail(r);
    return total;
}

// ---- spread history ----

namespace {

constexpr std::string_view kInsertSpreadSample =
    "INSERT INTO spread_history (exchange_a, product_type_a, exchange_b, product_type_b, symbol_a, symbol_b, "
    "timestamp_ms, edge1, edge2, oi_a, oi_b, edge_mark) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

Status run_spread_insert(Statement& stmt, const SpreadRow& row) {
    if (auto r = stmt.bind_all(row.exchange_a, row.product_type_a, row.exchange_b, row.product_type_b, row.symbol_a,
                               row.symbol_b, row.timestamp_ms, row.edge1, row.edge2, row.oi_a, row.oi_b, row.edge_mark);
        !r)
        return r;
    return stmt.run();
}

}  // namespace

TradeDb::Result<void> TradeDb::insert_spread_sample(std::string_view exchange_a, std::string_view product_type_a,
                                                    std::string_view exchange_b, std::string_view product_type_b,
                                                    std::string_view symbol_a, std::string_view symbol_b,
                                                    std::int64_t timestamp_ms, double edge1, double edge2, double oi_a,
                                                    double oi_b, std::optional<double> edge_mark) const {
    const SpreadRow row{std::string(exchange_a),
                        std::string(product_type_a),
                        std::string(exchange_b),
                        std::string(product_type_b),
                        std::string(symbol_a),
                        std::string(symbol_b),
                        timestamp_ms,
                        edge1,
                        edge2,
                        oi_a,
                        oi_b,
                        edge_mark};
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(kInsertSpreadSample);
    if (!stmt) return fail(stmt);
    return run_spread_insert(*stmt, row);
}

TradeDb::Result<std::size_t> TradeDb::insert_spread_samples(const std::vector<SpreadRow>& rows) const {
    if (rows.empty()) return std::size_t{0};
    std::lock_guard lock(shared_->mutex);
    auto tx = Transaction::begin(shared_->db);
    if (!tx) return fail(tx);
    auto stmt = shared_->db.prepare(kInsertSpreadSample);
    if (!stmt) return fail(stmt);
    std::size_t written = 0;
    for (const SpreadRow& row : rows) {
        // A failed statement undoes only itself; the transaction and the other rows go on.
        if (run_spread_insert(*stmt, row)) ++written;
        stmt->clear_bindings();
    }
    if (auto r = tx->commit(); !r) return fail(r);
    return written;
}

TradeDb::Result<std::vector<SpreadSample>> TradeDb::spread_history(std::string_view exchange_a,
                                                                   std::string_view product_type_a,
                                                                   std::string_view exchange_b,
                                                                   std::string_view product_type_b,
                                                                   std::string_view symbol_a, std::string_view symbol_b,
                                                                   std::int64_t since_ms) const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(
        "SELECT timestamp_ms, edge1, edge2, oi_a, oi_b, edge_mark FROM spread_history "
        "WHERE LOWER(exchange_a) = LOWER(?1) AND LOWER(product_type_a) = LOWER(?2) "
        "AND LOWER(exchange_b) = LOWER(?3) AND LOWER(product_type_b) = LOWER(?4) "
        "AND LOWER(symbol_a) = LOWER(?5) AND LOWER(symbol_b) = LOWER(?6) AND timestamp_ms >= ?7 "
        "ORDER BY timestamp_ms ASC");
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind_all(exchange_a, product_type_a, exchange_b, product_type_b, symbol_a, symbol_b, since_ms);
        !r)
        return fail(r);
    std::vector<SpreadSample> samples;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;  // a failing step ends the list with what was read
        auto ts = stmt->column_int64(0);
        auto edge1 = stmt->column_double(1);
        auto edge2 = stmt->column_double(2);
        auto oi_a = stmt->column_double(3);
        auto oi_b = stmt->column_double(4);
        auto edge_mark = stmt->column_optional_double(5);
        if (!ts || !edge1 || !edge2 || !oi_a || !oi_b || !edge_mark) continue;
        samples.push_back({*ts, *edge1, *edge2, *oi_a, *oi_b, *edge_mark});
    }
    return samples;
}

TradeDb::Result<std::uint64_t> TradeDb::prune_spread_history() const {
    std::lock_guard lock(shared_->mutex);
    return delete_older_than(shared_->db, "DELETE FROM spread_history WHERE timestamp_ms < ?1",
                             saturating_sub(now_i64(), kSpreadRetentionMs));
}

// ---- delisting tables ----

TradeDb::Result<void> TradeDb::replace_binance_spot_delistings(const std::vector<DelistingPair>& pairs) const {
    std::lock_guard lock(shared_->mutex);
    return replace_delistings(shared_->db, kBinanceSpot, pairs);
}
TradeDb::Result<void> TradeDb::replace_binance_perp_delistings(const std::vector<DelistingPair>& pairs) const {
    std::lock_guard lock(shared_->mutex);
    return replace_delistings(shared_->db, kBinancePerp, pairs);
}
TradeDb::Result<void> TradeDb::replace_bybit_perp_delistings(const std::vector<DelistingPair>& pairs) const {
    std::lock_guard lock(shared_->mutex);
    return replace_delistings(shared_->db, kBybitPerp, pairs);
}
TradeDb::Result<void> TradeDb::replace_bitget_perp_delistings(const std::vector<DelistingPair>& pairs) const {
    std::lock_guard lock(shared_->mutex);
    return replace_delistings(shared_->db, kBitgetPerp, pairs);
}
TradeDb::Result<void> TradeDb::replace_bitget_spot_delistings(const std::vector<DelistingPair>& pairs) const {
    std::lock_guard lock(shared_->mutex);
    return replace_delistings(shared_->db, kBitgetSpot, pairs);
}
TradeDb::Result<void> TradeDb::replace_okx_perp_delistings(const std::vector<DelistingPair>& pairs) const {
    std::lock_guard lock(shared_->mutex);
    return replace_delistings(shared_->db, kOkxPerp, pairs);
}

TradeDb::Result<std::vector<DelistingPair>> TradeDb::binance_spot_delistings() const {
    std::lock_guard lock(shared_->mutex);
    return read_delistings(shared_->db, kBinanceSpot);
}
TradeDb::Result<std::vector<DelistingPair>> TradeDb::binance_perp_delistings() const {
    std::lock_guard lock(shared_->mutex);
    return read_delistings(shared_->db, kBinancePerp);
}
TradeDb::Result<std::vector<DelistingPair>> TradeDb::bybit_perp_delistings() const {
    std::lock_guard lock(shared_->mutex);
    return read_delistings(shared_->db, kBybitPerp);
}
TradeDb::Result<std::vector<DelistingPair>> TradeDb::bitget_perp_delistings() const {
    std::lock_guard lock(shared_->mutex);
    return read_delistings(shared_->db, kBitgetPerp);
}
TradeDb::Result<std::vector<DelistingPair>> TradeDb::bitget_spot_delistings() const {
    std::lock_guard lock(shared_->mutex);
    return read_delistings(shared_->db, kBitgetSpot);
}
TradeDb::Result<std::vector<DelistingPair>> TradeDb::okx_perp_delistings() const {
    std::lock_guard lock(shared_->mutex);
    return read_delistings(shared_->db, kOkxPerp);
}

TradeDb::Result<void> TradeDb::insert_kucoin_delisting_announcement(const KucoinDelistingAnnouncement& a) const {
    std::lock_guard lock(shared_->mutex);
    const std::int64_t processed_at = now_i64();
    const std::string symbols_json = encode_symbols(a.symbols);
    auto stmt = shared_->db.prepare(
        "INSERT OR IGNORE INTO kucoin_delisting_announcements (id, title, url, release_time_ms, description, "
        "symbols_json, delisting_at_ms, processed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind_all(a.id, a.title, a.url, a.release_time_ms, a.description, symbols_json, a.delisting_at_ms,
                                processed_at);
        !r)
        return r;
    return stmt->run();
}

TradeDb::Result<std::vector<KucoinDelistingAnnouncement>> TradeDb::kucoin_delisting_announcements() const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(
        "SELECT id, title, url, release_time_ms, COALESCE(description, ''), symbols_json, delisting_at_ms "
        "FROM kucoin_delisting_announcements ORDER BY release_time_ms DESC, id DESC");
    if (!stmt) return fail(stmt);
    std::vector<KucoinDelistingAnnouncement> list;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row);
        if (!*row) break;
        auto id = stmt->column_int64(0);
        if (!id) return fail(id);
        auto title = stmt->column_text(1);
        if (!title) return fail(title);
        auto url = stmt->column_text(2);
        if (!url) return fail(url);
        auto release = stmt->column_int64(3);
        if (!release) return fail(release);
        auto description = stmt->column_text(4);
        if (!description) return fail(description);
        auto symbols = stmt->column_text(5);
        if (!symbols) return fail(symbols);
        auto delisting = stmt->column_optional_int64(6);
        if (!delisting) return fail(delisting);
        list.push_back({*id, std::move(*title), std::move(*url), *release, std::move(*description),
                        decode_symbols(*symbols), *delisting});
    }
    return list;
}

TradeDb::Result<std::optional<std::int64_t>> TradeDb::max_kucoin_announcement_id() const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare("SELECT MAX(id) FROM kucoin_delisting_announcements");
    if (!stmt) return fail(stmt);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (!*row) return std::unexpected(std::string("MAX(id) returned no row"));
    return stmt->column_optional_int64(0);
}

TradeDb::Result<void> TradeDb::insert_bybit_spot_delisting_announcement(const BybitSpotDelistingAnnouncement& a) const {
    std::lock_guard lock(shared_->mutex);
    const std::int64_t processed_at = now_i64();
    const std::string symbols_json = encode_symbols(a.symbols);
    auto stmt = shared_->db.prepare(
        "INSERT INTO bybit_spot_delisting_announcements (url, title, publish_time_ms, symbols_json, "
        "delisting_at_ms, processed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(url) DO UPDATE SET title=excluded.title, publish_time_ms=excluded.publish_time_ms, "
        "symbols_json=excluded.symbols_json, delisting_at_ms=excluded.delisting_at_ms, "
        "processed_at_ms=excluded.processed_at_ms");
    if (!stmt) return fail(stmt);
    if (auto r = stmt->bind_all(a.url, a.title, a.publish_time_ms, symbols_json, a.delisting_at_ms, processed_at); !r)
        return r;
    return stmt->run();
}

TradeDb::Result<std::vector<BybitSpotDelistingAnnouncement>> TradeDb::bybit_spot_delisting_announcements() const {
    std::lock_guard lock(shared_->mutex);
    auto stmt = shared_->db.prepare(
        "SELECT title, url, publish_time_ms, symbols_json, delisting_at_ms "
        "FROM bybit_spot_delisting_announcements ORDER BY publish_time_ms DESC");
    if (!stmt) return fail(stmt);
    std::vector<BybitSpotDelistingAnnouncement> list;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row);
        if (!*row) break;
        auto title = stmt->column_text(0);
        if (!title) return fail(title);
        auto url = stmt->column_text(1);
        if (!url) return fail(url);
        auto publish = stmt->column_int64(2);
        if (!publish) return fail(publish);
        auto symbols = stmt->column_text(3);
        if (!symbols) return fail(symbols);
        auto delisting = stmt->column_optional_int64(4);
        if (!delisting) return fail(delisting);
        list.push_back({std::move(*title), std::move(*url), *publish, decode_symbols(*symbols), *delisting});
    }
    return list;
}

}  // namespace tolvek
