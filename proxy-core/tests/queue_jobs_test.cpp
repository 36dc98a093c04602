// Jobs and status reports.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <map>
#include <set>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/reader.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/util/path_text.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/sqlite_exec.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using namespace std::chrono_literals;
using proxy_core::records::JobStatus;
using proxy_core::util::Uuid;

using test_support::raw_exec;

// Stands in for the GDT connector's archiving: the payload text decides the outcome.
struct FakeArchiver {
    // payload -> outcome; payloads not listed have nothing to archive.
    std::map<std::string, ArchiveOutcome> outcomes;
    // Payload and creation time of each call, in call order.
    std::vector<std::pair<std::string, std::int64_t>> calls;

    RequestArchiver fn() {
        // The function holds a pointer to this object, so the archiver must outlive every run it
        // is passed to.
        return [this](std::string_view payload, const std::filesystem::path&, std::int64_t created_at) {
            calls.emplace_back(std::string(payload), created_at);
            auto it = outcomes.find(std::string(payload));
            // The outcome has three cases: true for archived, false for nothing to archive, and an
            // error text. The first two let the job be deleted, the third keeps it.
            return it == outcomes.end() ? ArchiveOutcome(false) : it->second;
        };
    }
};

// The helpers unwrap with value(), so a query that fails throws and ends the test instead of
// looking like a missing job.
class QueueJobs : public test_support::QueueTest {
protected:
    // The one time given here becomes both the creation and the update time of the job. Tests
    // about age and tests about order both build on that.
    Uuid job(std::string_view tenant, JobStatus status, std::int64_t updated_at, std::string payload = "{}") {
        return queue.job(status, {.tenant = std::string(tenant), .payload = std::move(payload), .at = updated_at});
    }
    bool stored(const Uuid& id) { return queue->job_by_uuid(id).value().has_value(); }
    // Also throws when no such job is stored; ask stored() first where that is a possible outcome.
    JobRow row(const Uuid& id) { return queue->job_by_uuid(id).value().value(); }

    // Only handed through to the archiver. The fake ones ignore it, so no test here depends on the
    // directory existing.
    std::filesystem::path archive = dir / "archiv";
};

TEST_F(QueueJobs, StoringAnIdTwiceKeepsTheFirstJob) {
    Uuid id = Uuid::new_v4();
    auto first = queue->insert_job(id, "dev-1", R"({"type":"exam_order"})", 100, "tenant-a");
    ASSERT_TRUE(first);
    // The flag in the answer tells whether the id was known before: false for a new job, true for
    // a repeated one.
    EXPECT_FALSE(*first);
    // Changes status, text and time between the two inserts, so that a second insert which reset
    // the row would show in the comparison below.
    ASSERT_TRUE(queue->update_job_status(id, JobStatus::SentToDevice, "Hinweis", 150));
    // Every value differs from the first call, the account included, so any field taken over from
    // here would be noticed.
    auto second = queue->insert_job(id, "dev-2", "{}", 200, "tenant-b");
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);
    EXPECT_EQ(row(id), (JobRow{.uuid = id,
                               .device_id = "dev-1",
                               .payload_json = R"({"type":"exam_order"})",
                               .status = JobStatus::SentToDevice,
                               .error = "Hinweis",
                               .created_at = 100,
                               .updated_at = 150,
                               .tenant_id = "tenant-a"}));
}

TEST_F(QueueJobs, NewJobIsReceivedWithBothTimesEqual) {
    Uuid id = Uuid::new_v4();
    ASSERT_TRUE(queue->insert_job(id, "d", "{}", 42, "t"));
    auto r = row(id);
    EXPECT_EQ(r.status, JobStatus::Received);
    EXPECT_EQ(r.created_at, 42);
    EXPECT_EQ(r.updated_at, 42);
    EXPECT_FALSE(r.error);
    // An unknown id is an empty answer, not an error.
    EXPECT_FALSE(queue->job_by_uuid(Uuid::new_v4()).value());
}

TEST_F(QueueJobs, UpdateOfAnUnknownJobIsJobNotFoundAndAMissingTextClearsTheOldOne) {
    // A fixed id instead of a random one, because the whole message is compared.
    Uuid unknown = *Uuid::parse("12345678-1234-4234-8234-123456789abc");
    auto r = queue->update_job_status(unknown, JobStatus::Failed, "x", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QueueError::Kind::JobNotFound);
    EXPECT_EQ(r.error().display(), "Job nicht gefunden: 12345678-1234-4234-8234-123456789abc");

    Uuid id = job("t", JobStatus::Failed, 5);
    ASSERT_TRUE(queue->update_job_status(id, JobStatus::Failed, "Gerät antwortet nicht", 6));
    EXPECT_EQ(row(id).error, "Gerät antwortet nicht");
    // Any status may follow any other, also after a final one.
    ASSERT_TRUE(queue->update_job_status(id, JobStatus::Received, std::nullopt, 7));
    // The absent text replaces the stored one; it does not mean "leave it as it was".
    EXPECT_EQ(row(id).error, std::nullopt);
    EXPECT_EQ(row(id).status, JobStatus::Received);
    EXPECT_EQ(row(id).updated_at, 7);
}

TEST_F(QueueJobs, OpenJobsForTenantsFiltersAndKeepsInsertionOrderOnEqualTimes) {
    // Three jobs share time 10 and are stored in the order a1, b1, a2. The one from time 5 is
    // stored last and must still come first.
    Uuid a1 = job("A", JobStatus::Received, 10);
    Uuid b1 = job("B", JobStatus::SentToDevice, 10);
    Uuid a2 = job("A", JobStatus::AwaitingResult, 10);
    Uuid a0 = job("A", JobStatus::Received, 5);
    // One job with a status not asked for and one of an account not asked for; both have the
    // earliest time, so they would head the list if a filter failed.
    job("A", JobStatus::Uploaded, 1);
    job("C", JobStatus::Received, 1);
    // A job without an account, which no list of accounts may match. The INSERT names no columns,
    // so it has to follow the table's column order and count.
    raw_exec(path, fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'received', NULL, 1, 1, NULL)",
                               Uuid::new_v4().to_string()));

    std::vector<std::string> ab{"A", "B"};
    std::vector<JobStatus> open{JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult};
    auto rows = queue->open_jobs_for_tenants(ab, open);
    ASSERT_TRUE(rows) << rows.error().display();
    std::vector<Uuid> ids;
    for (auto& r : *rows) ids.push_back(r.uuid);
    EXPECT_EQ(ids, (std::vector<Uuid>{a0, a1, b1, a2}));

    std::vector<JobStatus> received{JobStatus::Received};
    rows = queue->open_jobs_for_tenants(ab, received);
    ASSERT_TRUE(rows);
    // Only a1 and a0: b1 was sent already, and the received job of account C is not asked for.
    ASSERT_EQ(rows->size(), 2u);
    // The lists may also be written at the call, or come as an array.
    EXPECT_EQ(queue->open_jobs_for_tenants({"B"}, {JobStatus::SentToDevice, JobStatus::Received}).value().size(), 1u);
    const std::array<JobStatus, 1> awaiting{JobStatus::AwaitingResult};
    EXPECT_EQ(queue->open_jobs_for_tenants({"A", "B", "C"}, awaiting).value().at(0).uuid, a2);

    // Empty lists answer empty without a statement: even a broken file is not touched.
    raw_exec(path, "DROP TABLE jobs");
    EXPECT_TRUE(queue->open_jobs_for_tenants({}, open).value().empty());
    EXPECT_TRUE(queue->open_jobs_for_tenants(ab, {}).value().empty());
    // The counterpart: with both lists filled the statement does run, and the dropped table makes
    // it fail. This proves that the two empty answers above came without it.
    EXPECT_FALSE(queue->open_jobs_for_tenants(ab, open));
}

TEST_F(QueueJobs, StatusReportsComePerAccountInQueueOrderAndIdsAreNeverReused) {
    Uuid j = job("A", JobStatus::Received, 1);
    auto e1 = queue->enqueue_status(j, JobStatus::Received, 10, "A").value();
    auto e2 = queue->enqueue_status(j, JobStatus::SentToDevice, 11, "B").value();
    auto e3 = queue->enqueue_status(j, JobStatus::AwaitingResult, 12, "A").value();
    EXPECT_LT(e1, e2);
    EXPECT_LT(e2, e3);
    // A report without an account, added past the queue's own methods. It must not turn up in the
    // list of A.
    raw_exec(path, fmt::format("INSERT INTO job_status_queue (job_id, status, created_at) VALUES ('{}', 'failed', 1)",
                               j.to_string()));

    auto a = queue->pending_status_entries("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(
        *a, (std::vector<StatusQueueEntry>{{e1, j, JobStatus::Received, 10}, {e3, j, JobStatus::AwaitingResult, 12}}));

    ASSERT_TRUE(queue->delete_status_entry(e3));
    // Deleting is by id alone and may be repeated, which is why ids must not come back: a repeated
    // delete would otherwise remove a newer report.
    ASSERT_TRUE(queue->delete_status_entry(e3));  // already gone: no error
    ASSERT_TRUE(queue->delete_status_entry(987654));
    auto e4 = queue->enqueue_status(j, JobStatus::Uploaded, 13, "A").value();
    EXPECT_GT(e4, e3);
    // What is left for A is e1 and the new e4.
    EXPECT_EQ(queue->pending_status_entries("A").value().size(), 2u);
    EXPECT_TRUE(queue->pending_status_entries("nobody").value().empty());
}

TEST_F(QueueJobs, OneUnreadableReportHoldsBackTheWholeAccount) {
    Uuid j = job("A", JobStatus::Received, 1);
    ASSERT_TRUE(queue->enqueue_status(j, JobStatus::Received, 10, "A"));
    // Status texts are compared exactly, so the upper-case spelling is no known value. The raw
    // insert is needed because enqueue_status takes only a JobStatus.
    raw_exec(path, fmt::format("INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) "
                               "VALUES ('{}', 'RECEIVED', 11, 'A')",
                               j.to_string()));
    auto a = queue->pending_status_entries("A");
    // The readable report queued before it is not handed out either; the call answers with the
    // error alone.
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().display(),
              "Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in job_status_queue: RECEIVED");
}

TEST_F(QueueJobs, PurgeDeletesOnlyOldFinishedJobsWithoutPendingWork) {
    const std::int64_t now = 100'000;
    const auto age = 24h;
    // 100,000 - 86,400 = 13,600. A job last changed at 13,599 is due, one changed at exactly
    // 13,600 is not.
    const std::int64_t cutoff = now - 86'400;
    Uuid old_uploaded = job("A", JobStatus::Uploaded, cutoff - 1, "p-uploaded");
    Uuid old_processed = job("A", JobStatus::ResultProcessed, cutoff - 50, "p-processed");
    Uuid at_cutoff = job("A", JobStatus::Uploaded, cutoff);
    // A failed job is not purged by age however old it is; clear_finished_jobs does take it.
    Uuid old_failed = job("A", JobStatus::Failed, 1);
    Uuid old_received = job("A", JobStatus::Received, 1);
    // The next three jobs are old enough to go. What decides is the work attached to them: a
    // result not yet uploaded or a queued report keeps a job, an uploaded result does not.
    Uuid with_pending_result = job("A", JobStatus::Uploaded, 1);
    Uuid with_uploaded_result = job("B", JobStatus::Uploaded, 1);
    Uuid with_report = job("A", JobStatus::Uploaded, 1);
    ASSERT_TRUE(queue->insert_result(NewResult{.uuid = Uuid::new_v4(),
                                               .tenant_id = "A",
                                               .job_uuid = with_pending_result,
                                               .device_id = "d",
                                               .values_json = "[]",
                                               .attachments_json = "[]"}));
    Uuid done = Uuid::new_v4();
    ASSERT_TRUE(queue->insert_result(NewResult{.uuid = done,
                                               .tenant_id = "B",
                                               .job_uuid = with_uploaded_result,
                                               .device_id = "d",
                                               .values_json = "[]",
                                               .attachments_json = "[]"}));
    ASSERT_TRUE(queue->mark_uploaded(done, 5));
    ASSERT_TRUE(queue->enqueue_status(with_report, JobStatus::Uploaded, 1, "A"));

    FakeArchiver archiver;
    // The only payload with something to archive. The others due get the answer false and are
    // deleted without counting as archived.
    archiver.outcomes["p-uploaded"] = true;
    auto report = queue->purge_finished_jobs(age, now, archive, archiver.fn());
    ASSERT_TRUE(report) << report.error().display();
    // The three are old_uploaded, old_processed and with_uploaded_result.
    EXPECT_EQ(*report, (JobDeletionReport{
                           .first_archive_error = std::nullopt, .deleted = 3, .archived = 1, .archive_failed = 0}));
    EXPECT_FALSE(stored(old_uploaded));
    EXPECT_FALSE(stored(old_processed));
    EXPECT_FALSE(stored(with_uploaded_result));
    for (const Uuid& kept : {at_cutoff, old_failed, old_received, with_pending_result, with_report}) {
        EXPECT_TRUE(stored(kept)) << kept.to_string();
    }
    // The archiver saw every deleted job with its payload and creation time.
    EXPECT_EQ(archiver.calls.size(), 3u);
    EXPECT_THAT(archiver.calls, testing::Contains(std::pair<std::string, std::int64_t>{"p-uploaded", cutoff - 1}));
}

TEST_F(QueueJobs, ArchiveFailureKeepsThatJobAndReportsTheFirstText) {
    Uuid a = job("A", JobStatus::Uploaded, 1, "p-a");
    Uuid b = job("A", JobStatus::Cancelled, 1, "p-b");
    // Payload p-c has no outcome listed, so there is nothing to archive and the job may go.
    Uuid c = job("A", JobStatus::Timeout, 1, "p-c");
    Uuid d = job("A", JobStatus::Failed, 1, "p-d");
    FakeArchiver archiver;
    archiver.outcomes["p-a"] = true;
    archiver.outcomes["p-b"] = std::unexpected(std::string("Datenträger voll"));
    archiver.outcomes["p-d"] = std::unexpected(std::string("Zugriff verweigert"));
    // No account given means the jobs of every account.
    auto report = queue->clear_finished_jobs(std::nullopt, archive, archiver.fn());
    ASSERT_TRUE(report) << report.error().display();
    // a was archived and c had nothing to archive. b and d failed, and neither stops the run for
    // the others.
    EXPECT_EQ(report->deleted, 2u);
    EXPECT_EQ(report->archived, 1u);
    EXPECT_EQ(report->archive_failed, 2u);
    ASSERT_TRUE(report->first_archive_error);
    // All four jobs have the same time, so the test leaves open which of the two failures comes
    // first.
    EXPECT_THAT(*report->first_archive_error,
                testing::AnyOf("I/O-Fehler: Datenträger voll", "I/O-Fehler: Zugriff verweigert"));
    EXPECT_FALSE(stored(a));
    EXPECT_TRUE(stored(b));
    EXPECT_FALSE(stored(c));
    EXPECT_TRUE(stored(d));

    // A later run whose archiving succeeds deletes the kept jobs.
    archiver.outcomes.clear();
    report = queue->clear_finished_jobs(std::nullopt, archive, archiver.fn());
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (JobDeletionReport{
                           .first_archive_error = std::nullopt, .deleted = 2, .archived = 0, .archive_failed = 0}));
}

TEST_F(QueueJobs, ClearFinishedJobsOfOneAccountOrOfAll) {
    // Clearing covers failed jobs as well, unlike the purge by age.
    Uuid a_done = job("A", JobStatus::Failed, 1);
    Uuid a_processed = job("A", JobStatus::ResultProcessed, 1);
    Uuid a_open = job("A", JobStatus::Received, 1);
    Uuid b_done = job("B", JobStatus::Uploaded, 1);
    Uuid none_done = Uuid::new_v4();
    // A finished job without an account. Clearing account A must pass it over, and only the run
    // over all accounts removes it.
    raw_exec(path, fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'cancelled', NULL, 1, 1, NULL)",
                               none_done.to_string()));
    FakeArchiver archiver;
    auto report = queue->clear_finished_jobs("A", archive, archiver.fn());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->deleted, 2u);
    EXPECT_FALSE(stored(a_done));
    EXPECT_FALSE(stored(a_processed));
    EXPECT_TRUE(stored(a_open));
    EXPECT_TRUE(stored(b_done));
    EXPECT_TRUE(stored(none_done));

    report = queue->clear_finished_jobs(std::nullopt, archive, archiver.fn());
    ASSERT_TRUE(report);
    // b_done and none_done; the open job of A outlasts both runs.
    EXPECT_EQ(report->deleted, 2u);
    EXPECT_FALSE(stored(b_done));
    EXPECT_FALSE(stored(none_done));
    EXPECT_TRUE(stored(a_open));
}

TEST_F(QueueJobs, APendingResultWithoutJobHoldsBackNoJob) {
    // Pending results that answer no job (job_uuid NULL) or another job must not keep finished jobs.
    Uuid done = job("A", JobStatus::Uploaded, 1);
    Uuid held = job("A", JobStatus::Uploaded, 1);
    // The NULL is the point of this result. In SQL, NOT IN over a list that contains NULL is never
    // true, so a selection written that way would stop deleting jobs as soon as one such result is
    // pending.
    ASSERT_TRUE(queue->insert_result(NewResult{.uuid = Uuid::new_v4(),
                                               .tenant_id = "A",
                                               .job_uuid = std::nullopt,
                                               .device_id = "d",
                                               .values_json = "[]",
                                               .attachments_json = "[]"}));
    ASSERT_TRUE(queue->insert_result(NewResult{.uuid = Uuid::new_v4(),
                                               .tenant_id = "A",
                                               .job_uuid = held,
                                               .device_id = "d",
                                               .values_json = "[]",
                                               .attachments_json = "[]"}));
    // Two jobs and two pending results count as one open job.
    EXPECT_EQ(Queue::open_job_count(path).value(), 1u);
    FakeArchiver archiver;
    // Age 0 at time 100 puts the cutoff at 100, so both jobs from time 1 are old enough and only
    // the pending result makes a difference.
    auto report = queue->purge_finished_jobs(0s, 100, archive, archiver.fn());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->deleted, 1u);
    EXPECT_FALSE(stored(done));
    EXPECT_TRUE(stored(held));
    Uuid cleared = job("A", JobStatus::Cancelled, 1);
    // The same rule for clearing: the cancelled job goes, and held is not counted among the
    // deleted.
    EXPECT_EQ(queue->clear_finished_jobs("A", archive, archiver.fn()).value().deleted, 1u);
    EXPECT_FALSE(stored(cleared));
    EXPECT_TRUE(stored(held));
}

TEST_F(QueueJobs, ArchiveAndDeleteJobsRunsTheSelectionItIsGiven) {
    // All four are still in status Received: the method adds no condition on the status, the
    // selection alone decides.
    Uuid a = job("A", JobStatus::Received, 5, "p-a");
    Uuid b = job("A", JobStatus::Received, 7, "p-b");
    Uuid c = job("B", JobStatus::Received, 9, "p-c");
    Uuid d = job(std::string("A"), JobStatus::Received, 3, "p-d");
    FakeArchiver archiver;
    archiver.outcomes["p-b"] = std::unexpected(std::string("voll"));
    archiver.outcomes["p-c"] = true;
    // One value of each kind, bound by position: text, integer and NULL.
    const std::vector<SqlValue> params{std::string("A"), std::int64_t{5}, std::monostate{}};
    auto report = queue->archive_and_delete_jobs(
        "SELECT uuid, payload_json, created_at FROM jobs WHERE (tenant_id = ?1 AND created_at >= ?2) "
        "OR (?3 IS NULL AND tenant_id = 'B')",
        params, archive, archiver.fn());
    ASSERT_TRUE(report) << report.error().display();
    // Of the three selected, a had nothing to archive, c was archived, and b failed with "voll"
    // and stays.
    EXPECT_EQ(*report,
              (JobDeletionReport{
                  .first_archive_error = "I/O-Fehler: voll", .deleted = 2, .archived = 1, .archive_failed = 1}));
    EXPECT_FALSE(stored(a));
    EXPECT_TRUE(stored(b));
    EXPECT_FALSE(stored(c));
    EXPECT_TRUE(stored(d));

    // A selection whose columns cannot be read fails before anything is deleted.
    auto bad =
        queue->archive_and_delete_jobs("SELECT uuid, payload_json, 'spät' FROM jobs", {}, archive, archiver.fn());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), QueueError::Kind::Sqlite);
    EXPECT_TRUE(stored(b));
    EXPECT_TRUE(stored(d));
}

TEST_F(QueueJobs, AgeLimitsCountTheirWholeSeconds) {
    const std::int64_t now = 100;
    Uuid older = job("A", JobStatus::Uploaded, 98);
    Uuid newer = job("A", JobStatus::Uploaded, 99);
    FakeArchiver archiver;
    // 1999 ms count as one second: cutoff 99, only the job updated at 98 is strictly before it.
    EXPECT_EQ(queue->purge_finished_jobs(std::chrono::milliseconds(1999), now, archive, archiver.fn()).value().deleted,
              1u);
    EXPECT_FALSE(stored(older));
    EXPECT_TRUE(stored(newer));
    // One minute before 159 is 99, and newer was changed at exactly 99, so it stays. One second
    // later the cutoff is 100 and it goes.
    EXPECT_EQ(queue->purge_finished_jobs(std::chrono::minutes(1), 159, archive, archiver.fn()).value().deleted, 0u);
    EXPECT_EQ(queue->purge_finished_jobs(std::chrono::minutes(1), 160, archive, archiver.fn()).value().deleted, 1u);

    // 60.9 s count as 60: cutoff 40, and the job updated at 40 is not strictly before it.
    Uuid failed = job("A", JobStatus::Failed, 40, R"({"x":1})");
    EXPECT_EQ(queue->scrub_job_payloads(std::chrono::duration<double>(60.9), 100).value(), 0u);
    // Age 0 at time 41 puts the cutoff at 41, and 40 lies before it.
    EXPECT_EQ(queue->scrub_job_payloads(std::chrono::hours(0), 41).value(), 1u);
    EXPECT_EQ(row(failed).payload_json, "{}");

    using std::chrono::seconds;
    // Fractions are cut towards zero: -1.5 s becomes -1, where rounding down would give -2.
    EXPECT_EQ(whole_seconds(std::chrono::milliseconds(-1500)), seconds(-1));
    EXPECT_EQ(whole_seconds(std::chrono::hours(2)), seconds(7200));
    EXPECT_EQ(whole_seconds(std::chrono::duration<double>(2.7)), seconds(2));
    // Hours times 3,600 do not fit into the seconds here, so the result stops at the largest or
    // smallest value instead of overflowing.
    EXPECT_EQ(whole_seconds(std::chrono::hours::max()), seconds::max());
    EXPECT_EQ(whole_seconds(std::chrono::hours::min()), seconds::min());
}

TEST_F(QueueJobs, FailingDeleteRollsBackTheWholeRun) {
    Uuid a = job("A", JobStatus::Uploaded, 1, "p-a");
    Uuid b = job("A", JobStatus::Uploaded, 1, "p-b");
    // A trigger makes the second DELETE fail after the first succeeded.
    raw_exec(path, fmt::format("CREATE TRIGGER no_delete BEFORE DELETE ON jobs WHEN OLD.payload_json = 'p-b' "
                               "BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;"));
    FakeArchiver archiver;
    auto report = queue->clear_finished_jobs(std::nullopt, archive, archiver.fn());
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().display(), testing::HasSubstr("gesperrt"));
    // No delete of the run may remain, even one that succeeded before the trigger struck.
    EXPECT_TRUE(stored(a));
    EXPECT_TRUE(stored(b));
    // The handle is usable afterwards: no transaction was left open.
    raw_exec(path, "DROP TRIGGER no_delete");
    // The same two jobs are found again and archived again, so an archiver has to cope with seeing
    // a job twice after a failed run.
    EXPECT_EQ(queue->clear_finished_jobs(std::nullopt, archive, archiver.fn()).value().deleted, 2u);
}

// More jobs than one chunk of the walk takes, many of them changed in the same second (so that a
// chunk ends among jobs of one time), with those that must stay spread among them: the run deletes
// exactly the jobs a single pass would and looks at each job once. With nobody waiting to write it
// is one transaction, as the bare statements would be: a reader sees none of its deletions while it
// runs.
TEST_F(QueueJobs, RetentionOfManyJobsGoesInCommittedBatchesWithTheResultOfOnePass) {
    constexpr int kJobs = 1'250;
    const std::int64_t now = 100'000;
    const std::int64_t cutoff = now - 3'600;
    // Times 0..4 in runs of 300 jobs (all before the cutoff); the last 50 jobs at the cutoff.
    raw_exec(
        path,
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
                    "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
                    "SELECT printf('%08d-0000-4000-8000-000000000000', i), 'dev', 'p-' || i, "
                    "CASE WHEN i % 7 = 0 THEN 'result_processed' WHEN i % 11 = 0 THEN 'failed' ELSE 'uploaded' END, i, "
                    "CASE WHEN i >= {0} - 50 THEN {1} ELSE i / 300 END, 'A' FROM n",
                    kJobs, cutoff));
    // Every 97th job has a pending result, every 101st a queued report.
    raw_exec(
        path,
        fmt::format(
            "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, tenant_id, created_at) "
            "SELECT 'r' || uuid, uuid, 'dev', '[]', '[]', 'A', 1 FROM jobs WHERE created_at % 97 = 0"));
    raw_exec(path,
             "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) "
             "SELECT uuid, 'uploaded', 1, 'A' FROM jobs WHERE created_at % 101 = 0");
    std::set<std::string> want_kept;
    std::uint64_t want_deleted = 0;
    std::uint64_t want_failed = 0;
    // Works out the expected result job by job, independently of the SQL. Job 0 is finished and
    // old but stays, since 0 is divisible by 97 and by 101; job 13 is due but its archiving fails,
    // so it counts as failed and as kept.
    for (int i = 0; i < kJobs; ++i) {
        // Follows the order of the CASE above: job 77 is divisible by 7 and by 11 and becomes
        // result_processed, so it is finished; job 11 is failed and is not.
        const bool finished = i % 11 != 0 || i % 7 == 0;
        const bool due = finished && i < kJobs - 50 && i % 97 != 0 && i % 101 != 0;
        const bool archive_fails = i % 13 == 0;
        if (due && archive_fails) ++want_failed;
        if (due && !archive_fails) {
            ++want_deleted;
        } else {
            want_kept.insert(fmt::format("p-{}", i));
        }
    }

    std::set<std::string> seen;
    std::vector<std::int64_t> visible;  // jobs another connection sees, at every 100th archiving
    const RequestArchiver archiver = [&](std::string_view payload, const std::filesystem::path&,
                                         std::int64_t created_at) -> ArchiveOutcome {
        // insert() reports a payload seen before, so a job offered twice in one run fails here.
        EXPECT_TRUE(seen.insert(std::string(payload)).second) << payload;
        if (seen.size() % 100 == 0) {
            // A separate connection sees only what has been committed, so its count shows whether
            // the run has already committed deletions.
            sqlite3* other = nullptr;
            EXPECT_EQ(
                sqlite3_open_v2(proxy_core::util::path_to_utf8(path).c_str(), &other, SQLITE_OPEN_READONLY, nullptr),
                SQLITE_OK);
            sqlite3_stmt* count = nullptr;
            sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM jobs", -1, &count, nullptr);
            EXPECT_EQ(sqlite3_step(count), SQLITE_ROW);
            visible.push_back(sqlite3_column_int64(count, 0));
            sqlite3_finalize(count);
            sqlite3_close_v2(other);
        }
        // created_at is the job number, so this matches archive_fails in the loop above.
        if (created_at % 13 == 0) return std::unexpected(std::string("voll"));
        return true;
    };
    auto report = queue->purge_finished_jobs(std::chrono::seconds(3'600), now, archive, archiver);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, (JobDeletionReport{.first_archive_error = "I/O-Fehler: voll",
                                          .deleted = want_deleted,
                                          .archived = want_deleted,
                                          .archive_failed = want_failed}));
    // Jobs kept for pending work or for their status were not offered to the archiver at all.
    EXPECT_EQ(seen.size(), want_deleted + want_failed);
    std::set<std::string> kept;
    const auto remaining = Queue::recent_jobs(path, kJobs).value();
    for (const auto& j : remaining) kept.insert(j.payload_json);
    EXPECT_EQ(kept, want_kept);
    // Well past the first chunk, nothing of the run was committed yet.
    ASSERT_GE(visible.size(), 6u);
    // The sixth look is taken at the 600th archiving, and the other connection still counts all
    // 1,250 jobs.
    EXPECT_EQ(visible[5], kJobs);

    // Nothing due any more: the next tick deletes nothing and archives only the jobs it kept.
    seen.clear();
    auto again = queue->purge_finished_jobs(std::chrono::seconds(3'600), now, archive, archiver);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->deleted, 0u);
    // Jobs whose archiving failed are still due, so each run tries them again and counts the same
    // failures.
    EXPECT_EQ(again->archive_failed, want_failed);

    // The scrub blanks every old failed payload, more than one batch of them, once; and not those of
    // jobs changed at the cutoff.
    const auto blanked_before = queue->scrub_job_payloads(std::chrono::seconds(3'600), now);
    ASSERT_TRUE(blanked_before);
    raw_exec(path,
             fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1209) "
                         "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
                         "SELECT printf('%08d-1111-4000-8000-000000000000', i), 'dev', 'x-' || i, "
                         "CASE i % 3 WHEN 0 THEN 'failed' WHEN 1 THEN 'timeout' ELSE 'cancelled' END, i, "
                         "CASE WHEN i < 10 THEN {} ELSE i % 4 END, 'A' FROM n",
                         cutoff));
    EXPECT_EQ(queue->scrub_job_payloads(std::chrono::seconds(3'600), now).value(), 1'200u);
    // A payload that is already blank is not counted again.
    EXPECT_EQ(queue->scrub_job_payloads(std::chrono::seconds(3'600), now).value(), 0u);
    std::size_t blank = 0;
    // The limit is above the number of rows left, so the count below covers the whole table.
    const auto all = Queue::recent_jobs(path, 5'000).value();
    for (const auto& j : all) blank += j.payload_json == "{}" ? 1 : 0;
    EXPECT_EQ(blank, 1'200u + *blanked_before);
}

// A writer that comes while a long clearing runs, through another connection (a command) or
// through the clearing's own handle on another thread (the engine's other tasks): the clearing
// commits what it did and lets it in, and goes on after it to the result of a single pass.
TEST_F(QueueJobs, AWriterThatWaitsForALongClearingGetsInBeforeItEnds) {
    constexpr int kJobs = 600;
    // The two ways in are tried one after the other on the same file. The second group of the ids
    // is 0000 in the first round and 0001 in the second.
    for (const bool same_handle : {false, true}) {
        SCOPED_TRACE(same_handle ? "same handle" : "own connection");
        // Every job is finished and belongs to A, in runs of 100 with the same time, so a batch
        // may well end among jobs of one second.
        raw_exec(path, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
                                   "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, "
                                   "tenant_id) SELECT printf('%08d-{:04}-4000-8000-000000000000', i), 'dev', 'p', "
                                   "CASE WHEN i % 2 = 0 THEN 'uploaded' ELSE 'cancelled' END, i, i / 100, 'A' FROM n",
                                   kJobs, same_handle ? 1 : 0));
        // Set on the writer's thread and read while archiving, hence atomic.
        std::atomic<bool> written{false};
        std::thread writer;
        int archived = 0;
        // How many archivings had begun before the writer's insert was first seen as done; -1 as
        // long as that has not happened.
        int archived_when_written = -1;
        const RequestArchiver archiver = [&](std::string_view, const std::filesystem::path&,
                                             std::int64_t) -> ArchiveOutcome {
            if (archived_when_written < 0 && written.load()) archived_when_written = archived;
            // The writer starts at the 50th archiving, when the run certainly has work behind it
            // and 550 jobs ahead.
            if (++archived == 50) {
                writer = std::thread([&] {
                    // Opened on the writer's thread, so that opening the file also competes with
                    // the clearing.
                    std::optional<Queue> own;
                    if (!same_handle) own.emplace(Queue::open(path).value());
                    Queue& q = same_handle ? *queue : *own;
                    // Stored for account B, which a clearing of A leaves alone. The expected
                    // number of deleted jobs stays at 600.
                    EXPECT_TRUE(q.insert_job(Uuid::new_v4(), "dev", "{}", 1, "B"));
                    // Set only after the insert has returned, so seeing it means the writer was
                    // let in.
                    written = true;
                });
            }
            // While the writer waits, each archiving takes a moment, as writing a request file does,
            // so that the clearing would last well beyond the time a batch may hold it up.
            if (archived >= 50 && !written.load()) std::this_thread::sleep_for(1ms);
            return false;
        };
        auto report = queue->clear_finished_jobs(std::string_view("A"), archive, archiver);
        // Joined before the first ASSERT, which may leave the test: destroying a thread that is
        // still joinable ends the whole program. Not joinable means the archiver ran fewer than 50
        // times.
        if (writer.joinable()) writer.join();
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(report->deleted, static_cast<std::uint64_t>(kJobs));
        // Letting the writer in must not make the clearing offer a job twice or skip one.
        EXPECT_EQ(archived, kJobs);
        // A writer that got in only after the clearing had ended leaves -1 and fails here.
        EXPECT_GE(archived_when_written, 50);
        EXPECT_LT(archived_when_written, kJobs);
    }
}

TEST_F(QueueJobs, ScrubBlanksOldFailedPayloadsOnce) {
    // With an age of 3,600 s the cutoff is 6,400: jobs from time 100 are old, the one from 9,990
    // is not.
    const std::int64_t now = 10'000;
    Uuid failed = job("A", JobStatus::Failed, 100, R"({"type":"exam_order"})");
    Uuid timeout = job("A", JobStatus::Timeout, 100, R"({"x":1})");
    Uuid cancelled_recent = job("A", JobStatus::Cancelled, now - 10, R"({"x":2})");
    // Old enough, but an uploaded job keeps its payload until it is deleted.
    Uuid uploaded = job("A", JobStatus::Uploaded, 100, R"({"x":3})");
    auto n = queue->scrub_job_payloads(3600s, now);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(row(failed).payload_json, "{}");
    // Blanking is no status change. A new time here would make the job look recent to everything
    // that goes by age.
    EXPECT_EQ(row(failed).updated_at, 100);
    EXPECT_EQ(row(failed).status, JobStatus::Failed);
    EXPECT_EQ(row(timeout).payload_json, "{}");
    EXPECT_EQ(row(cancelled_recent).payload_json, R"({"x":2})");
    EXPECT_EQ(row(uploaded).payload_json, R"({"x":3})");
    // A payload that is already "{}" does not count, so repeated runs report only new work.
    EXPECT_EQ(queue->scrub_job_payloads(3600s, now).value(), 0u);
}

TEST_F(QueueJobs, FailUnboundJobsFailsJobsOfUnlinkedAccountsAndDropsTheirReports) {
    const std::vector<std::string> none;
    EXPECT_EQ(queue->fail_unbound_jobs(none, "Account nicht mehr verbunden", 50).value(), 0u);

    Uuid c_received = job("C", JobStatus::Received, 1);
    Uuid none_sent = Uuid::new_v4();
    // A job without an account belongs to none of the linked ones and is treated like those of an
    // unlinked account.
    raw_exec(path, fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'sent_to_device', NULL, 1, 1, NULL)",
                               none_sent.to_string()));
    Uuid c_processed = job("C", JobStatus::ResultProcessed, 1);
    Uuid c_cancelled = job("C", JobStatus::Cancelled, 1);
    Uuid a_received = job("A", JobStatus::Received, 1);
    Uuid b_awaiting = job("B", JobStatus::AwaitingResult, 1);
    ASSERT_TRUE(queue->enqueue_status(c_received, JobStatus::Received, 1, "C"));
    ASSERT_TRUE(queue->enqueue_status(a_received, JobStatus::Received, 1, "A"));
    // An empty list changes nothing, although C has an open job at this point. It is not read as
    // "no account is linked", which would fail every open job.
    EXPECT_EQ(queue->fail_unbound_jobs({}, "x", 50).value(), 0u);
    EXPECT_EQ(row(c_received).status, JobStatus::Received);

    // The list names the accounts that are still linked. Of the others' jobs only c_received and
    // none_sent are open, hence 2.
    auto n = queue->fail_unbound_jobs({"A", "B"}, "Account nicht mehr verbunden", 50);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 2u);
    for (const Uuid& id : {c_received, none_sent}) {
        EXPECT_EQ(row(id).status, JobStatus::Failed);
        EXPECT_EQ(row(id).error, "Account nicht mehr verbunden");
        EXPECT_EQ(row(id).updated_at, 50);
    }
    // The queued report goes together with its job's failure, while the one of A stays in the
    // queue.
    EXPECT_TRUE(queue->pending_status_entries("C").value().empty());
    EXPECT_EQ(queue->pending_status_entries("A").value().size(), 1u);
    // Jobs in a final status keep it even though their account is gone.
    EXPECT_EQ(row(c_processed).status, JobStatus::ResultProcessed);
    EXPECT_EQ(row(c_cancelled).status, JobStatus::Cancelled);
    EXPECT_EQ(row(a_received).status, JobStatus::Received);
    EXPECT_EQ(row(b_awaiting).status, JobStatus::AwaitingResult);
}

TEST_F(QueueJobs, PathReadersNeverCreateTheFileAndOrderNewestFirst) {
    // Not even the directory exists. The reader answers "no such job" and must not make the
    // directory on the way.
    auto missing = dir / "elsewhere" / "queue.sqlite";
    auto none = Queue::get_job(missing, Uuid::new_v4());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto empty = Queue::recent_jobs(dir / "nothing.sqlite", 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "nothing.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

    Uuid first = job("A", JobStatus::Received, 10);
    Uuid second = job("A", JobStatus::Received, 10);
    Uuid older = job("A", JobStatus::Received, 5);
    auto recent = Queue::recent_jobs(path, 10);
    ASSERT_TRUE(recent);
    std::vector<Uuid> ids;
    for (auto& r : *recent) ids.push_back(r.uuid);
    // On equal times the job stored last comes first, the reverse of the order
    // open_jobs_for_tenants gives.
    EXPECT_EQ(ids, (std::vector<Uuid>{second, first, older}));
    EXPECT_EQ(Queue::recent_jobs(path, 2).value().size(), 2u);
    EXPECT_TRUE(Queue::recent_jobs(path, 0).value().empty());
    // The largest limit a caller may pass answers every row; it is no size to make room for.
    constexpr auto kLargest = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(Queue::recent_jobs(path, kLargest).value().size(), 3u);
    auto reader = QueueReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->recent_jobs(kLargest).value().size(), 3u);

    auto got = Queue::get_job(path, older);
    // Two questions in one: whether the query worked, and whether it found a job.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->created_at, 5);
    EXPECT_FALSE(Queue::get_job(path, Uuid::new_v4()).value());

    // A file that exists but is no database is an error, not "nothing stored".
    test_support::write_file(dir / "junk.sqlite", std::string(2048, 'j'));
    EXPECT_FALSE(Queue::recent_jobs(dir / "junk.sqlite", 10));
    EXPECT_FALSE(Queue::get_job(dir / "junk.sqlite", older));
}

}  // namespace

namespace {

// ---------------------------------------------------------------- a status change as one fact

std::vector<JobStatus> reports_of(Queue& queue, std::string_view tenant) {
    std::vector<JobStatus> out;
    // Held in a variable because value() refers into the returned object, which would otherwise be
    // gone before the loop runs unless the language extends its life.
    const auto entries = queue.pending_status_entries(tenant).value();
    for (const auto& e : entries) out.push_back(e.status);
    return out;
}

// Always for account A, so the bookings that use it report under A too.
proxy_core::queue::NewResult result_of(const Uuid& id, const Uuid& job) {
    proxy_core::queue::NewResult r;
    r.uuid = id;
    r.tenant_id = "A";
    r.job_uuid = job;
    r.device_id = "dev";
    r.values_json = "[]";
    r.attachments_json = "[]";
    r.created_at = 1;
    return r;
}

// A statement that fails inside the booking (here a trigger refusing the upload's report, as a
// full disk refuses any page) leaves nothing of it: no upload time, no status, no report.
TEST_F(QueueJobs, ABookingThatFailsPartWayStoresNothingOfIt) {
    const Uuid id = job("A", JobStatus::ResultProcessed, 5);
    const Uuid result = Uuid::new_v4();
    ASSERT_TRUE(queue->insert_result(result_of(result, id)));
    // The trigger strikes only at the report, so whatever the booking wrote before that has to be
    // taken back.
    test_support::raw_exec(path,
                           "CREATE TRIGGER refuse BEFORE INSERT ON job_status_queue WHEN NEW.status = 'uploaded' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    proxy_core::queue::StatusBooking upload;
    upload.uploaded_result = result;
    upload.uploaded_at = 9;
    // The fields are job, new status, error text, time, account, and whether the job itself
    // changes. With false as the last one the change is only reported.
    upload.changes.push_back({id, JobStatus::Uploaded, std::nullopt, 9, "A", true});
    auto refused = queue->book_status(upload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(row(id).status, JobStatus::ResultProcessed);
    // The result must still count as not uploaded. An upload time left behind here would mark it
    // as done while its job and the cloud know nothing of it.
    EXPECT_FALSE(queue->get_result(result).value()->uploaded_at);
    EXPECT_TRUE(reports_of(*queue, "A").empty());

    test_support::raw_exec(path, "DROP TRIGGER refuse");
    // The refused booking is used again unchanged, so a caller may simply repeat it once the cause
    // is gone.
    auto booked = queue->book_status(upload);
    ASSERT_TRUE(booked) << booked.error().display();
    EXPECT_TRUE(booked->missing_jobs.empty());
    EXPECT_EQ(row(id).status, JobStatus::Uploaded);
    EXPECT_EQ(row(id).updated_at, 9);
    EXPECT_EQ(queue->get_result(result).value()->uploaded_at, 9);
    EXPECT_EQ(reports_of(*queue, "A"), std::vector<JobStatus>{JobStatus::Uploaded});
    // Marked once: a second booking of the same upload is refused whole.
    EXPECT_FALSE(queue->book_status(upload));
    EXPECT_EQ(reports_of(*queue, "A"), std::vector<JobStatus>{JobStatus::Uploaded});
}

TEST_F(QueueJobs, ABookingKeepsItsOrderReportsWithoutChangingAndNamesMissingJobs) {
    const Uuid id = job("A", JobStatus::AwaitingResult, 5);
    const Uuid gone = Uuid::new_v4();
    proxy_core::queue::StatusBooking cancel;
    // First a report of the status the job already has, then the real change, then a change for a
    // job that does not exist.
    cancel.changes.push_back({id, JobStatus::AwaitingResult, std::nullopt, 7, "A", false});
    cancel.changes.push_back({id, JobStatus::Cancelled, std::nullopt, 7, "A", true});
    cancel.changes.push_back({gone, JobStatus::Failed, std::string("x"), 7, "A", true});
    auto booked = queue->book_status(cancel);
    ASSERT_TRUE(booked);
    // A missing job is named in the answer and does not make the booking fail, unlike
    // update_job_status, which answers JobNotFound.
    EXPECT_EQ(booked->missing_jobs, std::vector<Uuid>{gone});
    EXPECT_EQ(row(id).status, JobStatus::Cancelled);
    // The cloud is to learn of a change whose job is gone, unless the booking says otherwise.
    EXPECT_EQ(reports_of(*queue, "A"),
              (std::vector<JobStatus>{JobStatus::AwaitingResult, JobStatus::Cancelled, JobStatus::Failed}));
    // With this off the booking still succeeds but queues nothing for the missing job. Account B
    // is used because its queue is still empty, so a single report would show.
    cancel.report_missing_jobs = false;
    cancel.changes = {{gone, JobStatus::Timeout, std::nullopt, 8, "B", false}};
    ASSERT_TRUE(queue->book_status(cancel));
    EXPECT_TRUE(reports_of(*queue, "B").empty());
}

TEST_F(QueueJobs, ADispatchIntentLastsUntilTheJobsNextStatusAndANewJobComesWithItsReport) {
    const Uuid id = Uuid::new_v4();
    // As with insert_job, the answer tells whether the id was known. The difference is that the
    // Received report is queued along with the job.
    EXPECT_EQ(queue->insert_job_reported(id, "dev", "{}", 3, "A").value(), false);
    EXPECT_EQ(queue->insert_job_reported(id, "dev", "{}", 4, "A").value(), true);  // known: nothing again
    EXPECT_EQ(reports_of(*queue, "A"), std::vector<JobStatus>{JobStatus::Received});
    EXPECT_EQ(row(id).status, JobStatus::Received);

    EXPECT_FALSE(queue->has_dispatch_intent(id).value());
    ASSERT_TRUE(queue->note_dispatch_intent(id, "dev", 5));
    EXPECT_TRUE(queue->has_dispatch_intent(id).value());
    // An intent can also be taken back on its own, without any change to the job's status.
    ASSERT_TRUE(queue->drop_dispatch_intent(id));
    EXPECT_FALSE(queue->has_dispatch_intent(id).value());

    ASSERT_TRUE(queue->note_dispatch_intent(id, "dev", 6));
    proxy_core::queue::StatusBooking report_only;
    // Reports Received without changing the job, so the intent noted above has to survive it.
    report_only.changes.push_back({id, JobStatus::Received, std::nullopt, 6, "A", false});
    ASSERT_TRUE(queue->book_status(report_only));
    EXPECT_TRUE(queue->has_dispatch_intent(id).value());  // a report alone is no change
    proxy_core::queue::StatusBooking delivered;
    // Two changes of one job in a single booking: the job ends in the last status, both are
    // reported in order, and the intent is gone.
    delivered.changes.push_back({id, JobStatus::SentToDevice, std::nullopt, 7, "A", true});
    delivered.changes.push_back({id, JobStatus::AwaitingResult, std::nullopt, 7, "A", true});
    ASSERT_TRUE(queue->book_status(delivered));
    EXPECT_FALSE(queue->has_dispatch_intent(id).value());
    EXPECT_EQ(row(id).status, JobStatus::AwaitingResult);
    // The first Received came with the insert, the second from the booking that only reported.
    EXPECT_EQ(reports_of(*queue, "A"), (std::vector<JobStatus>{JobStatus::Received, JobStatus::Received,
                                                               JobStatus::SentToDevice, JobStatus::AwaitingResult}));
}

}  // namespace
