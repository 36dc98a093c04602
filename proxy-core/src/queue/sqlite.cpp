#include "queue/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/write_refusal.hpp"

namespace proxy_core::queue::detail {

namespace {

// Whether SQLite's answer is the disk refusing a write: no room, a file it may only read, or a
// file or journal it could not write or make for want of room or rights.
bool refused_write(sqlite3* db, int rc) {
    switch (rc & 0xff) {
        case SQLITE_FULL:
        case SQLITE_READONLY: return true;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            // The system's own code of the failed call: errno, or the Windows API's code there.
            return util::is_write_refusal(std::error_code(sqlite3_system_errno(db), std::system_category()));
        default: return false;
    }
}

// Told where it happens, so that staff hear of a full disk at once (util/write_refusal.hpp).
void tell_refusal(sqlite3* db, int rc) {
    if (db == nullptr || !refused_write(db, rc)) return;
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && *file != '\0') util::report_refused_write(util::path_from_utf8(file));
}

}  // namespace

QueueError error_from(sqlite3* db, int rc) {
    tell_refusal(db, rc);
    const char* text = nullptr;
    // The connection's message describes the failure best, but only while it belongs to this code.
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) text = sqlite3_errmsg(db);
    if (text == nullptr) text = sqlite3_errstr(rc);
    return QueueError::sqlite(rc, text != nullptr ? text : "unknown error");
}

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use_flag) : db_(db), stmt_(stmt), in_use_(in_use_flag) {}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), in_use_(other.in_use_), bind_rc_(other.bind_rc_) {
    other.stmt_ = nullptr;
    other.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        stmt_ = other.stmt_;
        in_use_ = other.in_use_;
        bind_rc_ = other.bind_rc_;
        other.stmt_ = nullptr;
        other.in_use_ = nullptr;
    }
    return *this;
}

void Statement::release() noexcept {
    if (stmt_ == nullptr) return;
    if (in_use_ != nullptr) {
        // Back into the cache: a reset ends any read the statement still holds open, and clearing
        // the bindings drops the pointers into the caller's strings.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    in_use_ = nullptr;
}

Statement& Statement::bind(int index, std::string_view text) {
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::optional<std::string_view> text) {
    return text ? bind(index, *text) : bind_null(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Statement& Statement::bind(int index, const Uuid& id) {
    std::string text = id.to_string();
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Statement& Statement::bind(int index, const std::optional<Uuid>& id) {
    return id ? bind(index, *id) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_rc_ = SQLITE_OK;
}

std::expected<bool, QueueError> Statement::step() {
    if (bind_rc_ != SQLITE_OK) return std::unexpected(QueueError::sqlite(bind_rc_, sqlite3_errstr(bind_rc_)));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    auto err = error_from(db_, rc);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
}

std::expected<std::int64_t, QueueError> Statement::execute() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
    }
    return sqlite3_changes64(db_);
}

// ---------------------------------------------------------------- Connection

namespace {

// Waits for a lock that another connection holds: a millisecond at a time, up to the busy time-out.
// SQLite's own waiting backs off to 100 ms between tries, and a writer that lets the lock go for a
// moment between short transactions (the clean-ups in batches) would find it taken again at each
// try, until it gave up after the time-out; a try every millisecond meets such a gap. Each statement
// waits on its own thread, where the first try of its wait (`tries` 0) marks its start.
std::atomic<std::uint64_t> waits_for_locks{0};

int wait_for_lock(void*, int tries) {
    waits_for_locks.fetch_add(1, std::memory_order_relaxed);
    thread_local std::chrono::steady_clock::time_point since;
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) since = now;
    if (now - since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

}  // namespace

std::uint64_t lock_waits() { return waits_for_locks.load(std::memory_order_relaxed); }

std::expected<Connection, QueueError> Connection::open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(util::path_to_utf8(path).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 hands out a handle even on failure; it carries the message.
        auto err = error_from(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, wait_for_lock, nullptr);
    // The count triggers run a statement of their own inside every change of a job or a result, and
    // each such statement keeps a journal of its own while it runs: in a temporary file by default,
    // which cost about three quarters of the time of a deleted job. In memory it is a few pages.
    if (rc = sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        auto err = error_from(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    Connection conn;
    conn.db_ = db;
    return conn;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
    other.db_ = nullptr;
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
        other.cache_.clear();
    }
    return *this;
}

void Connection::close() noexcept {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::expected<Statement, QueueError> prepare_on(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_from(db, rc));
    }
    if (stmt == nullptr) return std::unexpected(QueueError::sqlite(SQLITE_MISUSE, "empty statement"));
    return Statement(db, stmt, nullptr);
}

std::expected<Statement, QueueError> Connection::prepare(std::string_view sql) { return prepare_on(db_, sql); }

std::expected<Statement, QueueError> Connection::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return std::unexpected(error_from(db_, rc));
        }
        if (stmt == nullptr) return std::unexpected(QueueError::sqlite(SQLITE_MISUSE, "empty statement"));
        it = cache_.emplace(sql, CacheEntry{stmt, false}).first;
    }
    if (it->second.in_use) return prepare(sql);
    it->second.in_use = true;
    return Statement(db_, it->second.stmt, &it->second.in_use);
}

std::expected<void, QueueError> Connection::exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        tell_refusal(db_, sqlite3_extended_errcode(db_));
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(QueueError::sqlite(sqlite3_extended_errcode(db_), std::move(text)));
    }
    return {};
}

// ---------------------------------------------------------------- Transaction

std::expected<Transaction, QueueError> Transaction::begin_immediate(Connection& conn) {
    auto stmt = conn.cached("BEGIN IMMEDIATE");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto done = stmt->execute();
    if (!done) return std::unexpected(std::move(done.error()));
    return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

std::expected<void, QueueError> Transaction::commit() {
    if (conn_ == nullptr) return {};
    auto stmt = conn_->cached("COMMIT");
    if (!stmt) {
        rollback();
        return std::unexpected(std::move(stmt.error()));
    }
    auto done = stmt->execute();
    if (!done) {
        rollback();
        return std::unexpected(std::move(done.error()));
    }
    conn_ = nullptr;
    return {};
}

void Transaction::rollback() noexcept {
    if (conn_ == nullptr) return;
    // A failed COMMIT may already have ended the transaction; only an open one is rolled back.
    if (sqlite3_get_autocommit(conn_->get()) == 0) {
        sqlite3_exec(conn_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    conn_ = nullptr;
}

// ---------------------------------------------------------------- columns

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        case SQLITE_NULL: return "NULL";
    }
    return "UNKNOWN";
}

// The column's name for an error text. Asked only when a text is written: a row is read cell by
// cell in every list, and looking up each cell's name cost more than reading some of them.
const char* name_of(const Cell& cell) {
    const char* name = cell.name;
    if (name == nullptr && cell.row != nullptr) name = sqlite3_column_name(cell.row, cell.index);
    return name != nullptr ? name : "?";
}

QueueError type_error(const Cell& cell, const char* wanted) {
    return QueueError::sqlite(SQLITE_MISMATCH, fmt::format("invalid column type {} at index {} ({}), expected {}",
                                                           type_name(cell.type), cell.index, name_of(cell), wanted));
}

}  // namespace

Cell cell_of(sqlite3_stmt* row, int index) {
    Cell cell;
    cell.index = index;
    cell.type = sqlite3_column_type(row, index);
    cell.row = row;
    if (cell.type == SQLITE_TEXT) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
        cell.text = data != nullptr ? std::string_view(data, size) : std::string_view();
    } else if (cell.type == SQLITE_INTEGER) {
        cell.integer = static_cast<std::int64_t>(sqlite3_column_int64(row, index));
    }
    return cell;
}

std::expected<std::string_view, QueueError> column_text_view(const Cell& cell) {
    if (cell.type != SQLITE_TEXT) return std::unexpected(type_error(cell, "TEXT"));
    if (!util::is_valid_utf8(cell.text)) {
        return std::unexpected(QueueError::sqlite(
            SQLITE_MISMATCH, fmt::format("invalid UTF-8 text at index {} ({})", cell.index, name_of(cell))));
    }
    return cell.text;
}

std::expected<std::optional<std::string_view>, QueueError> column_opt_text_view(const Cell& cell) {
    if (cell.type == SQLITE_NULL) return std::optional<std::string_view>{};
    auto text = column_text_view(cell);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string_view>(*text);
}

std::expected<std::string, QueueError> column_text(const Cell& cell) {
    auto text = column_text_view(cell);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(*text);
}

std::expected<std::optional<std::string>, QueueError> column_opt_text(const Cell& cell) {
    if (cell.type == SQLITE_NULL) return std::optional<std::string>{};
    auto text = column_text(cell);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

std::expected<std::int64_t, QueueError> column_int(const Cell& cell) {
    if (cell.type != SQLITE_INTEGER) return std::unexpected(type_error(cell, "INTEGER"));
    return cell.integer;
}

std::expected<std::optional<std::int64_t>, QueueError> column_opt_int(const Cell& cell) {
    if (cell.type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (cell.type != SQLITE_INTEGER) return std::unexpected(type_error(cell, "INTEGER"));
    return std::optional<std::int64_t>(cell.integer);
}

}  // namespace proxy_core::queue::detail
