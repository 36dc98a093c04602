// What a Queue holds: one read-write connection behind a blocking lock, and helpers shared by the
// operation files.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/reader.hpp"
#include "queue/sqlite.hpp"

namespace proxy_core::queue {

namespace detail {

// The handle's lock, which also knows whether a thread waits for it: a clean-up in batches lets it
// go for such a thread only (BatchClock).
class HandleLock {
public:
    void lock() {
        if (mutex_.try_lock()) return;
        waiting_.fetch_add(1, std::memory_order_relaxed);
        mutex_.lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }
    bool waited_for() const { return waiting_.load(std::memory_order_relaxed) > 0; }

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
};

}  // namespace detail

struct Queue::Impl {
    detail::HandleLock mutex;
    detail::Connection conn;
};

namespace detail {

// "?first, ?first+1, ..." with `count` placeholders joined by ", ".
std::string placeholders(int first, std::size_t count);

// The most rows a list makes room for before it has read them. A caller's LIMIT says only how many
// rows it may take, not how many there are: the largest legal limit reserved as it stands asks for
// gigabytes and fails the read. Up to this many rows (the pages' longest list) are placed at once;
// a longer answer grows as it is read.
inline constexpr std::size_t kMostRowsReserved = 1024;

// Reads every row of `stmt` through `map`; the first failing row fails the whole list.
// Room for `limit` rows (the statement's LIMIT), up to kMostRowsReserved, is made at once, so the
// usual list is not moved as it grows.
template <typename Row, typename Map>
std::expected<std::vector<Row>, QueueError> collect(Statement& stmt, Map&& map, std::size_t limit = 0) {
    std::vector<Row> rows;
    rows.reserve(std::min(limit, kMostRowsReserved));
    for (;;) {
        auto more = stmt.step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto row = map(stmt.raw());
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

// Reads the first row of `stmt` through `map`; none without a row.
template <typename Row, typename Map>
std::expected<std::optional<Row>, QueueError> first_row(Statement& stmt, Map&& map) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<Row>{};
    auto row = map(stmt.raw());
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<Row>(std::move(*row));
}

// The same two for the row types, through their mapper of a raw statement.
template <typename Row>
std::expected<std::vector<Row>, QueueError> collect(Statement& stmt) {
    return collect<Row>(stmt, [](sqlite3_stmt* row) { return Row::from_row(row); });
}
template <typename Row>
std::expected<std::optional<Row>, QueueError> first_row(Statement& stmt) {
    return first_row<Row>(stmt, [](sqlite3_stmt* row) { return Row::from_row(row); });
}

// Opens `path` read-only for one call of a path reader.
std::expected<Connection, QueueError> open_read_only(const std::filesystem::path& path);
// The read-only connection of one call of a path reader, or none when nothing exists under the
// database's name (nothing was stored yet). Only that counts as "nothing stored": a name that cannot
// be looked at (a data directory that cannot be searched, a path component that is a file) is an
// error, since counts that decide safety are read through here.
std::expected<std::optional<Connection>, QueueError> open_read_only_if_present(const std::filesystem::path& path);

// Whether the file holds the counts table and every one of its triggers exactly as Queue::open
// makes them; only then are the kept counts right.
std::expected<bool, QueueError> counts_in_place(Connection& conn);
// The same for the jobs per hour of creation (queue_hours): integer keys up to last_hour(), and
// 'other' for the rows whose created_at is no integer.
std::expected<bool, QueueError> hours_in_place(Connection& conn);
std::int64_t last_hour();

// The open jobs grouped by account (NULL for none): (tenant_id, count) rows, ?1..?5 bound by
// bind_finished_statuses. Counted from the rows, so its cost grows with the queue: the counts table
// is filled from it once, and it checks the kept figures.
std::string_view open_jobs_grouped_sql();
// The finished statuses in ascending byte order, bound to ?1..?5.
void bind_finished_statuses(Statement& s);

// The newest `limit` jobs and results (created_at, then later insertion first), read over `conn`:
// a one-call connection of the path readers, or a kept reader's.
std::expected<std::vector<JobRow>, QueueError> recent_jobs(Connection& conn, std::uint32_t limit);
std::expected<std::vector<ResultRow>, QueueError> recent_results(Connection& conn, std::uint32_t limit);
// The same rows, each handed to `visit` as it is read (see QueueReader::visit_recent_results).
std::expected<void, QueueError> visit_recent_results(Connection& conn, std::uint32_t limit,
                                                     const std::function<void(const ResultView&)>& visit);

// cutoff = now - age, saturating instead of overflowing for absurd ages.
std::int64_t cutoff_before(std::int64_t now, std::int64_t age_seconds);

// ---- clean-ups in batches
//
// Retention and clearing walk their rows in chunks of at most kBatchRows, each read whole before
// the first of its rows is changed. The chunks run in one write transaction, a batch, for as long
// as nobody waits for the queue: a clean-up that nothing else wants to write beside is one batch,
// as fast as its bare statements. Once another writer waits (a thread for the handle's lock, or
// another connection for the write lock), the batch ends as soon as it has held both for kBatchTime,
// commits, lets both go and pauses (kBatchGap) before the next one; so that writer waits for one
// batch at most, however many rows are due. A batch that no one waited for still ends after
// kLoneBatchTime, so that a writer this process cannot see (another process) waits that long at
// most and the write-ahead log stays bounded. Each batch commits what it did; a failure rolls back
// its own batch only.
inline constexpr std::int64_t kBatchRows = 500;
inline constexpr std::chrono::milliseconds kBatchTime{30};
inline constexpr std::chrono::milliseconds kLoneBatchTime{1000};
// The pause after a batch that a writer waited for, with both locks let go: long enough for a
// thread waiting for the handle's lock to take it, and for another connection, which tries for the
// write lock every millisecond while it waits (Connection::open), to find it free.
inline constexpr std::chrono::milliseconds kBatchGap{2};

// Where one batch stands: since when it holds the locks, and whether anybody waited for them since.
class BatchClock {
public:
    explicit BatchClock(const HandleLock& lock) : lock_(&lock) {}
    // The batch holds both locks from now on.
    void start();
    // Whether the batch should commit now: a writer waits and kBatchTime is up, or kLoneBatchTime is.
    bool due() const;
    // After the commit, with both locks let go: pauses when a writer waited during the batch.
    void let_waiters_in() const;

private:
    bool somebody_waited() const;

    const HandleLock* lock_;
    std::chrono::steady_clock::time_point since_{};
    std::uint64_t waits_at_start_ = 0;
};

// The sort value of a row in the index a clean-up walks (its time: an integer, or a real number in
// a file written by hand), bound back as it was read.
struct SortValue {
    bool real = false;
    std::int64_t integer = 0;
    double number = 0;
};

// A row of a walk: (value, rowid). Rows come in (value, rowid) order, which the index gives as it
// stands (rowid is its last column), so no row is looked at twice.
struct BatchKey {
    SortValue value;
    std::int64_t rowid = 0;
};

// Where a walk stands: after the row `last`, once started.
struct BatchCursor {
    bool started = false;
    BatchKey last;
};

// The three statements of one walk, each selecting the rows that qualify with (sort value, rowid)
// as their first two columns and the columns the visit needs after them. They take the walk's own
// parameters as ?1, ?2 and from ?6 on, the cursor's value as ?3, its rowid as ?4 and the number of
// rows as ?5. `first` begins the walk; `same` takes the rows of the cursor's value after its rowid
// (ORDER BY rowid); `after` the rows of later values. Split so that each is one search in the index:
// a single (value, rowid) > (?3, ?4) would walk again through every row of the cursor's value.
struct BatchWalk {
    std::string_view first;
    std::string_view same;
    std::string_view after;
};

// Reads the next chunk of `walk` after `cursor`: at most kBatchRows rows, each handed to `take` with
// its key while the statement is stepped (the statements are reset before anything is changed).
// Answers the number of rows read; fewer than kBatchRows means the walk ends with them. `bind`
// binds the walk's own parameters.
std::expected<std::int64_t, QueueError> next_chunk(
    Connection& conn, const BatchWalk& walk, const BatchCursor& cursor, const std::function<void(Statement&)>& bind,
    const std::function<std::expected<void, QueueError>(const BatchKey&, sqlite3_stmt*)>& take);

// The loop of every clean-up in batches, over `ranges` walks of the same statements one after
// another (a walk per status, say; `bind` binds the parameters of the range it is given). Each
// batch takes `lock` (the handle's lock) and begins one write transaction; each chunk is read
// through `map` (the row's own columns, from index 2 on) and its rows visited in order, until the
// walks end or BatchClock says the batch is due, then it commits. A batch visits at least one row,
// and the next one goes on after the last row visited. `committed` runs after each commit without
// the handle's lock: for work that may only follow a commit (removing the files of deleted rows). A
// failure of `visit`, `map` or a statement rolls back its batch and ends the walk with that error;
// the batches before it stay done.
template <typename Row, typename Map, typename Visit>
std::expected<void, QueueError> walk_in_batches(HandleLock& lock, Connection& conn, const BatchWalk& walk,
                                                std::size_t ranges,
                                                const std::function<void(Statement&, std::size_t)>& bind, Map&& map,
                                                Visit&& visit, const std::function<void()>& committed = {}) {
    BatchClock clock(lock);
    BatchCursor cursor;
    std::size_t range = 0;
    std::vector<std::pair<BatchKey, Row>> rows;
    rows.reserve(static_cast<std::size_t>(kBatchRows));
    while (range < ranges) {
        {
            std::lock_guard held(lock);
            auto tx = Transaction::begin_immediate(conn);
            if (!tx) return std::unexpected(std::move(tx.error()));
            clock.start();
            bool visited = false;
            bool ending = false;
            while (!ending && range < ranges) {
                rows.clear();
                auto read = next_chunk(
                    conn, walk, cursor, [&](Statement& s) { bind(s, range); },
                    [&](const BatchKey& key, sqlite3_stmt* raw) -> std::expected<void, QueueError> {
                        auto row = map(raw);
                        if (!row) return std::unexpected(std::move(row.error()));
                        rows.emplace_back(key, std::move(*row));
                        return {};
                    });
                if (!read) return std::unexpected(std::move(read.error()));
                for (const auto& [key, row] : rows) {
                    if (visited && clock.due()) {
                        ending = true;
                        break;
                    }
                    cursor = {true, key};
                    visited = true;
                    if (auto done = visit(row); !done) return std::unexpected(std::move(done.error()));
                }
                if (!ending && *read < kBatchRows) {
                    ++range;
                    cursor = {};
                }
            }
            if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
        }
        if (committed) committed();
        if (range < ranges) clock.let_waiters_in();
    }
    return {};
}

}  // namespace detail
}  // namespace proxy_core::queue
