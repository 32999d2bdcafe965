#include "sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvek::sqlite {

static_assert(open_readonly == SQLITE_OPEN_READONLY);
static_assert(open_readwrite == SQLITE_OPEN_READWRITE);
static_assert(open_create == SQLITE_OPEN_CREATE);
static_assert(open_uri == SQLITE_OPEN_URI);
static_assert(open_memory == SQLITE_OPEN_MEMORY);
static_assert(open_nomutex == SQLITE_OPEN_NOMUTEX);
static_assert(open_fullmutex == SQLITE_OPEN_FULLMUTEX);

namespace {

constexpr std::string_view kClosed = "database is closed";

// SQLite's message for a failed call: the connection's own message when it belongs to this code,
// else the generic text of the code.
std::string error_text(sqlite3* db, int rc) {
    if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

// The databases hold trade history and balances: a file that opening would create is made here
// first, readable by its owner only whatever the umask. SQLite gives the -wal and -shm files it
// makes beside a database the database file's mode.
void create_owner_only(const std::string& path, int flags) {
#ifndef _WIN32
    if ((flags & open_create) == 0 || (flags & (open_memory | open_uri)) != 0) return;
    if (path.empty() || path == ":memory:") return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // there already, or SQLite reports why it cannot be made
    (void)::fchmod(fd, 0600);
    ::close(fd);
#else
    (void)path;
    (void)flags;
#endif
}

Result check(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(error_text(db, rc));
}

}  // namespace

std::string_view value_type_name(ValueType type) noexcept {
    switch (type) {
        case ValueType::integer:
            return "INTEGER";
        case ValueType::real:
            return "REAL";
        case ValueType::text:
            return "TEXT";
        case ValueType::blob:
            return "BLOB";
        case ValueType::null:
            return "NULL";
    }
    return "NULL";
}

// ---- Statement ----

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Result Statement::bind(int index, std::int64_t value) {
    return check(sqlite3_db_handle(stmt_), sqlite3_bind_int64(stmt_, index, value));
}

Result Statement::bind(int index, double value) {
    return check(sqlite3_db_handle(stmt_), sqlite3_bind_double(stmt_, index, value));
}

Result Statement::bind(int index, std::string_view value) {
    // A non-null pointer even for the empty text: a null pointer would bind NULL instead of ''.
    const char* data = value.data() != nullptr ? value.data() : "";
    return check(sqlite3_db_handle(stmt_),
                 sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result Statement::bind(int index, Null) {
    return check(sqlite3_db_handle(stmt_), sqlite3_bind_null(stmt_, index));
}

std::expected<bool, std::string> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_text(sqlite3_db_handle(stmt_), rc));
}

Result Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) {
            reset();
            return std::unexpected(more.error());
        }
        if (!*more) break;
    }
    reset();
    return {};
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
}

void Statement::clear_bindings() noexcept {
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const noexcept {
    return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? name : "";
}

ValueType Statement::column_type(int index) const noexcept {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return ValueType::integer;
        case SQLITE_FLOAT:
            return ValueType::real;
        case SQLITE_TEXT:
            return ValueType::text;
        case SQLITE_BLOB:
            return ValueType::blob;
        default:
            return ValueType::null;
    }
}

std::string Statement::type_error(int index, std::string_view wanted) const {
    if (index < 0 || index >= column_count()) return fmt::format("invalid column index {}", index);
    return fmt::format("invalid column type {} at index {} ({}), expected {}", value_type_name(column_type(index)),
                       index, column_name(index), wanted);
}

std::expected<std::int64_t, std::string> Statement::column_int64(int index) const {
    if (index < 0 || index >= column_count() || column_type(index) != ValueType::integer)
        return std::unexpected(type_error(index, "INTEGER"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

std::expected<double, std::string> Statement::column_double(int index) const {
    if (index >= 0 && index < column_count()) {
        const auto type = column_type(index);
        if (type == ValueType::real) return sqlite3_column_double(stmt_, index);
        if (type == ValueType::integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
    }
    return std::unexpected(type_error(index, "REAL"));
}

std::expected<std::string, std::string> Statement::column_text(int index) const {
    if (index < 0 || index >= column_count() || column_type(index) != ValueType::text)
        return std::unexpected(type_error(index, "TEXT"));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr) return std::string();
    return std::string(text, static_cast<std::size_t>(size));
}

std::expected<std::optional<std::int64_t>, std::string> Statement::column_optional_int64(int index) const {
    if (index >= 0 && index < column_count() && column_type(index) == ValueType::null) return std::nullopt;
    auto value = column_int64(index);
    if (!value) return std::unexpected(value.error());
    return *value;
}

std::expected<std::optional<double>, std::string> Statement::column_optional_double(int index) const {
    if (index >= 0 && index < column_count() && column_type(index) == ValueType::null) return std::nullopt;
    auto value = column_double(index);
    if (!value) return std::unexpected(value.error());
    return *value;
}

std::expected<std::optional<std::string>, std::string> Statement::column_optional_text(int index) const {
    if (index >= 0 && index < column_count() && column_type(index) == ValueType::null) return std::nullopt;
    auto value = column_text(index);
    if (!value) return std::unexpected(value.error());
    return std::move(*value);
}

// ---- Database ----

Database::~Database() {
    sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

std::expected<Database, std::string> Database::open(const std::string& path, int flags) {
    create_owner_only(path, flags);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands back a connection even when opening fails; it holds the message.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(message));
    }
    return Database(db);
}

Result Database::exec(const std::string& sql) {
    if (db_ == nullptr) return std::unexpected(std::string(kClosed));
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string text = message != nullptr ? message : error_text(db_, rc);
    sqlite3_free(message);
    return std::unexpected(std::move(text));
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(std::string("statement too long"));
    if (db_ == nullptr) return std::unexpected(std::string(kClosed));
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_text(db_, rc));
    }
    if (stmt == nullptr) return std::unexpected(std::string("empty statement"));
    return Statement(stmt);
}

Result Database::set_busy_timeout(int milliseconds) {
    if (db_ == nullptr) return std::unexpected(std::string(kClosed));
    return check(db_, sqlite3_busy_timeout(db_, milliseconds));
}

std::expected<std::string, std::string> Database::enable_wal() {
    auto stmt = prepare("PRAGMA journal_mode=WAL;");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("PRAGMA journal_mode returned no row"));
    auto mode = stmt->column_text(0);
    if (!mode) return std::unexpected(mode.error());
    return std::move(*mode);
}

std::expected<std::vector<ColumnInfo>, std::string> Database::table_info(std::string_view table) {
    // The table-valued form takes the name as a bound parameter, so no name can change the SQL.
    auto stmt = prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, table); !bound) return std::unexpected(bound.error());
    std::vector<ColumnInfo> columns;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto name = stmt->column_text(1);
        if (!name) continue;
        ColumnInfo info;
        info.cid = stmt->column_int64(0).value_or(0);
        info.name = std::move(*name);
        info.type = stmt->column_text(2).value_or("");
        info.not_null = stmt->column_int64(3).value_or(0) != 0;
        info.default_value = stmt->column_optional_text(4).value_or(std::nullopt);
        info.primary_key = stmt->column_int64(5).value_or(0);
        columns.push_back(std::move(info));
    }
    return columns;
}

std::int64_t Database::last_insert_rowid() const noexcept {
    return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

std::int64_t Database::changes() const noexcept {
    return db_ != nullptr ? sqlite3_changes64(db_) : 0;
}

bool Database::in_transaction() const noexcept {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::string Database::error_message() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection";
}

// ---- Transaction ----

std::expected<Transaction, std::string> Transaction::begin(Database& db, TransactionMode mode) {
    const char* sql = "BEGIN DEFERRED";
    if (mode == TransactionMode::immediate) sql = "BEGIN IMMEDIATE";
    if (mode == TransactionMode::exclusive) sql = "BEGIN EXCLUSIVE";
    if (auto begun = db.exec(sql); !begun) return std::unexpected(begun.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    if (!done_) (void)rollback();
}

Result Transaction::commit() {
    if (done_ || db_ == nullptr) return std::unexpected(std::string("transaction already finished"));
    auto committed = db_->exec("COMMIT");
    // A failed COMMIT (a busy file, say) leaves the transaction open; the guard rolls it back later.
    if (committed) done_ = true;
    return committed;
}

Result Transaction::rollback() {
    if (done_ || db_ == nullptr) return {};
    done_ = true;
    // An error inside the transaction may already have rolled it back on SQLite's side.
    if (!db_->in_transaction()) return {};
    return db_->exec("ROLLBACK");
}

}  // namespace tolvek::sqlite
