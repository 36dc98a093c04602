// A read-only look at the queue for the length of one command: every count and view the command
// needs is read over one connection, opened once. The polled pages (overview, link status) use it
// so that a poll costs one open, not one per figure.
//
// Contract:
//   * `open` never creates the file, never migrates and never writes. Only when nothing exists
//     under the database's name is the reader empty: it holds no connection and answers "nothing
//     stored" (0, empty maps) to every query. A name that cannot be looked at, or a file that cannot
//     be opened, is an error.
//   * Each query is one COUNT-style statement over the indexes the queue creates when it opens; no
//     row is read only to be counted.
//   * A job is open while its status is none of the finished ones (uploaded, failed, timeout,
//     cancelled, result_processed), and also while a result not yet uploaded refers to it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxy_core/queue/error.hpp"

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

class QueueReader {
public:
    static std::expected<QueueReader, QueueError> open(const std::filesystem::path& path);

    QueueReader(QueueReader&&) noexcept;
    QueueReader& operator=(QueueReader&&) noexcept;
    ~QueueReader();

    // Whether a database file was there to read.
    bool has_file() const;
    // PRAGMA user_version; 0 without a file.
    std::expected<std::int64_t, QueueError> schema_version();

    // An error when a row cannot be read (an account id that is not text).
    std::expected<OpenJobCounts, QueueError> open_jobs();
    // Results of an account id that is not text count only in the total.
    std::expected<PendingResultCounts, QueueError> pending_results();
    // Results not uploaded yet whose match state is not "assigned".
    std::expected<std::uint64_t, QueueError> unassigned_pending_count();
    // (jobs created at or after `since`, of these failed or timed out).
    std::expected<std::pair<std::uint64_t, std::uint64_t>, QueueError> jobs_since(std::int64_t since);
    // Account id to the later of its newest job creation and its newest upload. Shown, never decided
    // upon: a row that cannot be read is left out and a failure answers what was read so far.
    std::map<std::string, std::int64_t> last_activity_by_tenant();
    // The same for the given accounts only (those without any activity absent): a few searches per
    // account instead of a pass over both tables.
    std::map<std::string, std::int64_t> last_activity_of(const std::vector<std::string>& tenant_ids);

    struct Impl;

private:
    explicit QueueReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace proxy_core::queue
