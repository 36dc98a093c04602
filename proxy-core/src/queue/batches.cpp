// The walk of the clean-ups that delete or change rows in batches (see impl.hpp).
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

// Appends the keys `sql` selects, at most `want` of them.
std::expected<void, QueueError> read_keys(Connection& conn, std::string_view sql, const BatchCursor& cursor,
                                          std::int64_t want, const std::function<void(Statement&)>& bind,
                                          std::vector<BatchKey>& keys) {
    auto stmt = conn.cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    bind(*stmt);
    bind_value(*stmt, 3, cursor.value);
    stmt->bind(4, cursor.rowid).bind(5, want);
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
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
        keys.push_back(key);
    }
}

}  // namespace

void pause_between_batches() { std::this_thread::sleep_for(kBatchGap); }

std::expected<std::vector<BatchKey>, QueueError> next_batch(Connection& conn, const BatchWalk& walk,
                                                            const BatchCursor& cursor,
                                                            const std::function<void(Statement&)>& bind) {
    std::vector<BatchKey> keys;
    keys.reserve(static_cast<std::size_t>(kBatchRows));
    if (!cursor.started) {
        if (auto r = read_keys(conn, walk.first, cursor, kBatchRows, bind, keys); !r) return std::unexpected(r.error());
        return keys;
    }
    if (auto r = read_keys(conn, walk.same, cursor, kBatchRows, bind, keys); !r) return std::unexpected(r.error());
    const auto have = static_cast<std::int64_t>(keys.size());
    if (have < kBatchRows) {
        if (auto r = read_keys(conn, walk.after, cursor, kBatchRows - have, bind, keys); !r) {
            return std::unexpected(r.error());
        }
    }
    return keys;
}

std::expected<void, QueueError> walk_in_batches(
    std::mutex& mutex, Connection& conn, const BatchWalk& walk, const std::function<void(Statement&)>& bind,
    const std::function<std::expected<void, QueueError>(const BatchKey&)>& visit,
    const std::function<void()>& committed) {
    BatchCursor cursor;
    for (bool more = true; more;) {
        if (cursor.started) pause_between_batches();
        {
            std::lock_guard lock(mutex);
            auto tx = Transaction::begin_immediate(conn);
            if (!tx) return std::unexpected(std::move(tx.error()));
            auto keys = next_batch(conn, walk, cursor, bind);
            if (!keys) return std::unexpected(std::move(keys.error()));
            more = static_cast<std::int64_t>(keys->size()) == kBatchRows;
            const auto until = std::chrono::steady_clock::now() + kBatchTime;
            for (std::size_t i = 0; i < keys->size(); ++i) {
                // A batch whose time is up ends after the key before; the next one goes on from there.
                if (i != 0 && std::chrono::steady_clock::now() >= until) {
                    more = true;
                    break;
                }
                const BatchKey& key = (*keys)[i];
                cursor = {true, key.value, key.rowid};
                if (auto done = visit(key); !done) return std::unexpected(std::move(done.error()));
            }
            if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
        }
        if (committed) committed();
    }
    return {};
}

}  // namespace proxy_core::queue::detail
