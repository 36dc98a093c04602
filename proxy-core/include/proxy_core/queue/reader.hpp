// A read-only look at the queue for the length of one command: every count and view the command
// needs is read over one connection, opened once. The polled pages (overview, link status) use it
// so that a poll costs one open, not one per figure.
//
// Contract:
//   * `open` never creates the file, never migrates and never writes. Only when nothing exists
//     under the database's name is the reader empty: it holds no connection and answers "nothing
//     stored" (0, empty maps) to every query. A name that cannot be looked at, or a file that cannot
//     be opened, is an error.
//   * The open jobs, the pending results and the unassigned pending results are read from the
//     counts the file keeps up to date itself (Queue::open makes them), so they cost the same at any
//     queue size. A file without them (written by an older build and not opened read-write since)
//     is counted from its rows, with the same figures. The other queries are searches over the
//     indexes the queue creates when it opens; no row is read only to be counted.
//   * A job is open while its status is none of the finished ones (uploaded, failed, timeout,
//     cancelled, result_processed), and also while a result not yet uploaded refers to it.
//   * Every statement ends its read when it is done: a reader holds no read transaction between
//     calls, so it never keeps a checkpoint from emptying the write-ahead log.
//
// ReaderCache keeps one reader across calls, for pages that poll: it decides on the file itself,
// not its name (a file replaced or removed under the name is read anew or as "no file"), opens a
// new connection after a failure of the connection, and hands its reader to one caller at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_core/queue/error.hpp"
#include "proxy_core/queue/rows.hpp"

namespace proxy_core::queue {

struct OpenJobCounts {
    // Every open job, also those without an account.
    std::uint64_t total = 0;
    // Account id to its open jobs; accounts without open jobs are absent.
    std::map<std::string, std::int64_t> by_tenant;
};

struct PendingResultCounts {
    // Every result not uploaded yet, also those without an account.
    std::uint64_t total = 0;
    // Account id to its results not uploaded yet; accounts without any are absent.
    std::map<std::string, std::uint64_t> by_tenant;
};

// Where a reader stands: the connection it reads through (a number given once per opened reader,
// never again in the process) and the file's change counter as that connection sees it. The same
// mark twice means that nothing was committed to the file in between, by any connection, and that
// the same file is read: an answer made from the reader at the first mark still holds at the second.
struct ChangeMark {
    std::uint64_t connection = 0;
    std::int64_t data_version = 0;
    friend bool operator==(const ChangeMark&, const ChangeMark&) = default;
};

class QueueReader;

namespace detail {
class Connection;
// The connection a reader holds; none when it found no file. For reads of the queue module that
// want a kept reader's connection instead of opening one of their own; the reader's rules apply
// (read-only, no read transaction left open after the call).
Connection* reader_connection(QueueReader& reader);
}  // namespace detail

// Where a count comes from: the counts the file keeps, or a count of the rows (for checks; its cost
// grows with the queue). A file without kept counts is always counted from its rows.
enum class CountSource { Kept, Rows };

class QueueReader {
public:
    static std::expected<QueueReader, QueueError> open(const std::filesystem::path& path);

    QueueReader(QueueReader&&) noexcept;
    QueueReader& operator=(QueueReader&&) noexcept;
    ~QueueReader();

    // Whether a database file was there to read.
    bool has_file() const;
    // Whether the file keeps its counts (false without a file).
    bool keeps_counts() const;
    // Whether the file keeps its jobs per hour of creation (false without a file).
    bool keeps_hours() const;
    // PRAGMA user_version; 0 without a file.
    std::expected<std::int64_t, QueueError> schema_version();

    // An error when an account with open jobs cannot be read (an account id that is not valid text).
    std::expected<OpenJobCounts, QueueError> open_jobs(CountSource source = CountSource::Kept);
    // Results of an account id that is not valid text count only in the total.
    std::expected<PendingResultCounts, QueueError> pending_results(CountSource source = CountSource::Kept);
    // Results not uploaded yet whose match state is not "assigned".
    std::expected<std::uint64_t, QueueError> unassigned_pending_count(CountSource source = CountSource::Kept);
    // (jobs created at or after `since`, of these failed or timed out). From the kept hours the cost
    // is that of the jobs of since's hour, however many jobs come after it.
    std::expected<std::pair<std::uint64_t, std::uint64_t>, QueueError> jobs_since(
        std::int64_t since, CountSource source = CountSource::Kept);
    // Account id to the later of its newest job creation and its newest upload. Shown, never decided
    // upon: a row that cannot be read is left out and a failure answers what was read so far.
    std::map<std::string, std::int64_t> last_activity_by_tenant();
    // The same for the given accounts only (those without any activity absent): a few searches per
    // account instead of a pass over both tables.
    std::map<std::string, std::int64_t> last_activity_of(const std::vector<std::string>& tenant_ids);
    // See ChangeMark; a reader without a file has a mark of its own that does not change.
    std::expected<ChangeMark, QueueError> change_mark();
    // The newest `limit` jobs and results, as Queue::recent_jobs and Queue::recent_results read them.
    std::expected<std::vector<JobRow>, QueueError> recent_jobs(std::uint32_t limit);
    std::expected<std::vector<ResultRow>, QueueError> recent_results(std::uint32_t limit);
    // The rows of recent_results, each handed to `visit` while it is read, without a copy (the view
    // is valid during the call only). A failing row ends the walk with the error recent_results
    // would answer; the rows visited before it are to be dropped then.
    std::expected<void, QueueError> visit_recent_results(std::uint32_t limit,
                                                         const std::function<void(const ResultView&)>& visit);

    struct Impl;

private:
    friend class ReaderCache;
    friend detail::Connection* detail::reader_connection(QueueReader& reader);
    explicit QueueReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ReaderCache {
public:
    // Opens nothing yet: the first lease does.
    explicit ReaderCache(std::filesystem::path path);
    ReaderCache(const ReaderCache&) = delete;
    ReaderCache& operator=(const ReaderCache&) = delete;
    ~ReaderCache();

    // The kept reader for one caller; the cache's lock is held until the lease is dropped, so keep
    // it for the queue's reads only.
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        ~Lease();
        QueueReader& operator*() const { return *reader_; }
        QueueReader* operator->() const { return reader_; }

    private:
        friend class ReaderCache;
        Lease(std::unique_lock<std::mutex> lock, ReaderCache* cache);
        std::unique_lock<std::mutex> lock_;
        ReaderCache* cache_;
        QueueReader* reader_;
    };

    // Looks at the file under the name first: nothing there gives a reader without a file (and
    // closes a kept connection); another file than the one the kept connection reads (by device and
    // inode), or a connection that failed, gives a new connection. A file from before the current
    // schema, or without kept counts, is brought up once by a read-write Queue::open; where that
    // fails, a file of the current schema is still read (its counts from the rows) and an older one
    // is the open's error. A name that cannot be looked at or a file that cannot be opened is an error.
    std::expected<Lease, QueueError> lease();

    // Closes the kept connection (the next lease opens one). For a caller about to remove the file.
    void release();

    struct State;

private:
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace proxy_core::queue
