// A thin layer over the sqlite3 C API that answers errors as values: a connection with a cache of
// prepared statements, a statement handle that resets (cached) or finalises (one-off) itself, a
// transaction guard that rolls back unless committed, and column readers that check the stored
// type before reading, because SQLite would otherwise convert silently between text and integer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "proxy_core/queue/error.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::queue::detail {

inline constexpr int kBusyTimeoutMs = 5000;
// Read-write-create, URI names allowed, no per-connection mutex (the Queue's lock serialises use).
inline constexpr int kOpenReadWrite =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 32769: read-only plus no-mutex; never creates the file.
inline constexpr int kOpenReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

// How often so far a connection of this process found a lock held by another one and waited: the
// clean-ups in batches let the write lock go between batches only when this moved.
std::uint64_t lock_waits();

// The error of a failed call on `db` with result code `rc`.
QueueError error_from(sqlite3* db, int rc);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use_flag);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binding never fails by itself: the first failure is kept and answered by step()/execute().
    // Text bound from a string_view must stay alive until the statement is reset.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::optional<std::string_view> text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, const Uuid& id);
    Statement& bind(int index, const std::optional<Uuid>& id);
    Statement& bind_null(int index);

    // true while a row is available; false once the statement is done.
    std::expected<bool, QueueError> step();
    // Runs to completion and answers the number of rows changed.
    std::expected<std::int64_t, QueueError> execute();

    // Makes the statement ready to be bound and run again.
    void reset();

    sqlite3_stmt* raw() const { return stmt_; }

private:
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* in_use_ = nullptr;  // set for a statement borrowed from the cache
    int bind_rc_ = SQLITE_OK;
};

// A statement on `db` prepared for one use; finalised when the handle goes away. `db` stays the
// caller's.
std::expected<Statement, QueueError> prepare_on(sqlite3* db, std::string_view sql);

class Connection {
public:
    static std::expected<Connection, QueueError> open(const std::filesystem::path& path, int flags);

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }

    // A statement prepared for this call only; finalised when the handle goes away.
    std::expected<Statement, QueueError> prepare(std::string_view sql);
    // A statement kept prepared on the connection and reset after each use. `sql` must have static
    // storage (it is the cache key). Re-entrant use of the same text falls back to a one-off copy.
    std::expected<Statement, QueueError> cached(std::string_view sql);
    // Runs a script of one or more statements without parameters.
    std::expected<void, QueueError> exec(const char* sql);

private:
    struct CacheEntry {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    void close() noexcept;

    sqlite3* db_ = nullptr;
    // Node-based so that the in_use flags handed to statements stay where they are.
    std::unordered_map<std::string_view, CacheEntry> cache_;
};

// Guard of one write transaction. BEGIN IMMEDIATE takes the write lock at the start, so a second
// writer waits for the busy timeout instead of failing when it upgrades a read snapshot that another
// connection has meanwhile changed.
class Transaction {
public:
    static std::expected<Transaction, QueueError> begin_immediate(Connection& conn);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;

    // A failing commit is rolled back and answers its error.
    std::expected<void, QueueError> commit();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    void rollback() noexcept;
    Connection* conn_;
};

// One column of the current row as stored: its storage class, and the value of that class only
// (reading a column as another class would make SQLite convert it).
struct Cell {
    int index = 0;
    int type = SQLITE_NULL;
    std::string_view text;      // for SQLITE_TEXT
    std::int64_t integer = 0;   // for SQLITE_INTEGER
    const char* name = nullptr; // the column's name, for error texts; else asked of `row` then
    sqlite3_stmt* row = nullptr;  // the statement the cell was read from, where there is one
};

Cell cell_of(sqlite3_stmt* row, int index);

// Column readers. A stored value of another kind (or NULL where a value is required, or text that
// is not valid UTF-8) is a QueueError::Sqlite with code SQLITE_MISMATCH.
std::expected<std::string, QueueError> column_text(const Cell& cell);
std::expected<std::optional<std::string>, QueueError> column_opt_text(const Cell& cell);
// The same checks, answering the stored text in place: valid while the cell's row is.
std::expected<std::string_view, QueueError> column_text_view(const Cell& cell);
std::expected<std::optional<std::string_view>, QueueError> column_opt_text_view(const Cell& cell);
std::expected<std::int64_t, QueueError> column_int(const Cell& cell);
std::expected<std::optional<std::int64_t>, QueueError> column_opt_int(const Cell& cell);

inline std::expected<std::string, QueueError> column_text(sqlite3_stmt* row, int index) {
    return column_text(cell_of(row, index));
}
inline std::expected<std::optional<std::string>, QueueError> column_opt_text(sqlite3_stmt* row, int index) {
    return column_opt_text(cell_of(row, index));
}
inline std::expected<std::int64_t, QueueError> column_int(sqlite3_stmt* row, int index) {
    return column_int(cell_of(row, index));
}
inline std::expected<std::optional<std::int64_t>, QueueError> column_opt_int(sqlite3_stmt* row, int index) {
    return column_opt_int(cell_of(row, index));
}

}  // namespace proxy_core::queue::detail
