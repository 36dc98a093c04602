// The pacing and the chunks of the clean-ups that delete or change rows in batches (see impl.hpp).
#include <thread>

#include "queue/impl.hpp"

namespace proxy_core::queue::detail {

namespace {

void bind_value(Statement& stmt, int index, const SortValue& value) {
    if (value.real) {
        // Statement binds integers and texts only; a real sort value is bound as it was read.
        sqlite3_bind_double(stmt.raw(), index, value.number);
    } else {
        stmt.bind(index, value.integer);
    }
}

// Hands every row `sql` selects to `take`, at most `want` of them; answers how many there were.
std::expected<std::int64_t, QueueError> read_rows(
    Connection& conn, std::string_view sql, const BatchCursor& cursor, std::int64_t want,
    const std::function<void(Statement&)>& bind,
    const std::function<std::expected<void, QueueError>(const BatchKey&, sqlite3_stmt*)>& take) {
    auto stmt = conn.cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    bind(*stmt);
    bind_value(*stmt, 3, cursor.last.value);
    stmt->bind(4, cursor.last.rowid).bind(5, want);
    std::int64_t read = 0;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return read;
        sqlite3_stmt* row = stmt->raw();
        BatchKey key;
        // The walks bound their values by a number, so only numbers come back.
        key.value.real = sqlite3_column_type(row, 0) == SQLITE_FLOAT;
        if (key.value.real) {
            key.value.number = sqlite3_column_double(row, 0);
        } else {
            key.value.integer = sqlite3_column_int64(row, 0);
        }
        key.rowid = sqlite3_column_int64(row, 1);
        if (auto done = take(key, row); !done) return std::unexpected(std::move(done.error()));
        ++read;
    }
}

}  // namespace

void BatchClock::start() {
    since_ = std::chrono::steady_clock::now();
    waits_at_start_ = lock_waits();
}

bool BatchClock::somebody_waited() const { return lock_->waited_for() || lock_waits() != waits_at_start_; }

bool BatchClock::due() const {
    const auto held = std::chrono::steady_clock::now() - since_;
    if (held >= kLoneBatchTime) return true;
    return held >= kBatchTime && somebody_waited();
}

void BatchClock::let_waiters_in() const {
    if (somebody_waited()) std::this_thread::sleep_for(kBatchGap);
}

std::expected<std::int64_t, QueueError> next_chunk(
    Connection& conn, const BatchWalk& walk, const BatchCursor& cursor, const std::function<void(Statement&)>& bind,
    const std::function<std::expected<void, QueueError>(const BatchKey&, sqlite3_stmt*)>& take) {
    if (!cursor.started) return read_rows(conn, walk.first, cursor, kBatchRows, bind, take);
    auto same = read_rows(conn, walk.same, cursor, kBatchRows, bind, take);
    if (!same || *same == kBatchRows) return same;
    auto after = read_rows(conn, walk.after, cursor, kBatchRows - *same, bind, take);
    if (!after) return after;
    return *same + *after;
}

}  // namespace proxy_core::queue::detail
