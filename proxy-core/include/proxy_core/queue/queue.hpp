// The job queue: jobs fetched from the cloud, results read from the devices and the status reports
// still to be delivered, in one SQLite file (`queue.sqlite`) in write-ahead-log mode.
//
// Contract:
//   * A Queue owns exactly one read-write connection behind a blocking lock. Every method takes the
//     lock before its first statement and keeps it until its last one has finished (a transaction
//     and any file work included), so the operations of one Queue never interleave. The clean-ups
//     (retention, clearing finished jobs) are the exception: they take the lock for one batch at a
//     time. Several Queues (and the read-only readers below) may use the same file from different
//     threads or processes: every connection waits up to 5000 ms for a lock another one holds,
//     trying again every millisecond.
//   * Operations that read and then change rows run in one transaction that takes the write lock at
//     its start (BEGIN IMMEDIATE); any failure before the commit rolls everything back and answers
//     that failure. The clean-ups run one such transaction per batch of at most 500 rows and about
//     30 ms, so another writer never waits longer than one batch; a failure rolls back its own batch
//     and ends the run, and the batches before it stay done. Files are touched only after the commit
//     that forgets their rows.
//   * The static readers that take a path open a read-only connection of their own for the one call;
//     they never create the file, never migrate and never write. A missing file is "nothing stored"
//     (none, an empty list, 0), except for counters(), for which it is an error. Missing means that
//     nothing exists under the name: a name that cannot be looked at (a data directory that cannot
//     be searched, a dangling link in the file's place) is an error like a file that cannot be read.
//   * Where a count decides whether something is safe (open jobs before an update is installed, the
//     per-account open jobs before a logout), a failure to count is answered as an error, never as 0.
//   * Row lists are all or nothing: the first row that cannot be read fails the call.
//   * Nothing here retries; SQLite's busy error after the time-out is an ordinary QueueError::Sqlite.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proxy_core/queue/counters.hpp"
#include "proxy_core/queue/error.hpp"
#include "proxy_core/queue/rows.hpp"
#include "proxy_core/records/job_status.hpp"
#include "proxy_core/records/result.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::queue {

// The schema version (PRAGMA user_version) that an open brings a file to.
inline constexpr std::int64_t kCurrentSchemaVersion = 5;

// Archives the request file of a job that is about to be deleted: true when a copy was written,
// false when the payload has nothing to archive (the job is deleted all the same), or the text of an
// I/O failure (the job is kept). Called with the queue's lock and transaction held. The queue knows
// no archiver of its own: whoever owns the queue passes the device side's one in.
using ArchiveOutcome = std::expected<bool, std::string>;
using RequestArchiver = std::function<ArchiveOutcome(
    std::string_view payload_json, const std::filesystem::path& archive_dir, std::int64_t created_at)>;

// A list handed to an operation for the length of the call: a vector, an array, a span, or a braced
// list written at the call ({"A", "B"}, {}). It only refers to the caller's elements, so it is a
// parameter type and never kept.
template <typename T>
class ListRef {
public:
    ListRef() = default;
    ListRef(std::initializer_list<T> items) : items_(items.begin(), items.size()) {}
    template <typename R>
        requires(!std::same_as<std::remove_cvref_t<R>, ListRef> && std::ranges::contiguous_range<const R&> &&
                 std::ranges::sized_range<const R&> && std::same_as<std::ranges::range_value_t<const R&>, T>)
    ListRef(const R& items) : items_(std::ranges::data(items), std::ranges::size(items)) {}

    const T* begin() const { return items_.data(); }
    const T* end() const { return items_.data() + items_.size(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    std::span<const T> span() const { return items_; }

private:
    std::span<const T> items_;
};

// A value bound to a numbered parameter (?1, ?2, ...) of a statement handed in by the caller:
// NULL, an INTEGER or a TEXT.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;

// Whole seconds of a duration, truncated towards zero and saturated at the range of 64 bits.
template <typename Rep, typename Period>
std::chrono::seconds whole_seconds(std::chrono::duration<Rep, Period> d) {
    if constexpr (std::is_integral_v<Rep> && Period::num == 1) {
        // A second or a fraction of one per tick: dividing cannot overflow.
        return std::chrono::duration_cast<std::chrono::seconds>(d);
    } else {
        const long double s = std::chrono::duration<long double>(d).count();
        constexpr auto lo = std::numeric_limits<std::int64_t>::min();
        constexpr auto hi = std::numeric_limits<std::int64_t>::max();
        if (!(s == s)) return std::chrono::seconds(0);
        if (s <= static_cast<long double>(lo)) return std::chrono::seconds(lo);
        if (s >= static_cast<long double>(hi)) return std::chrono::seconds(hi);
        return std::chrono::seconds(static_cast<std::int64_t>(s));
    }
}

// Answer of the two operations that delete finished jobs.
struct JobDeletionReport {
    // "I/O-Fehler: {}" with the first archive failure's text; none when none failed.
    std::optional<std::string> first_archive_error;
    std::uint64_t deleted = 0;
    std::uint64_t archived = 0;
    std::uint64_t archive_failed = 0;

    friend bool operator==(const JobDeletionReport&, const JobDeletionReport&) = default;
};

// A result as the engine stores it; every JSON column holds the text the engine wrote.
struct NewResult {
    Uuid uuid{};
    std::string tenant_id{};
    std::optional<Uuid> job_uuid{};
    std::string device_id{};
    std::string values_json{};
    std::string attachments_json{};
    std::optional<std::string> patient_match_json{};
    std::optional<std::string> notes_json{};
    std::optional<std::string> patient_ref{};
    std::optional<std::string> patient_svnr{};
    std::int64_t created_at = 0;
    // The digest of the device file the result was read from (see result_for_source).
    std::optional<std::string> source_digest{};
};

// One status change of a job with its report to the cloud.
struct StatusChange {
    Uuid job_id{};
    JobStatus status = JobStatus::Received;
    std::optional<std::string> error{};  // the job's error text; absent clears it
    std::int64_t at = 0;                 // updated_at of the job and created_at of the report
    std::string tenant_id{};
    bool change_status = true;           // false: only the report, the stored status stays
};

// What `book_status` stores as one fact: optionally a new result (stored as insert_result stores
// it) or a result marked uploaded, then the changes in their order.
struct StatusBooking {
    // A device result and its job's `result_processed` are one fact: a kill between them would
    // leave the job waiting for a result that is stored.
    std::optional<NewResult> stored_result{};
    std::optional<Uuid> uploaded_result{};
    std::int64_t uploaded_at = 0;
    std::vector<StatusChange> changes{};
    // A change whose job is gone queues its report all the same (the cloud is to learn of it);
    // false drops that report too (the job went with its account).
    bool report_missing_jobs = true;
};

struct BookingReport {
    // Status changes whose job was not found (and, without `report_missing_jobs`, reports too).
    std::vector<Uuid> missing_jobs;
};

class Queue {
public:
    // Opens or creates the file, brings its schema to version 5 (a newer file is used as it is),
    // adds the source-digest column and the indexes where missing, and the counts the file keeps of
    // its open jobs and pending results (a table and its triggers, filled from the rows when they
    // are made; see reader.hpp) where they are missing or not as this build writes them. `clock` gives the creation time
    // of results stored before version 2 (its whole Unix seconds); it is the only time the queue
    // reads itself, every other operation
    // takes its times as arguments.
    static std::expected<Queue, QueueError> open(const std::filesystem::path& path,
                                                 const util::Clock& clock = util::system_clock());

    Queue(Queue&&) noexcept;
    Queue& operator=(Queue&&) noexcept;
    ~Queue();

    // ---- jobs and status reports
    // true when the id was already stored (nothing changed), false when the job was inserted.
    std::expected<bool, QueueError> insert_job(const Uuid& id, std::string_view device_id,
                                               std::string_view payload_json, std::int64_t created_at,
                                               std::string_view tenant_id);
    // The same, and for a job inserted its `received` report, in one transaction: a kill between
    // the two would leave a job whose first report never comes.
    std::expected<bool, QueueError> insert_job_reported(const Uuid& id, std::string_view device_id,
                                                        std::string_view payload_json, std::int64_t created_at,
                                                        std::string_view tenant_id);
    std::expected<std::optional<JobRow>, QueueError> job_by_uuid(const Uuid& id);
    // Any status may follow any other; an absent text clears the stored one. JobNotFound for an
    // unknown id.
    std::expected<void, QueueError> update_job_status(const Uuid& id, JobStatus status,
                                                      std::optional<std::string_view> error, std::int64_t now);
    // Oldest first (created_at, then insertion order). Empty lists answer empty without a statement.
    std::expected<std::vector<JobRow>, QueueError> open_jobs_for_tenants(ListRef<std::string> tenant_ids,
                                                                         ListRef<JobStatus> statuses);
    // The new entry's id.
    std::expected<std::int64_t, QueueError> enqueue_status(const Uuid& job_id, JobStatus status, std::int64_t now,
                                                           std::string_view tenant_id);
    // Stores the booking in one transaction: the result's upload time (JobNotFound with the result
    // id, and nothing stored, when the result is missing or already uploaded), then for each change
    // the job's status, error and time and its report, in order. Every change of a job's status also
    // removes the job's dispatch intent. A refused write stores nothing of it.
    std::expected<BookingReport, QueueError> book_status(const StatusBooking& booking);
    // The request of the job is about to be written to the device (replacing an older note).
    std::expected<void, QueueError> note_dispatch_intent(const Uuid& job_id, std::string_view device_id,
                                                         std::int64_t now);
    std::expected<void, QueueError> drop_dispatch_intent(const Uuid& job_id);
    std::expected<bool, QueueError> has_dispatch_intent(const Uuid& job_id);
    // The device the job's stored intent names; none without an intent.
    std::expected<std::optional<std::string>, QueueError> dispatch_intent_device(const Uuid& job_id);
    std::expected<std::vector<StatusQueueEntry>, QueueError> pending_status_entries(std::string_view tenant_id);
    std::expected<void, QueueError> delete_status_entry(std::int64_t id);
    // Deletes "uploaded" and "result_processed" jobs last updated strictly before now - age that have
    // no pending result and no queued report, archiving each request file first. Like the other
    // clean-ups below it works in batches, each its own transaction with the lock let go between
    // them, so that other writers wait for one batch at most; a failure ends the run with its error
    // and undoes only its own batch.
    std::expected<JobDeletionReport, QueueError> purge_finished_jobs(std::chrono::seconds age, std::int64_t now,
                                                                     const std::filesystem::path& archive_dir,
                                                                     const RequestArchiver& archiver);
    // Deletes every finished job (of one account, or of all and those without account) that has no
    // pending result and no queued report, archiving each request file first; in batches.
    std::expected<JobDeletionReport, QueueError> clear_finished_jobs(std::optional<std::string_view> tenant_id,
                                                                     const std::filesystem::path& archive_dir,
                                                                     const RequestArchiver& archiver);
    // For a selection of the caller's own: in one transaction, reads every row of `select_sql` (which selects
    // uuid, payload_json and created_at of jobs, with `params` bound to ?1, ?2, ...), then for each
    // row archives the request file and deletes the job, keeping the job when archiving fails.
    std::expected<JobDeletionReport, QueueError> archive_and_delete_jobs(std::string_view select_sql,
                                                                         ListRef<SqlValue> params,
                                                                         const std::filesystem::path& archive_dir,
                                                                         const RequestArchiver& archiver);
    // Blanks to "{}" the payloads of failed, timed-out and cancelled jobs last updated before now - age;
    // in batches.
    std::expected<std::uint64_t, QueueError> scrub_job_payloads(std::chrono::seconds age, std::int64_t now);

    // The age limits above in any duration: its whole seconds count.
    template <typename Rep, typename Period>
    std::expected<JobDeletionReport, QueueError> purge_finished_jobs(std::chrono::duration<Rep, Period> age,
                                                                     std::int64_t now,
                                                                     const std::filesystem::path& archive_dir,
                                                                     const RequestArchiver& archiver) {
        return purge_finished_jobs(whole_seconds(age), now, archive_dir, archiver);
    }
    template <typename Rep, typename Period>
    std::expected<std::uint64_t, QueueError> scrub_job_payloads(std::chrono::duration<Rep, Period> age,
                                                                std::int64_t now) {
        return scrub_job_payloads(whole_seconds(age), now);
    }
    // Sets "failed" (with `error` and `now`) on every unfinished job whose account is not linked, and
    // drops its queued reports. An empty list changes nothing.
    std::expected<std::uint64_t, QueueError> fail_unbound_jobs(ListRef<std::string> linked_tenant_ids,
                                                               std::string_view error, std::int64_t now);

    static std::expected<std::optional<JobRow>, QueueError> get_job(const std::filesystem::path& path, const Uuid& id);
    // Newest first (created_at, then later insertion first).
    static std::expected<std::vector<JobRow>, QueueError> recent_jobs(const std::filesystem::path& path,
                                                                      std::uint32_t limit);

    // ---- results
    // An id already stored leaves the stored row untouched and still succeeds.
    std::expected<void, QueueError> insert_result(const NewResult& result);
    std::expected<std::optional<ResultRow>, QueueError> get_result(const Uuid& id);
    std::expected<std::vector<ResultRow>, QueueError> pending_results_for_tenant(std::string_view tenant_id);
    std::expected<std::vector<ResultRow>, QueueError> pending_results();
    std::expected<bool, QueueError> result_exists(const Uuid& id);
    // The result stored from the device's file with this digest, uploaded or not; none when there is
    // none. A file whose result is still stored is not stored again.
    std::expected<std::optional<Uuid>, QueueError> result_for_source(std::string_view device_id,
                                                                     std::string_view source_digest);
    // false when the result is missing or already uploaded.
    std::expected<bool, QueueError> set_result_tenant(const Uuid& id, std::string_view tenant_id);
    // false when missing, uploaded, or assigned without an upload error.
    std::expected<bool, QueueError> assign_customer(const Uuid& id, std::string_view customer_ref,
                                                    std::optional<std::string_view> customer_label,
                                                    std::optional<std::string_view> customer_url);
    // These four answer JobNotFound (with the result id) when no row changed.
    std::expected<void, QueueError> reset_match(const Uuid& id, MatchState state);
    std::expected<void, QueueError> set_upload_error(const Uuid& id, std::string_view error);
    std::expected<void, QueueError> mark_uploaded(const Uuid& id, std::int64_t uploaded_at);
    std::expected<void, QueueError> clear_skipped_files(const Uuid& id);
    // After an upload answer named skipped files: stores the whole list as skipped_files_json and takes
    // out of attachments_json every path whose file name is the `file` of a non-retryable entry;
    // answers the paths taken out (the caller deletes those spool copies). JobNotFound for an
    // unknown result.
    std::expected<std::vector<std::filesystem::path>, QueueError> apply_rejected_attachments(
        const Uuid& id, ListRef<records::SkippedFile> skipped);
    // Deletes a pending result; none when there was none, else its attachment paths (the caller
    // removes those files).
    std::expected<std::optional<std::vector<std::filesystem::path>>, QueueError> discard_result(const Uuid& id);
    // Deletes uploaded results older than now - retention without a retryable skipped file, then
    // removes their spool directories (direct children of `spool_dir` named by the id); in batches,
    // each batch's directories after its commit.
    std::expected<std::uint64_t, QueueError> purge_uploaded_results(std::chrono::seconds retention, std::int64_t now,
                                                                    const std::filesystem::path& spool_dir);
    // The same with the retention as a number of seconds (ergebnis_tage x 86400).
    std::expected<std::uint64_t, QueueError> purge_uploaded_results(std::int64_t retention_seconds, std::int64_t now,
                                                                    const std::filesystem::path& spool_dir) {
        return purge_uploaded_results(std::chrono::seconds(retention_seconds), now, spool_dir);
    }
    // Newest first (created_at, then later insertion first).
    static std::expected<std::vector<ResultRow>, QueueError> recent_results(const std::filesystem::path& path,
                                                                            std::uint32_t limit);

    // ---- counters and account views (read-only connection per call)
    static std::expected<QueueCounters, QueueError> counters(const std::filesystem::path& path);
    // Jobs not finished, or with a pending result. 0 without a file; an error when counting fails.
    static std::expected<std::uint64_t, QueueError> open_job_count(const std::filesystem::path& path);
    // Pending results not assigned to a customer; 0 on any failure (shown, never decided upon).
    static std::uint64_t unassigned_pending_count(const std::filesystem::path& path);
    // (jobs created at or after `since`, of these failed or timed out); (0, 0) on any failure.
    static std::pair<std::uint64_t, std::uint64_t> jobs_since(const std::filesystem::path& path, std::int64_t since);
    // Account id to open jobs (accounts without open jobs absent). Empty without a file; an error
    // when counting fails or a row cannot be read.
    static std::expected<std::map<std::string, std::int64_t>, QueueError> open_jobs_by_tenant(
        const std::filesystem::path& path);
    // Account id to the later of its newest job creation and its newest upload; a failure gives the
    // map read so far (it is shown, never decided upon).
    static std::map<std::string, std::int64_t> last_activity_by_tenant(const std::filesystem::path& path);
    // Deletes every result, status report and job of the account in one transaction; answers the
    // attachment paths of the deleted results (the caller removes those files).
    std::expected<std::vector<std::filesystem::path>, QueueError> purge_tenant(std::string_view tenant_id);

    struct Impl;

private:
    explicit Queue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether a stored skipped-file list (a `skipped_files_json` text) parses and holds at least one
// entry that may be sent again; false for an absent or unreadable text.
bool has_retryable_skipped_file(std::optional<std::string_view> skipped_files_json);

// Whether an error is SQLite's answer to adding a column that already exists: its display text
// contains "duplicate column name".
bool is_duplicate_column_error(const QueueError& error);

}  // namespace proxy_core::queue
