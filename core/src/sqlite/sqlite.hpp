// A thin RAII layer over libsqlite3: one connection, prepared statements with numbered parameters
// (?1, ?2 ...), strict typed column reads, and a transaction guard. Every failure comes back as an
// error value holding SQLite's own message; nothing here throws.
//
// A database file that opening creates is made owner-only (0600) whatever the umask, and so are
// its -wal and -shm files. A closed (or moved-from) Database fails every call with "database is
// closed".
//
// A Database and its Statements are not synchronised here; the owner serialises their use (one lock
// per connection). A Statement must not outlive the Database it was prepared on.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvek::sqlite {

using Result = std::expected<void, std::string>;

// Flags of Database::open, the values of SQLite's SQLITE_OPEN_* constants.
inline constexpr int open_readonly = 0x00000001;
inline constexpr int open_readwrite = 0x00000002;
inline constexpr int open_create = 0x00000004;
inline constexpr int open_uri = 0x00000040;
inline constexpr int open_memory = 0x00000080;
inline constexpr int open_nomutex = 0x00008000;
inline constexpr int open_fullmutex = 0x00010000;

// The storage class of one value in a result row.
enum class ValueType { integer, real, text, blob, null };

std::string_view value_type_name(ValueType type) noexcept;

// Binds SQL NULL.
struct Null {};
inline constexpr Null null{};

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const noexcept { return stmt_ != nullptr; }

    // Parameters are numbered from 1, as ?1 ... ?N in the SQL text.
    Result bind(int index, std::int64_t value);
    template <std::integral T>
    Result bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Result bind(int index, double value);
    Result bind(int index, std::string_view value);  // the text is copied
    Result bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Result bind(int index, Null);
    template <typename T>
    Result bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, null);
        return bind(index, *value);
    }

    // Binds the values to ?1, ?2 ... in argument order; stops at the first failure.
    template <typename... Ts>
    Result bind_all(const Ts&... values) {
        Result result;
        int index = 0;
        ((result = bind(++index, values)) && ...);
        return result;
    }

    // One step: true when a row is ready to be read, false when the statement has finished.
    std::expected<bool, std::string> step();
    // Steps until the statement has finished (rows are discarded), then resets it for reuse;
    // bound values stay bound.
    Result run();
    // Makes the statement ready to run again; bound values stay bound.
    void reset() noexcept;
    void clear_bindings() noexcept;

    int column_count() const noexcept;
    std::string column_name(int index) const;
    ValueType column_type(int index) const noexcept;

    // Typed reads of the current row's columns (numbered from 0). An integer read needs an INTEGER
    // value, a text read a TEXT value; a double read takes REAL and converts INTEGER. NULL fails
    // every plain read; the optional reads give nullopt for it.
    std::expected<std::int64_t, std::string> column_int64(int index) const;
    std::expected<double, std::string> column_double(int index) const;
    std::expected<std::string, std::string> column_text(int index) const;
    std::expected<std::optional<std::int64_t>, std::string> column_optional_int64(int index) const;
    std::expected<std::optional<double>, std::string> column_optional_double(int index) const;
    std::expected<std::optional<std::string>, std::string> column_optional_text(int index) const;

private:
    friend class Database;
    explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
    std::string type_error(int index, std::string_view wanted) const;

    sqlite3_stmt* stmt_ = nullptr;
};

// One row of PRAGMA table_info.
struct ColumnInfo {
    std::int64_t cid = 0;
    std::string name;
    std::string type;
    bool not_null = false;
    std::optional<std::string> default_value;  // the default's SQL text
    std::int64_t primary_key = 0;              // position in the primary key, 0 when not part of it

    bool operator==(const ColumnInfo&) const = default;
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    static std::expected<Database, std::string> open(const std::string& path, int flags = open_readwrite | open_create);

    bool valid() const noexcept { return db_ != nullptr; }
    sqlite3* handle() const noexcept { return db_; }

    // Runs a batch of one or more statements separated by semicolons; rows are discarded.
    Result exec(const std::string& sql);
    std::expected<Statement, std::string> prepare(std::string_view sql);

    Result set_busy_timeout(int milliseconds);
    // Switches to the write-ahead journal; gives the journal mode now in force ("wal", or "memory"
    // for an in-memory database, which cannot use WAL).
    std::expected<std::string, std::string> enable_wal();
    // The columns of a table in their physical order; empty when the table does not exist. Rows whose
    // name cannot be read as text are left out.
    std::expected<std::vector<ColumnInfo>, std::string> table_info(std::string_view table);

    std::int64_t last_insert_rowid() const noexcept;
    // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const noexcept;
    bool in_transaction() const noexcept;
    std::string error_message() const;

private:
    explicit Database(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class TransactionMode { deferred, immediate, exclusive };

// An open transaction that rolls back when it goes out of scope without a successful commit.
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(Database& db,
                                                         TransactionMode mode = TransactionMode::deferred);
    ~Transaction();
    Transaction(Transaction&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), done_(std::exchange(other.done_, true)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Result commit();
    Result rollback();

private:
    explicit Transaction(Database& db) noexcept : db_(&db) {}
    Database* db_ = nullptr;
    bool done_ = false;
};

}  // namespace tolvek::sqlite
