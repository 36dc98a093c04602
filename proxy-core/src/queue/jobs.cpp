// Jobs and status reports.
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "queue/impl.hpp"
#include "queue/result_insert.hpp"

namespace proxy_core::queue {

using detail::collect;
using detail::first_row;
using detail::Statement;
using detail::Transaction;
using records::to_wire;

namespace {

// The column order is shared with the other statements read through JobRow::from_row
// (open_jobs_for_tenants and recent_jobs), so a changed column has to change in all of them.
constexpr std::string_view kSelectJobByUuid =
    "SELECT uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id FROM jobs WHERE uuid = ?1";
// Writes the error column every time, so a status set without an error text clears the one stored
// before.
constexpr std::string_view kUpdateJobStatus =
    "UPDATE jobs SET status = ?1, error = ?2, updated_at = ?3 WHERE uuid = ?4";

// The finished jobs that may go, walked one status at a time in jobs(status, updated_at) up to a
// last update time (?1 the status, ?2 the latest updated_at that qualifies, ?6 the account or NULL
// for all), each with every condition of its deletion: no pending result (searched in the partial
// index results(job_uuid) of pending results) and no queued report (job_status_queue(job_id)). A
// walk that finds nothing due is one search, at any queue size.
#define QUEUE_DELETABLE_JOB                                                                                      \
    "SELECT updated_at, rowid, uuid, payload_json, created_at FROM jobs INDEXED BY idx_jobs_status_updated_at "  \
    "WHERE status = ?1 AND (?6 IS NULL OR tenant_id = ?6) "                                                      \
    "AND NOT EXISTS (SELECT 1 FROM results WHERE results.job_uuid = jobs.uuid AND results.uploaded_at IS NULL) " \
    "AND NOT EXISTS (SELECT 1 FROM job_status_queue WHERE job_status_queue.job_id = jobs.uuid) AND "
// With the cursor at updated_at 100, rowid 7 and a latest time of 200, the second statement takes
// the rows of 100 from rowid 8 on and the third those above 100 up to 200. The second needs no
// test against ?2, since the cursor's value has already passed it.
constexpr detail::BatchWalk kFinishedJobsWalk{
    QUEUE_DELETABLE_JOB "updated_at <= ?2 ORDER BY updated_at, rowid LIMIT ?5",
    QUEUE_DELETABLE_JOB "updated_at = ?3 AND rowid > ?4 ORDER BY rowid LIMIT ?5",
    QUEUE_DELETABLE_JOB "updated_at > ?3 AND updated_at <= ?2 ORDER BY updated_at, rowid LIMIT ?5",
};
#undef QUEUE_DELETABLE_JOB

// A copy of what archiving and deleting need, so that the selecting statement can be finished
// before the first row is changed. The uuid stays the stored text and is bound back as it was
// read.
struct DeletionCandidate {
    std::string uuid;
    std::string payload_json;
    std::int64_t created_at = 0;
};

// Which finished jobs a batched deletion takes: those in one of `statuses`, last updated at or
// before `latest`, of `tenant_id` (all accounts, and jobs without one, when none).
struct FinishedJobs {
    // One walk runs per status, in the order of this list.
    ListRef<JobStatus> statuses;
    // Inclusive; the default sets no time limit.
    std::int64_t latest = std::numeric_limits<std::int64_t>::max();
    std::optional<std::string_view> tenant_id;
};

// The candidate's columns from `first` on.
std::expected<DeletionCandidate, QueueError> read_candidate(sqlite3_stmt* row, int first = 0) {
    // The batched walk passes 2 for `first`, since its first two columns are the sort value and
    // the rowid; a caller's own selection starts at 0. A column that cannot be read fails the
    // whole read, not just this row.
    DeletionCandidate c;
    auto uuid = detail::column_text(row, first);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    auto payload = detail::column_text(row, first + 1);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto created = detail::column_int(row, first + 2);
    if (!created) return std::unexpected(std::move(created.error()));
    c.uuid = std::move(*uuid);
    c.payload_json = std::move(*payload);
    c.created_at = *created;
    return c;
}

// Archives and deletes the jobs `which` selects, in batches (impl.hpp): a job whose archiving fails
// stays and is passed. A failing statement rolls back its batch and ends the run with its error; the
// batches before it stay done.
std::expected<JobDeletionReport, QueueError> delete_finished_in_batches(Queue::Impl& impl, const FinishedJobs& which,
                                                                        const std::filesystem::path& archive_dir,
                                                                        const RequestArchiver& archiver) {
    // Filled across all batches. When the run ends with an error, the caller gets that error
    // alone, without the counts of batches already committed.
    JobDeletionReport report;
    auto walked = detail::walk_in_batches<DeletionCandidate>(
        impl.mutex, impl.conn, kFinishedJobsWalk, which.statuses.size(),
        [&](Statement& s, std::size_t range) {
            // The range number picks the status: for a purge, 0 is Uploaded and 1 is
            // ResultProcessed. Parameters 3 to 5 belong to next_chunk. An absent account is bound
            // as NULL, which switches the account condition off.
            s.bind(1, to_wire(which.statuses.span()[range])).bind(2, which.latest).bind(6, which.tenant_id);
        },
        [](sqlite3_stmt* row) { return read_candidate(row, 2); },
        [&](const DeletionCandidate& job) -> std::expected<void, QueueError> {
            // No archiver means nothing is archived; the job is deleted all the same.
            ArchiveOutcome archived =
                archiver ? archiver(job.payload_json, archive_dir, job.created_at) : ArchiveOutcome(false);
            // The outcome has three cases: an error keeps the job, false deletes it without
            // counting it as archived, and true deletes it and counts it.
            if (!archived) {
                if (!report.first_archive_error) {
                    report.first_archive_error = fmt::format("I/O-Fehler: {}", archived.error());
                }
                ++report.archive_failed;
                // Success lets the walk go on; an error here would roll back the whole batch. The
                // cursor was moved past this job before the visit, so it is not tried again in
                // this run.
                return {};
            }
            // Deletion follows archiving, so a job whose archiving failed is never lost. A
            // rollback brings the row back but does not undo what the archiver wrote, so the
            // archiver may be given the same job again in a later run.
            auto del = impl.conn.cached("DELETE FROM jobs WHERE uuid = ?1");
            if (!del) return std::unexpected(std::move(del.error()));
            auto deleted = del->bind(1, job.uuid).execute();
            if (!deleted) return std::unexpected(std::move(deleted.error()));
            report.deleted += static_cast<std::uint64_t>(*deleted);
            if (*archived) ++report.archived;
            return {};
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return report;
}

// The deletion by a selection of the caller's own: read every candidate first, then archive and
// delete them one by one inside one transaction. `bind` binds the selecting statement's parameters.
template <typename Bind>
std::expected<JobDeletionReport, QueueError> archive_and_delete(Queue::Impl& impl, std::string_view select_sql,
                                                                Bind&& bind, const std::filesystem::path& archive_dir,
                                                                const RequestArchiver& archiver) {
    // The lock and the write transaction are held for the whole run, through every archiver call,
    // unlike in the batched deletion. The archiver must not call back into this queue, because the
    // lock is not recursive.
    std::lock_guard lock(impl.mutex);
    auto tx = Transaction::begin_immediate(impl.conn);
    if (!tx) return std::unexpected(std::move(tx.error()));

    std::vector<DeletionCandidate> candidates;
    {
        // The inner scope ends the selection before the first deletion, so the deletions cannot
        // change the set of rows while it is being read.
        auto select = impl.conn.prepare(select_sql);
        if (!select) return std::unexpected(std::move(select.error()));
        bind(*select);
        auto rows = collect<DeletionCandidate>(*select, [](sqlite3_stmt* row) { return read_candidate(row); });
        if (!rows) return std::unexpected(std::move(rows.error()));
        candidates = std::move(*rows);
    }

    auto del = impl.conn.cached("DELETE FROM jobs WHERE uuid = ?1");
    if (!del) return std::unexpected(std::move(del.error()));
    JobDeletionReport report;
    for (const auto& job : candidates) {
        // No archiver means nothing is archived; the job is deleted all the same.
        ArchiveOutcome archived =
            archiver ? archiver(job.payload_json, archive_dir, job.created_at) : ArchiveOutcome(false);
        if (!archived) {
            // Only the first text is kept, while every failure is counted: if jobs 2 and 5 fail,
            // the report holds the text of job 2 and archive_failed is 2.
            if (!report.first_archive_error)
                report.first_archive_error = fmt::format("I/O-Fehler: {}", archived.error());
            ++report.archive_failed;
            continue;
        }
        auto deleted = del->bind(1, job.uuid).execute();
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        // The same statement serves every job, and SQLite takes new values only after a reset.
        del->reset();
        report.deleted += static_cast<std::uint64_t>(*deleted);
        if (*archived) ++report.archived;
    }
    // Every return before this point leaves the transaction uncommitted, so a failing deletion
    // undoes those of all earlier jobs in the list.
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return report;
}

// A new job at `received`, unless its id is known: the rows inserted (0 or 1).
std::expected<std::int64_t, QueueError> insert_received(detail::Connection& conn, const Uuid& id,
                                                        std::string_view device_id, std::string_view payload_json,
                                                        std::int64_t created_at, std::string_view tenant_id) {
    // A known uuid makes the insert change 0 rows and leaves the stored job as it is, even if the
    // payload differs. ?5 is used twice, so a new job starts with updated_at equal to created_at.
    auto stmt = conn.cached(
        "INSERT OR IGNORE INTO jobs (uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?5, ?6)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->bind(1, id)
        .bind(2, device_id)
        .bind(3, payload_json)
        .bind(4, to_wire(JobStatus::Received))
        .bind(5, created_at)
        .bind(6, tenant_id)
        .execute();
}

}  // namespace

// Stores the job alone, without a status report; insert_job_reported queues the report together
// with it.
std::expected<bool, QueueError> Queue::insert_job(const Uuid& id, std::string_view device_id,
                                                  std::string_view payload_json, std::int64_t created_at,
                                                  std::string_view tenant_id) {
    std::lock_guard lock(impl_->mutex);
    auto changed = insert_received(impl_->conn, id, device_id, payload_json, created_at, tenant_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // True means the job was already known: a new job changes 1 row and gives false.
    return *changed == 0;
}

// The job and its Received report are committed together, so neither can be stored without the
// other. The answer reads as in insert_job: true for a known id, in which case no second report is
// queued and a dispatch note is left in place.
std::expected<bool, QueueError> Queue::insert_job_reported(const Uuid& id, std::string_view device_id,
                                                           std::string_view payload_json, std::int64_t created_at,
                                                           std::string_view tenant_id) {
    std::lock_guard lock(impl_->mutex);
    auto tx = Transaction::begin_immediate(impl_->conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto changed = insert_received(impl_->conn, id, device_id, payload_json, created_at, tenant_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return true;  // known: nothing to commit
    // A note left by an earlier life of the same id (its account removed and bound again) is not
    // this job's.
    auto drop = impl_->conn.cached("DELETE FROM dispatch_intents WHERE job_id = ?1");
    if (!drop) return std::unexpected(std::move(drop.error()));
    if (auto dropped = drop->bind(1, id).execute(); !dropped) return std::unexpected(std::move(dropped.error()));
    // The report carries the job's own creation time, not the time of this call.
    auto enqueue = impl_->conn.cached(
        "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, ?2, ?3, ?4)");
    if (!enqueue) return std::unexpected(std::move(enqueue.error()));
    auto queued =
        enqueue->bind(1, id).bind(2, to_wire(JobStatus::Received)).bind(3, created_at).bind(4, tenant_id).execute();
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return false;
}

// An unknown id is an empty optional here, whereas update_job_status makes it an error.
std::expected<std::optional<JobRow>, QueueError> Queue::job_by_uuid(const Uuid& id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(kSelectJobByUuid);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    return first_row<JobRow>(*stmt);
}

// Changes the job's row only: it queues no report and leaves a dispatch note in place. book_status
// does all of these in one transaction.
std::expected<void, QueueError> Queue::update_job_status(const Uuid& id, JobStatus status,
                                                         std::optional<std::string_view> error, std::int64_t now) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(kUpdateJobStatus);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto changed = stmt->bind(1, to_wire(status)).bind(2, error).bind(3, now).bind(4, id).execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    // SQLite counts a matched row even when the new values equal the old ones, so 0 can only mean
    // that no job has this id.
    if (*changed == 0) return std::unexpected(QueueError::job_not_found(id));
    return {};
}

std::expected<std::vector<JobRow>, QueueError> Queue::open_jobs_for_tenants(ListRef<std::string> tenant_ids,
                                                                            ListRef<JobStatus> statuses) {
    // Without an account or a status no job can match, so the answer is given without taking the
    // lock.
    if (tenant_ids.empty() || statuses.empty()) return std::vector<JobRow>{};
    // The statuses' placeholders go on after the accounts': two accounts and three statuses give
    // ?1 and ?2, then ?3 to ?5. The binding loops below count through in the same order.
    const int n = static_cast<int>(tenant_ids.size());
    // The unary plus keeps SQLite from walking the account's whole range of jobs(tenant_id,
    // created_at) only to save sorting: the few open jobs are found in jobs(status, tenant_id) and
    // sorted (asked once per link cycle of every account, so the walk cost 20 ms every half minute
    // with 10,000 jobs on one account).
    std::string sql = fmt::format(
        "SELECT uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id FROM jobs WHERE "
        "tenant_id IN ({}) AND status IN ({}) ORDER BY +created_at ASC, rowid ASC",
        detail::placeholders(1, tenant_ids.size()), detail::placeholders(n + 1, statuses.size()));
    std::lock_guard lock(impl_->mutex);
    // Prepared for this call rather than cached, as the text changes with the number of accounts
    // and statuses.
    auto stmt = impl_->conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    int index = 1;
    for (const auto& tenant : tenant_ids) stmt->bind(index++, tenant);
    for (JobStatus status : statuses) stmt->bind(index++, to_wire(status));
    return collect<JobRow>(*stmt);
}

// Does not look whether the job exists and does not change its status; it only adds a report at
// the end of the queue.
std::expected<std::int64_t, QueueError> Queue::enqueue_status(const Uuid& job_id, JobStatus status, std::int64_t now,
                                                              std::string_view tenant_id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(
        "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto done = stmt->bind(1, job_id).bind(2, to_wire(status)).bind(3, now).bind(4, tenant_id).execute();
    if (!done) return std::unexpected(std::move(done.error()));
    // The connection remembers only its latest insert, so this has to be read under the same lock
    // as the insert, before another thread can add a row.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(impl_->conn.get()));
}

// Books everything or nothing: a result to store, a result to mark as uploaded, then the status
// changes in their given order, all in one transaction. A failing statement undoes the earlier
// steps too. Jobs that are not found do not fail the booking; they are listed in the report.
std::expected<BookingReport, QueueError> Queue::book_status(const StatusBooking& booking) {
    std::lock_guard lock(impl_->mutex);
    auto tx = Transaction::begin_immediate(impl_->conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Runs before the mark below, so a result stored by this booking can already be found by it.
    if (booking.stored_result) {
        if (auto inserted = detail::insert_result_row(impl_->conn, *booking.stored_result); !inserted) {
            return std::unexpected(std::move(inserted.error()));
        }
    }
    if (booking.uploaded_result) {
        auto mark = impl_->conn.cached("UPDATE results SET uploaded_at = ?1 WHERE uuid = ?2 AND uploaded_at IS NULL");
        if (!mark) return std::unexpected(std::move(mark.error()));
        auto changed = mark->bind(1, booking.uploaded_at).bind(2, *booking.uploaded_result).execute();
        if (!changed) return std::unexpected(std::move(changed.error()));
        // No row changed means the result is unknown or was marked before. Either way the whole
        // booking is rolled back, including a result just stored. The id in this error is the
        // result's, not a job's.
        if (*changed == 0) return std::unexpected(QueueError::job_not_found(*booking.uploaded_result));
    }
    BookingReport report;
    for (const auto& change : booking.changes) {
        // Stays true without a lookup when a change leaves the status alone and reports for
        // missing jobs are wanted; such a job is then not listed as missing.
        bool found = true;
        if (change.change_status) {
            auto update = impl_->conn.cached(kUpdateJobStatus);
            if (!update) return std::unexpected(std::move(update.error()));
            // Stays empty for a change without an error text, which clears the job's stored one.
            std::optional<std::string_view> text;
            if (change.error) text = *change.error;
            auto changed = update->bind(1, to_wire(change.status))
                               .bind(2, text)
                               .bind(3, change.at)
                               .bind(4, change.job_id)
                               .execute();
            if (!changed) return std::unexpected(std::move(changed.error()));
            found = *changed > 0;
            // Every status change also ends the job's dispatch note, within the same transaction,
            // so the note cannot outlast the step it was written for. It is dropped even when no
            // job row was found.
            auto drop = impl_->conn.cached("DELETE FROM dispatch_intents WHERE job_id = ?1");
            if (!drop) return std::unexpected(std::move(drop.error()));
            if (auto dropped = drop->bind(1, change.job_id).execute(); !dropped) {
                return std::unexpected(std::move(dropped.error()));
            }
        } else if (!booking.report_missing_jobs) {
            // Asked only where the answer decides whether a report is queued, since this change
            // has no update whose row count would tell.
            auto exists = impl_->conn.cached("SELECT 1 FROM jobs WHERE uuid = ?1");
            if (!exists) return std::unexpected(std::move(exists.error()));
            exists->bind(1, change.job_id);
            auto row = first_row<std::int64_t>(*exists, [](sqlite3_stmt* r) { return detail::column_int(r, 0); });
            if (!row) return std::unexpected(std::move(row.error()));
            found = row->has_value();
        }
        // Take status changes for a known job A and an unknown job B. Both settings list B as
        // missing; with report_missing_jobs a report is queued for A and B, without it for A
        // alone.
        if (!found) report.missing_jobs.push_back(change.job_id);
        if (!found && !booking.report_missing_jobs) continue;
        auto enqueue = impl_->conn.cached(
            "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES (?1, ?2, ?3, ?4)");
        if (!enqueue) return std::unexpected(std::move(enqueue.error()));
        auto done = enqueue->bind(1, change.job_id)
                        .bind(2, to_wire(change.status))
                        .bind(3, change.at)
                        .bind(4, change.tenant_id)
                        .execute();
        if (!done) return std::unexpected(std::move(done.error()));
    }
    // The list of missing jobs is handed out only once the booking is committed.
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return report;
}

// A second note for the same job takes the place of the first, with the new device and time, so
// repeating the call is no error.
std::expected<void, QueueError> Queue::note_dispatch_intent(const Uuid& job_id, std::string_view device_id,
                                                            std::int64_t now) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(
        "INSERT OR REPLACE INTO dispatch_intents (job_id, device_id, created_at) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto done = stmt->bind(1, job_id).bind(2, device_id).bind(3, now).execute();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Succeeds as well when the job has no note, as the number of deleted rows is not looked at.
std::expected<void, QueueError> Queue::drop_dispatch_intent(const Uuid& job_id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached("DELETE FROM dispatch_intents WHERE job_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto done = stmt->bind(1, job_id).execute();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Reads a constant rather than a column, as only the presence of a row counts.
std::expected<bool, QueueError> Queue::has_dispatch_intent(const Uuid& job_id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached("SELECT 1 FROM dispatch_intents WHERE job_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, job_id);
    auto row = first_row<std::int64_t>(*stmt, [](sqlite3_stmt* r) { return detail::column_int(r, 0); });
    if (!row) return std::unexpected(std::move(row.error()));
    return row->has_value();
}

// Tells a missing note, an empty optional, apart from a failed read, which is an error.
std::expected<std::optional<std::string>, QueueError> Queue::dispatch_intent_device(const Uuid& job_id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached("SELECT device_id FROM dispatch_intents WHERE job_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, job_id);
    return first_row<std::string>(*stmt, [](sqlite3_stmt* r) { return detail::column_text(r, 0); });
}

// Entries come in the order of their ids, so the reports of one job keep their sequence. An entry
// stored without an account matches no tenant_id, since NULL equals nothing in SQL.
std::expected<std::vector<StatusQueueEntry>, QueueError> Queue::pending_status_entries(std::string_view tenant_id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(
        "SELECT id, job_id, status, created_at FROM job_status_queue WHERE tenant_id = ?1 ORDER BY id ASC");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, tenant_id);
    return collect<StatusQueueEntry>(*stmt);
}

// An id that is already gone counts as success. DeliveredReports builds on this: a retried
// deletion whose row has vanished in the meantime takes the entry off its list.
std::expected<void, QueueError> Queue::delete_status_entry(std::int64_t id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached("DELETE FROM job_status_queue WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto done = stmt->bind(1, id).execute();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Deletes only jobs that have neither a pending result nor a queued report, whatever their age;
// the conditions stand in kFinishedJobsWalk.
std::expected<JobDeletionReport, QueueError> Queue::purge_finished_jobs(std::chrono::seconds age, std::int64_t now,
                                                                        const std::filesystem::path& archive_dir,
                                                                        const RequestArchiver& archiver) {
    const std::int64_t cutoff = detail::cutoff_before(now, static_cast<std::int64_t>(age.count()));
    // Strictly before the cutoff; nothing is before the earliest time there is.
    if (cutoff == std::numeric_limits<std::int64_t>::min()) return JobDeletionReport{};
    // Two of the five finished statuses. Failed, timed out and cancelled jobs keep their rows;
    // scrub_job_payloads blanks their payloads instead.
    static constexpr JobStatus kPurged[] = {JobStatus::Uploaded, JobStatus::ResultProcessed};
    // The walk's limit is inclusive, hence the 1: with now at 1000 and an age of 100 the cutoff is
    // 900, so a job last updated at 899 goes and one at 900 stays. The return above keeps this
    // subtraction from overflowing.
    return delete_finished_in_batches(*impl_, FinishedJobs{kPurged, cutoff - 1, std::nullopt}, archive_dir, archiver);
}

std::expected<JobDeletionReport, QueueError> Queue::clear_finished_jobs(std::optional<std::string_view> tenant_id,
                                                                        const std::filesystem::path& archive_dir,
                                                                        const RequestArchiver& archiver) {
    // All five finished statuses, without a time limit. A job with a pending result or a queued
    // report still stays, as in the purge.
    static constexpr JobStatus kCleared[] = {JobStatus::Uploaded, JobStatus::Failed, JobStatus::Timeout,
                                             JobStatus::Cancelled, JobStatus::ResultProcessed};
    return delete_finished_in_batches(
        *impl_, FinishedJobs{kCleared, std::numeric_limits<std::int64_t>::max(), tenant_id}, archive_dir, archiver);
}

// The selection must give uuid, payload_json and created_at as its first three columns, in this
// order. It alone decides which jobs go: status, pending results and queued reports are not
// checked here.
std::expected<JobDeletionReport, QueueError> Queue::archive_and_delete_jobs(std::string_view select_sql,
                                                                            ListRef<SqlValue> params,
                                                                            const std::filesystem::path& archive_dir,
                                                                            const RequestArchiver& archiver) {
    return archive_and_delete(
        *impl_, select_sql,
        [&](Statement& s) {
            // The values fill ?1, ?2 and so on in list order; one that is neither a number nor a
            // text is bound as NULL.
            int index = 1;
            for (const auto& value : params) {
                if (const auto* n = std::get_if<std::int64_t>(&value)) {
                    s.bind(index, *n);
                } else if (const auto* t = std::get_if<std::string>(&value)) {
                    s.bind(index, *t);
                } else {
                    s.bind_null(index);
                }
                ++index;
            }
        },
        archive_dir, archiver);
}

std::expected<std::uint64_t, QueueError> Queue::scrub_job_payloads(std::chrono::seconds age, std::int64_t now) {
    // The statement compares strictly, so a job updated exactly at the cutoff keeps its payload. A
    // cutoff at the earliest possible time needs no special case here, since no row lies before
    // it.
    const std::int64_t cutoff = detail::cutoff_before(now, static_cast<std::int64_t>(age.count()));
    // The payloads still to blank are those of the partial index idx_jobs_payload_to_scrub, whose
    // condition the statement repeats word for word (SQLite takes a partial index only then; and
    // named, as without statistics it prefers jobs(status, updated_at), which still holds every
    // blanked payload): a blanked payload leaves the index, so each statement takes the oldest ones
    // left, and a tick with nothing due is one search. The statements of kBatchRows rows each run in
    // batches as in impl.hpp.
    detail::BatchClock clock(impl_->mutex);
    std::uint64_t total = 0;
    for (bool more = true; more;) {
        {
            std::lock_guard lock(impl_->mutex);
            auto tx = Transaction::begin_immediate(impl_->conn);
            if (!tx) return std::unexpected(std::move(tx.error()));
            clock.start();
            // The clock is asked only after a statement has run, so each batch makes progress even
            // when another writer is already waiting.
            do {
                auto stmt = impl_->conn.cached(
                    "UPDATE jobs SET payload_json = '{}' WHERE rowid IN (SELECT rowid FROM jobs INDEXED BY "
                    "idx_jobs_payload_to_scrub WHERE status IN ('failed', 'timeout', 'cancelled') AND payload_json <> "
                    "'{}' AND updated_at < ?1 ORDER BY updated_at LIMIT ?2)");
                if (!stmt) return std::unexpected(std::move(stmt.error()));
                auto changed = stmt->bind(1, cutoff).bind(2, detail::kBatchRows).execute();
                if (!changed) return std::unexpected(std::move(changed.error()));
                total += static_cast<std::uint64_t>(*changed);
                // A full chunk means there may be more. With 1200 payloads due the statements
                // change 500, 500 and 200 rows and the last ends the loop; with exactly 1000 a
                // third one changes 0.
                more = *changed == detail::kBatchRows;
            } while (more && !clock.due());
            if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
        }
        // The inner scope has let go of both locks by now, so a waiting writer can get in during
        // the pause; after the last batch there is nothing to pause for.
        if (more) clock.let_waiters_in();
    }
    return total;
}

std::expected<std::uint64_t, QueueError> Queue::fail_unbound_jobs(ListRef<std::string> linked_tenant_ids,
                                                                  std::string_view error, std::int64_t now) {
    // Without this return an empty list would match every open job and fail them all.
    if (linked_tenant_ids.empty()) return 0;
    // NULL NOT IN (...) is NULL in SQL rather than true, so jobs without an account need the IS
    // NULL test to be found. ?1 to ?5 hold the finished statuses and the accounts start at ?6.
    std::string sql = fmt::format(
        "SELECT uuid FROM jobs WHERE status NOT IN (?1, ?2, ?3, ?4, ?5) AND (tenant_id IS NULL OR tenant_id NOT IN ({}))",
        detail::placeholders(6, linked_tenant_ids.size()));

    std::lock_guard lock(impl_->mutex);
    auto tx = Transaction::begin_immediate(impl_->conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::vector<std::string> ids;
    {
        // The ids are read in full and the statement is closed before any job changes, because
        // setting a job to failed takes it out of this very selection.
        auto select = impl_->conn.prepare(sql);
        if (!select) return std::unexpected(std::move(select.error()));
        select->bind(1, to_wire(JobStatus::Uploaded))
            .bind(2, to_wire(JobStatus::Failed))
            .bind(3, to_wire(JobStatus::Timeout))
            .bind(4, to_wire(JobStatus::Cancelled))
            .bind(5, to_wire(JobStatus::ResultProcessed));
        int index = 6;
        for (const auto& tenant : linked_tenant_ids) select->bind(index++, tenant);
        auto rows = collect<std::string>(*select, [](sqlite3_stmt* row) { return detail::column_text(row, 0); });
        if (!rows) return std::unexpected(std::move(rows.error()));
        ids = std::move(*rows);
    }
    // The job's waiting reports are removed and none is queued for the failure. Both steps share
    // the transaction, so no job loses its reports without also being marked as failed.
    auto drop_reports = impl_->conn.cached("DELETE FROM job_status_queue WHERE job_id = ?1");
    if (!drop_reports) return std::unexpected(std::move(drop_reports.error()));
    auto set_failed = impl_->conn.cached(kUpdateJobStatus);
    if (!set_failed) return std::unexpected(std::move(set_failed.error()));
    std::uint64_t count = 0;
    for (const auto& id : ids) {
        auto dropped = drop_reports->bind(1, id).execute();
        if (!dropped) return std::unexpected(std::move(dropped.error()));
        drop_reports->reset();
        auto changed =
            set_failed->bind(1, to_wire(JobStatus::Failed)).bind(2, error).bind(3, now).bind(4, id).execute();
        if (!changed) return std::unexpected(std::move(changed.error()));
        set_failed->reset();
        // Counts the jobs changed, not the reports removed.
        count += static_cast<std::uint64_t>(*changed);
    }
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return count;
}

// Works on a read-only connection of its own, without the lock of an open Queue. A database that
// does not exist yet answers like an unknown id, while one that cannot be opened is an error.
std::expected<std::optional<JobRow>, QueueError> Queue::get_job(const std::filesystem::path& path, const Uuid& id) {
    auto conn = detail::open_read_only_if_present(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return std::optional<JobRow>{};
    // Prepared rather than cached, since the connection ends with this call.
    auto stmt = (*conn)->prepare(kSelectJobByUuid);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    return first_row<JobRow>(*stmt);
}

std::expected<std::vector<JobRow>, QueueError> detail::recent_jobs(Connection& conn, std::uint32_t limit) {
    auto stmt = conn.cached(
        "SELECT uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id FROM jobs "
        "ORDER BY created_at DESC, rowid DESC LIMIT ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Widened to 64 bits, so that even the largest limit stays positive; SQLite reads a negative
    // LIMIT as no limit.
    stmt->bind(1, static_cast<std::int64_t>(limit));
    // The limit also sizes the list: 50 makes room for 50 rows at once, 5000 for 1024, after which
    // the list grows as it is read.
    return collect<JobRow>(
        *stmt, [](sqlite3_stmt* row) { return JobRow::from_row(row); }, limit);
}

// A database that does not exist yet gives an empty list rather than an error.
std::expected<std::vector<JobRow>, QueueError> Queue::recent_jobs(const std::filesystem::path& path,
                                                                  std::uint32_t limit) {
    auto conn = detail::open_read_only_if_present(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return std::vector<JobRow>{};
    return detail::recent_jobs(**conn, limit);
}

}  // namespace proxy_core::queue
