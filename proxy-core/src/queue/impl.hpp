// What a Queue holds: one read-write connection behind a blocking lock, and helpers shared by the
// operation files.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/reader.hpp"
#include "queue/sqlite.hpp"

namespace proxy_core::queue {

struct Queue::Impl {
    std::mutex mutex;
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
std::expected<void, QueueError> visit_recent_results(Connection& conn, std::uint32_t limit, ResultTexts& texts,
                                                     const std::function<void(const ResultView&, std::string&)>& write,
                                                     const std::function<void(std::string_view)>& take);

// cutoff = now - age, saturating instead of overflowing for absurd ages.
std::int64_t cutoff_before(std::int64_t now, std::int64_t age_seconds);

// ---- clean-ups in batches
//
// Retention and clearing walk their rows in batches: each batch is one write transaction of at most
// kBatchRows rows, ended early after kBatchTime, and the handle's lock and the write lock are let go
// between batches. Another writer (the engine's status changes, a command) thus waits for one batch
// at most, however many rows are due; each batch commits what it did, and a failure rolls back its
// own batch only.
inline constexpr std::int64_t kBatchRows = 500;
inline constexpr std::chrono::milliseconds kBatchTime{30};
// The pause between two batches, with both locks let go: long enough for a thread waiting for the
// handle's lock to take it, and for another connection, which tries for the write lock every
// millisecond while it waits (Connection::open), to find it free.
inline constexpr std::chrono::milliseconds kBatchGap{2};
void pause_between_batches();

// The sort value of a row in the index a clean-up walks (its time: an integer, or a real number in
// a file written by hand), bound back as it was read.
struct SortValue {
    bool real = false;
    std::int64_t integer = 0;
    double number = 0;
};

// Where the walk stands: after the row (value, rowid). Rows come in (value, rowid) order, which the
// index gives as it stands (rowid is its last column), so no row is looked at twice.
struct BatchCursor {
    bool started = false;
    SortValue value;
    std::int64_t rowid = 0;
};

struct BatchKey {
    SortValue value;
    std::int64_t rowid = 0;
};

// The three statements of one walk, each selecting (sort value, rowid) in that order and taking the
// walk's own parameters as ?1 and ?2, the cursor's value as ?3, its rowid as ?4 and the number of
// rows as ?5. `first` begins the walk; `same` takes the rows of the cursor's value after its rowid
// (ORDER BY rowid); `after` the rows of later values. Split so that each is one search in the index:
// a single (value, rowid) > (?3, ?4) would walk again through every row of the cursor's value.
struct BatchWalk {
    std::string_view first;
    std::string_view same;
    std::string_view after;
};

// The keys of the next batch, at most kBatchRows; fewer means the walk ends with them. `bind`
// binds ?1 and ?2.
std::expected<std::vector<BatchKey>, QueueError> next_batch(Connection& conn, const BatchWalk& walk,
                                                            const BatchCursor& cursor,
                                                            const std::function<void(Statement&)>& bind);

// The loop of every clean-up in batches: each batch takes `mutex` (the handle's lock), begins one
// write transaction, reads its next keys of `walk` and hands them to `visit` in order, and commits;
// a batch whose time is up ends after the key in hand, and the next one goes on after it. Between
// two batches both locks are let go (pause_between_batches), and `committed` runs after each commit
// without the handle's lock: for work that may only follow a commit (removing the files of deleted
// rows). A failure of `visit` or of a statement rolls back its batch and ends the walk with that
// error; the batches before it stay done.
std::expected<void, QueueError> walk_in_batches(
    std::mutex& mutex, Connection& conn, const BatchWalk& walk, const std::function<void(Statement&)>& bind,
    const std::function<std::expected<void, QueueError>(const BatchKey&)>& visit,
    const std::function<void()>& committed = {});

}  // namespace detail
}  // namespace proxy_core::queue
