// Counters, per-account views and the purge of one account.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "test_support/platform.hpp"
#include "test_support/queue_fixture.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/reader.hpp"
#include "test_support/sqlite_exec.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using proxy_core::records::JobStatus;
using proxy_core::util::Uuid;
namespace fs = std::filesystem;

using test_support::raw_exec;

class QueueCountersTest : public test_support::QueueTest {
protected:
    Uuid job(std::optional<std::string> tenant, JobStatus status, std::int64_t created_at) {
        if (tenant) return queue.job(status, {.tenant = *tenant, .device = "d", .at = created_at});
        Uuid id = Uuid::new_v4();
        queue.sql(fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', '{}', NULL, {}, {}, NULL)", id.to_string(),
                              proxy_core::records::to_wire(status), created_at, created_at));
        return id;
    }
    Uuid result(std::optional<std::string> tenant, std::optional<Uuid> job_id, std::optional<std::int64_t> uploaded,
                std::string attachments = "[]") {
        Uuid id = queue.result({.tenant = tenant.value_or("x"),
                                .job = job_id,
                                .device = "d",
                                .attachments = std::move(attachments),
                                .uploaded_at = uploaded});
        if (!tenant) queue.sql(fmt::format("UPDATE results SET tenant_id = NULL WHERE uuid = '{}'", id.to_string()));
        return id;
    }
};

TEST_F(QueueCountersTest, EmptyDatabaseAndItsJsonForm) {
    auto c = Queue::counters(path);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(*c, QueueCounters{});
    EXPECT_EQ(
        proxy_core::json::to_text(to_json(*c)),
        R"({"job_status_queue_pending":0,"jobs_by_binding":{},"jobs_by_status":{},"newest_job_created_at":null,"oldest_job_created_at":null,"results_pending_upload":0})");
    EXPECT_EQ(
        to_json(*c).dump(),
        R"({"job_status_queue_pending":0,"jobs_by_binding":{},"jobs_by_status":{},"newest_job_created_at":null,"oldest_job_created_at":null,"results_pending_upload":0})");
    nlohmann::json converted = *c;
    EXPECT_EQ(converted, to_json(*c));
}

TEST_F(QueueCountersTest, CountersCountStoredTextsAndAccountsAsStored) {
    job("A", JobStatus::Received, 30);
    job("A", JobStatus::Uploaded, 10);
    job("B", JobStatus::Received, 50);
    job(std::nullopt, JobStatus::Failed, 20);
    raw_exec(path, fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'hochgeladen', NULL, 40, 40, 'B')",
                               Uuid::new_v4().to_string()));
    result("A", std::nullopt, std::nullopt);
    result("A", std::nullopt, 5);
    Uuid j = Uuid::new_v4();
    ASSERT_TRUE(queue->enqueue_status(j, JobStatus::Received, 1, "A"));
    ASSERT_TRUE(queue->enqueue_status(j, JobStatus::Failed, 2, "B"));

    auto c = Queue::counters(path);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->jobs_by_status, (std::map<std::string, std::uint64_t>{
                                     {"failed", 1}, {"hochgeladen", 1}, {"received", 2}, {"uploaded", 1}}));
    EXPECT_EQ(c->jobs_by_binding, (std::map<std::string, std::uint64_t>{{"", 1}, {"A", 2}, {"B", 2}}));
    EXPECT_EQ(c->results_pending_upload, 1u);
    EXPECT_EQ(c->job_status_queue_pending, 2u);
    EXPECT_EQ(c->oldest_job_created_at, 10);
    EXPECT_EQ(c->newest_job_created_at, 50);
    EXPECT_EQ(
        proxy_core::json::to_text(to_json(*c)),
        R"({"job_status_queue_pending":2,"jobs_by_binding":{"":1,"A":2,"B":2},"jobs_by_status":{"failed":1,"hochgeladen":1,"received":2,"uploaded":1},"newest_job_created_at":50,"oldest_job_created_at":10,"results_pending_upload":1})");
}

TEST_F(QueueCountersTest, OpenJobsFollowStatusAndPendingResults) {
    job("A", JobStatus::Received, 1);
    job("A", JobStatus::SentToDevice, 1);
    job("B", JobStatus::AwaitingResult, 1);
    Uuid processed_done = job("A", JobStatus::ResultProcessed, 1);
    result("A", processed_done, 9);
    Uuid processed_pending = job("B", JobStatus::ResultProcessed, 1);
    result("B", processed_pending, std::nullopt);
    Uuid uploaded_again = job("A", JobStatus::Uploaded, 1);
    result("A", uploaded_again, 9);
    result("A", uploaded_again, std::nullopt);
    job("A", JobStatus::Failed, 1);
    job("B", JobStatus::Cancelled, 1);
    job("B", JobStatus::Timeout, 1);
    job(std::nullopt, JobStatus::Received, 1);
    // An open status stays open whatever its results: an uploaded one, or a pending one.
    Uuid received_done = job("B", JobStatus::Received, 1);
    result("B", received_done, 9);
    result("B", received_done, std::nullopt);

    auto n = Queue::open_job_count(path);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 7u);  // four open statuses, two by pending results, one without account
    auto by_tenant = Queue::open_jobs_by_tenant(path);
    ASSERT_TRUE(by_tenant) << by_tenant.error().display();
    EXPECT_EQ(*by_tenant, (std::map<std::string, std::int64_t>{{"A", 3}, {"B", 3}}));
}

// The open-job count reads the status index by the ranges between the finished statuses; every
// stored status must land on the side that "none of the finished ones" puts it.
TEST_F(QueueCountersTest, EveryStoredStatusOutsideTheFinishedOnesCountsAsOpen) {
    struct Case {
        const char* stored;  // an SQL literal
        bool open;
    };
    const Case cases[] = {
        {"'uploaded'", false},
        {"'failed'", false},
        {"'timeout'", false},
        {"'cancelled'", false},
        {"'result_processed'", false},
        {"'received'", true},
        {"'sent_to_device'", true},
        {"'awaiting_result'", true},
        {"''", true},
        {"'a'", true},
        {"'cancelledx'", true},
        {"'e'", true},
        {"'failed '", true},
        {"'result'", true},
        {"'s'", true},
        {"'timeouts'", true},
        {"'u'", true},
        {"'zzz'", true},
        {"'Uploaded'", true},
        {"'hochgeladen'", true},
        {"X'00'", true},
        {"X'75706c6f61646564'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        raw_exec(path, "DELETE FROM jobs");
        raw_exec(path, fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', {}, NULL, 1, 1, 'A')",
                                   Uuid::new_v4().to_string(), c.stored));
        auto reader = QueueReader::open(path);
        ASSERT_TRUE(reader) << reader.error().display();
        auto open = reader->open_jobs();
        ASSERT_TRUE(open) << open.error().display();
        EXPECT_EQ(open->total, c.open ? 1u : 0u);
        EXPECT_EQ(open->by_tenant,
                  c.open ? (std::map<std::string, std::int64_t>{{"A", 1}}) : (std::map<std::string, std::int64_t>{}));
        EXPECT_EQ(Queue::open_job_count(path).value(), c.open ? 1u : 0u);
    }
}

// One reader answers every figure of a poll; its totals include what belongs to no account.
TEST_F(QueueCountersTest, OneReaderGivesTotalsAndPerAccountFigures) {
    Uuid a = job("A", JobStatus::ResultProcessed, 1);
    result("A", a, std::nullopt);
    result("A", std::nullopt, std::nullopt);
    result("B", std::nullopt, 7);
    result(std::nullopt, std::nullopt, std::nullopt);
    job(std::nullopt, JobStatus::Received, 1);
    job("B", JobStatus::Uploaded, 1);
    Uuid odd = result("C", std::nullopt, std::nullopt);
    raw_exec(path, fmt::format("UPDATE results SET tenant_id = X'43' WHERE uuid = '{}'", odd.to_string()));

    auto reader = QueueReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_TRUE(reader->has_file());
    EXPECT_EQ(reader->schema_version().value(), kCurrentSchemaVersion);
    auto open = reader->open_jobs();
    ASSERT_TRUE(open) << open.error().display();
    EXPECT_EQ(open->total, 2u);
    EXPECT_EQ(open->by_tenant, (std::map<std::string, std::int64_t>{{"A", 1}}));
    auto pending = reader->pending_results();
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_EQ(pending->total, 4u);  // a blob account counts only in the total
    EXPECT_EQ(pending->by_tenant, (std::map<std::string, std::uint64_t>{{"A", 2}}));
    EXPECT_EQ(reader->unassigned_pending_count().value(), 4u);

    auto none = QueueReader::open(dir / "absent.sqlite");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_file());
    EXPECT_EQ(none->open_jobs().value().total, 0u);
    EXPECT_EQ(none->pending_results().value().total, 0u);
    EXPECT_TRUE(none->last_activity_of({"A"}).empty());
    EXPECT_FALSE(fs::exists(dir / "absent.sqlite"));
}

TEST_F(QueueCountersTest, MissingDatabaseIsNothingStoredExceptForTheCounters) {
    auto missing = dir / "nothing" / "queue.sqlite";
    EXPECT_EQ(Queue::open_job_count(missing).value(), 0u);
    EXPECT_EQ(Queue::unassigned_pending_count(missing), 0u);
    EXPECT_EQ(Queue::jobs_since(missing, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_TRUE(Queue::open_jobs_by_tenant(missing).value().empty());
    EXPECT_TRUE(Queue::last_activity_by_tenant(missing).empty());
    auto c = Queue::counters(missing);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), QueueError::Kind::Sqlite);
    EXPECT_FALSE(fs::exists(dir / "nothing"));
}

TEST_F(QueueCountersTest, AFailureToCountIsAnErrorWhereTheCountDecidesSafety) {
    // A file that is there but cannot be read: "no open job" would let an update replace the program
    // under a running job, and "no open job for this account" would let a logout drop it.
    auto junk = dir / "junk.sqlite";
    test_support::write_file(junk, std::string(4096, 'z'));
    auto n = Queue::open_job_count(junk);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), QueueError::Kind::Sqlite);
    EXPECT_FALSE(Queue::open_jobs_by_tenant(junk));
    EXPECT_FALSE(Queue::counters(junk));
    // The display-only counts stay lenient.
    EXPECT_EQ(Queue::unassigned_pending_count(junk), 0u);
    EXPECT_EQ(Queue::jobs_since(junk, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_TRUE(Queue::last_activity_by_tenant(junk).empty());

    // A database whose jobs table has gone.
    job("A", JobStatus::Received, 1);
    raw_exec(path, "DROP TABLE jobs");
    EXPECT_FALSE(Queue::open_job_count(path));
    EXPECT_FALSE(Queue::open_jobs_by_tenant(path));

    // A row whose account is stored as a blob cannot be counted under any account.
    auto other = dir / "other.sqlite";
    ASSERT_TRUE(Queue::open(other));
    raw_exec(other, fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'received', NULL, 1, 1, X'41')",
                                Uuid::new_v4().to_string()));
    auto partial = Queue::open_jobs_by_tenant(other);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().sqlite_code(), SQLITE_MISMATCH);
}

// Only a name with nothing under it is "no database yet". A data directory that cannot be searched
// (here: a path component that is a file, ENOTDIR) or a dangling link in the database's place must
// not read as "nothing stored", or an update would install with jobs open.
TEST_F(QueueCountersTest, ADatabaseThatCannotBeLookedAtIsAnErrorNotNothingStored) {
    test_support::write_file(dir / "plainfile", "x");
    std::vector<fs::path> paths{dir / "plainfile" / "queue.sqlite"};
    // A dangling link in the database's place, where the system makes links.
    const bool links = test_support::symlinks_supported();
    if (links) {
        fs::create_directory(dir / "linked");
        test_support::create_symlink(dir / "gone.sqlite", dir / "linked" / "queue.sqlite");
        paths.push_back(dir / "linked" / "queue.sqlite");
    }
    for (const fs::path& p : paths) {
        SCOPED_TRACE(p.string());
        auto n = Queue::open_job_count(p);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().kind(), QueueError::Kind::Sqlite);
        EXPECT_EQ(n.error().sqlite_code() & 0xff, SQLITE_CANTOPEN);
        EXPECT_FALSE(Queue::open_jobs_by_tenant(p));
        EXPECT_FALSE(Queue::get_job(p, Uuid::new_v4()));
        EXPECT_FALSE(Queue::recent_jobs(p, 10));
        EXPECT_FALSE(Queue::recent_results(p, 10));
        // The display-only counts stay lenient.
        EXPECT_EQ(Queue::unassigned_pending_count(p), 0u);
        EXPECT_TRUE(Queue::last_activity_by_tenant(p).empty());
    }
    if (links) {
        EXPECT_EQ(fs::symlink_status(dir / "linked" / "queue.sqlite").type(), fs::file_type::symlink);
    }
    EXPECT_FALSE(fs::exists(dir / "gone.sqlite"));
}

TEST_F(QueueCountersTest, JobsSinceAndUnassignedPending) {
    job("A", JobStatus::Failed, 100);
    job("A", JobStatus::Timeout, 150);
    job("A", JobStatus::Received, 200);
    job("A", JobStatus::Uploaded, 99);
    EXPECT_EQ(Queue::jobs_since(path, 100), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
    EXPECT_EQ(Queue::jobs_since(path, 201), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

    Uuid pending = result("A", std::nullopt, std::nullopt);
    Uuid open = result("A", std::nullopt, std::nullopt);
    ASSERT_TRUE(queue->reset_match(open, MatchState::Open));
    Uuid assigned = result("A", std::nullopt, std::nullopt);
    ASSERT_TRUE(queue->assign_customer(assigned, "k", std::nullopt, std::nullopt).value());
    Uuid odd = result("A", std::nullopt, std::nullopt);
    raw_exec(path, fmt::format("UPDATE results SET match_state = 'sonstwas' WHERE uuid = '{}'", odd.to_string()));
    result("A", std::nullopt, 5);
    (void)pending;
    EXPECT_EQ(Queue::unassigned_pending_count(path), 3u);
}

TEST_F(QueueCountersTest, LastActivityIsTheLaterOfNewestJobAndNewestUpload) {
    job("A", JobStatus::Received, 100);
    job("A", JobStatus::Received, 300);
    job("B", JobStatus::Received, 100);
    job(std::nullopt, JobStatus::Received, 999);
    result("B", std::nullopt, 500);
    result("B", std::nullopt, std::nullopt);
    result("C", std::nullopt, 50);
    result("A", std::nullopt, std::nullopt);
    EXPECT_EQ(Queue::last_activity_by_tenant(path),
              (std::map<std::string, std::int64_t>{{"A", 300}, {"B", 500}, {"C", 50}}));
}

// The per-account form searches each account's newest job and newest upload; it must agree with the
// pass over both tables for every account asked for.
TEST_F(QueueCountersTest, LastActivityOfGivenAccountsAgreesWithTheFullPass) {
    job("A", JobStatus::Received, 100);
    job("A", JobStatus::Received, 300);
    result("A", std::nullopt, 200);  // older than A's newest job
    job("B", JobStatus::Received, 100);
    result("B", std::nullopt, 500);
    result("B", std::nullopt, 400);
    result("B", std::nullopt, std::nullopt);
    result("C", std::nullopt, 50);  // uploads, no job
    job("D", JobStatus::Failed, 70);  // a job, no upload
    result("E", std::nullopt, std::nullopt);  // nothing but a pending result
    job(std::nullopt, JobStatus::Received, 999);
    result("F", std::nullopt, 900);  // not asked for

    auto reader = QueueReader::open(path);
    ASSERT_TRUE(reader);
    const auto some = reader->last_activity_of({"A", "B", "C", "D", "E", "Z"});
    EXPECT_EQ(some, (std::map<std::string, std::int64_t>{{"A", 300}, {"B", 500}, {"C", 50}, {"D", 70}}));
    auto all = Queue::last_activity_by_tenant(path);
    all.erase("F");
    EXPECT_EQ(some, all);
}

TEST_F(QueueCountersTest, PurgeTenantRemovesOnlyThatAccountAndAnswersItsAttachments) {
    Uuid a_job = job("A", JobStatus::Received, 1);
    Uuid b_job = job("B", JobStatus::Received, 1);
    Uuid none_job = job(std::nullopt, JobStatus::Received, 1);
    result("A", a_job, std::nullopt, R"(["/s/1.pdf","/s/2.pdf"])");
    result("A", std::nullopt, 5, R"(["/s/3.pdf"])");
    result("A", std::nullopt, std::nullopt, "kaputt");
    Uuid b_res = result("B", b_job, std::nullopt, R"(["/s/b.pdf"])");
    Uuid none_res = result(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(queue->enqueue_status(a_job, JobStatus::Received, 1, "A"));
    ASSERT_TRUE(queue->enqueue_status(b_job, JobStatus::Received, 1, "B"));

    auto paths = queue->purge_tenant("A");
    ASSERT_TRUE(paths) << paths.error().display();
    EXPECT_THAT(*paths,
                testing::UnorderedElementsAre(fs::path("/s/1.pdf"), fs::path("/s/2.pdf"), fs::path("/s/3.pdf")));
    EXPECT_FALSE(queue->job_by_uuid(a_job).value());
    EXPECT_TRUE(queue->pending_status_entries("A").value().empty());
    EXPECT_TRUE(queue->job_by_uuid(b_job).value());
    EXPECT_TRUE(queue->job_by_uuid(none_job).value());
    EXPECT_TRUE(queue->result_exists(b_res).value());
    EXPECT_TRUE(queue->result_exists(none_res).value());
    EXPECT_EQ(queue->pending_status_entries("B").value().size(), 1u);

    auto none = queue->purge_tenant("nobody");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(QueueCountersTest, PurgeTenantFailsAsAWhole) {
    Uuid a_job = job("A", JobStatus::Received, 1);
    result("A", a_job, std::nullopt);
    raw_exec(path, "CREATE TRIGGER keep BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;");
    auto r = queue->purge_tenant("A");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QueueError::Kind::Sqlite);
    EXPECT_EQ(queue->pending_results_for_tenant("A").value().size(), 1u);
    EXPECT_TRUE(queue->job_by_uuid(a_job).value());
}

// What a file of the build before the kept jobs per hour lacks.
constexpr const char* kWithoutHours =
    "DROP TRIGGER queue_hours_job_insert; DROP TRIGGER queue_hours_job_delete; DROP TRIGGER queue_hours_job_update; "
    "DROP TABLE queue_hours;";
// What a file of the build before any kept counts lacks.
const std::string kWithoutCounts =
    std::string(
        "DROP TABLE queue_counts; DROP TRIGGER queue_counts_job_insert; DROP TRIGGER queue_counts_job_delete; "
        "DROP TRIGGER queue_counts_job_update; DROP TRIGGER queue_counts_result_insert; "
        "DROP TRIGGER queue_counts_result_delete; DROP TRIGGER queue_counts_result_update; ") +
    kWithoutHours;

// Rows of a query on a connection of the test's own, each column as text (NULL as "NULL").
std::vector<std::vector<std::string>> raw_rows(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(test_support::utf8(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::vector<std::string>> out;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        auto& row = out.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// The kept hours against the jobs grouped by hour here: every hour with jobs has its row with the
// right figures, no other row is there, and every non-integer time is in 'other'.
void expect_kept_hours_agree_with_rows(const fs::path& path) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> wanted;
    for (const auto& row : raw_rows(path, "SELECT typeof(created_at), created_at, status FROM jobs")) {
        std::string hour = "other";
        if (row[0] == "integer") {
            const std::int64_t t = std::stoll(row[1]);
            hour = std::to_string(t >= 0 || t % 3600 == 0 ? t / 3600 : t / 3600 - 1);
        }
        auto& [jobs, failed] = wanted[hour];
        ++jobs;
        if (row[2] == "failed" || row[2] == "timeout") ++failed;
    }
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> kept;
    for (const auto& row : raw_rows(path, "SELECT hour, jobs, failed FROM queue_hours")) {
        kept[row[0]] = {std::stoll(row[1]), std::stoll(row[2])};
    }
    EXPECT_EQ(kept, wanted);
}

// The day's figures from the kept hours against the rows, at and around every hour edge, half hour and job
// time the file holds and at the ends of the range.
void expect_jobs_since_agrees_with_rows(QueueReader& reader, const fs::path& path) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> since = {kMin,
                                       kMin + 1,
                                       -3601,
                                       -3600,
                                       -3599,
                                       -1,
                                       0,
                                       1,
                                       3599,
                                       3600,
                                       3601,
                                       kMax - 3600,
                                       kMax / 3600 * 3600 - 1,
                                       kMax / 3600 * 3600,
                                       kMax - 1,
                                       kMax};
    for (const auto& row : raw_rows(path, "SELECT created_at FROM jobs WHERE typeof(created_at) = 'integer'")) {
        // The neighbours of an extreme time, and the start of its hour, can lie outside the range.
        const std::int64_t t = std::stoll(row[0]);
        auto add = [&since](std::int64_t from, std::int64_t offset) {
            std::int64_t s = 0;
            if (!__builtin_add_overflow(from, offset, &s)) since.push_back(s);
        };
        for (std::int64_t d : {-1, 0, 1}) add(t, d);
        std::int64_t start = 0;
        if (__builtin_sub_overflow(t, ((t % 3600) + 3600) % 3600, &start)) continue;
        for (std::int64_t d : {-1, 0, 1799, 1800, 1801, 3599, 3600}) add(start, d);
    }
    for (std::int64_t s : since) {
        SCOPED_TRACE(s);
        auto kept = reader.jobs_since(s, CountSource::Kept);
        auto rows = reader.jobs_since(s, CountSource::Rows);
        ASSERT_TRUE(kept) << kept.error().display();
        ASSERT_TRUE(rows) << rows.error().display();
        EXPECT_EQ(*kept, *rows);
    }
}

// The figures the file keeps against the same figures counted from its rows.
void expect_kept_counts_agree_with_rows(const fs::path& path) {
    auto reader = QueueReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    ASSERT_TRUE(reader->keeps_counts());
    auto kept_open = reader->open_jobs(CountSource::Kept);
    auto rows_open = reader->open_jobs(CountSource::Rows);
    ASSERT_EQ(kept_open.has_value(), rows_open.has_value());
    if (kept_open) {
        EXPECT_EQ(kept_open->total, rows_open->total);
        EXPECT_EQ(kept_open->by_tenant, rows_open->by_tenant);
    } else {
        EXPECT_EQ(kept_open.error().sqlite_code(), rows_open.error().sqlite_code());
    }
    auto kept_pending = reader->pending_results(CountSource::Kept);
    auto rows_pending = reader->pending_results(CountSource::Rows);
    ASSERT_TRUE(kept_pending) << kept_pending.error().display();
    ASSERT_TRUE(rows_pending) << rows_pending.error().display();
    EXPECT_EQ(kept_pending->total, rows_pending->total);
    EXPECT_EQ(kept_pending->by_tenant, rows_pending->by_tenant);
    EXPECT_EQ(reader->unassigned_pending_count(CountSource::Kept).value(),
              reader->unassigned_pending_count(CountSource::Rows).value());
    EXPECT_TRUE(reader->keeps_hours());
    expect_kept_hours_agree_with_rows(path);
    expect_jobs_since_agrees_with_rows(*reader, path);
}

// Every kind of write the counts depend on, through the queue's own operations where it has one and
// by bare statements where only another program would write so; after each, the kept counts are the
// rows' counts.
TEST_F(QueueCountersTest, KeptCountsFollowEveryKindOfWrite) {
    const Uuid a1 = Uuid::new_v4(), a2 = Uuid::new_v4(), b1 = Uuid::new_v4(), none = Uuid::new_v4();
    const Uuid r1 = Uuid::new_v4(), r2 = Uuid::new_v4(), r3 = Uuid::new_v4(), r4 = Uuid::new_v4();
    auto pending = [this](const Uuid& id, std::string tenant, std::optional<Uuid> job_id) {
        ASSERT_TRUE(queue->insert_result(NewResult{.uuid = id,
                                                   .tenant_id = std::move(tenant),
                                                   .job_uuid = job_id,
                                                   .device_id = "d",
                                                   .values_json = "[]",
                                                   .attachments_json = "[]",
                                                   .created_at = 1}));
    };
    auto status = [this](const Uuid& id, JobStatus s) {
        ASSERT_TRUE(queue->update_job_status(id, s, std::nullopt, 2));
    };
    auto sql = [this](const std::string& statement) { raw_exec(path, statement); };
    const fs::path archive = dir / "archiv";
    auto keep_nothing = [](std::string_view, const fs::path&, std::int64_t) { return ArchiveOutcome(false); };
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"jobs stored",
         [&] {
             ASSERT_TRUE(queue->insert_job(a1, "d", "{}", 1, "A"));
             ASSERT_TRUE(queue->insert_job(a2, "d", "{}", 1, "A"));
             ASSERT_TRUE(queue->insert_job(b1, "d", "{}", 1, "B"));
         }},
        {"a job without account",
         [&] {
             sql(fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'received', NULL, 1, 1, NULL)",
                             none.to_string()));
         }},
        {"statuses into finished",
         [&] {
             status(a1, JobStatus::Uploaded);
             status(none, JobStatus::Failed);
         }},
        {"a pending result of a finished job", [&] { pending(r1, "A", a1); }},
        {"a second pending result of that job", [&] { pending(r2, "A", a1); }},
        {"one of the two uploaded", [&] { ASSERT_TRUE(queue->mark_uploaded(r1, 10)); }},
        {"the other one uploaded", [&] { ASSERT_TRUE(queue->mark_uploaded(r2, 11)); }},
        {"pending results without a job and of a job without account",
         [&] {
             pending(r3, "B", std::nullopt);
             pending(r4, "A", none);
         }},
        {"match state changed",
         [&] {
             ASSERT_TRUE(queue->assign_customer(r3, "c", std::nullopt, std::nullopt));
             ASSERT_TRUE(queue->reset_match(r4, MatchState::Open));
         }},
        {"a result's account changed", [&] { ASSERT_TRUE(queue->set_result_tenant(r4, "B")); }},
        {"a result moved to another job",
         [&] {
             sql(fmt::format("UPDATE results SET job_uuid = '{}' WHERE uuid = '{}'", a1.to_string(), r4.to_string()));
         }},
        {"a finished job's status out of finished and back",
         [&] {
             status(a1, JobStatus::AwaitingResult);
             status(b1, JobStatus::Cancelled);
         }},
        {"a job's account and id changed",
         [&] {
             sql(fmt::format("UPDATE jobs SET tenant_id = 'C', uuid = '{}' WHERE uuid = '{}'",
                             Uuid::new_v4().to_string(), a2.to_string()));
         }},
        {"an uploaded result made pending again",
         [&] { sql(fmt::format("UPDATE results SET uploaded_at = NULL WHERE uuid = '{}'", r1.to_string())); }},
        {"a result discarded", [&] { ASSERT_TRUE(queue->discard_result(r4)); }},
        {"finished jobs cleared",
         [&] {
             status(a1, JobStatus::Uploaded);
             ASSERT_TRUE(queue->mark_uploaded(r1, 12));
             ASSERT_TRUE(queue->clear_finished_jobs(std::nullopt, archive, keep_nothing));
         }},
        {"uploaded results purged", [&] { ASSERT_TRUE(queue->purge_uploaded_results(0, 100, dir / "spool")); }},
        {"account ids that are not text",
         [&] {
             sql(fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'received', NULL, 1, 1, X'41')",
                             Uuid::new_v4().to_string()));
             sql(
                 fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, tenant_id) "
                             "VALUES ('{}', 'd', '[]', '[]', X'42')",
                             Uuid::new_v4().to_string()));
         }},
        {"an account purged",
         [&] {
             const Uuid j = Uuid::new_v4();
             ASSERT_TRUE(queue->insert_job(j, "d", "{}", 1, "A"));
             status(j, JobStatus::ResultProcessed);
             pending(Uuid::new_v4(), "A", j);
             ASSERT_TRUE(queue->purge_tenant("A"));
         }},
        {"everything deleted at once", [&] { sql("DELETE FROM results; DELETE FROM jobs;"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        expect_kept_counts_agree_with_rows(path);
    }
}

// The jobs per hour through every write of a job's time or status: times at the edges of hours and of
// the range, far in the future, and stored as a real or a text by a bare statement; after each step
// the kept hours are the jobs grouped by hour and the day's figures are the rows' at every edge.
TEST_F(QueueCountersTest, KeptHoursFollowEveryWriteOfTimeAndStatus) {
    const Uuid edge = Uuid::new_v4(), odd = Uuid::new_v4();
    auto sql = [this](const std::string& statement) { raw_exec(path, statement); };
    auto insert = [&](const Uuid& id, const std::string& created_at, const char* status, const char* tenant) {
        sql(fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', '{}', NULL, {}, 1, '{}')", id.to_string(), status,
                        created_at, tenant));
    };
    auto status = [this](const Uuid& id, JobStatus s) {
        ASSERT_TRUE(queue->update_job_status(id, s, std::nullopt, 2));
    };
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"jobs at the edges of hours",
         [&] {
             ASSERT_TRUE(queue->insert_job(edge, "d", "{}", 3600, "A"));
             for (const char* t : {"-3601", "-3600", "-3599", "-1", "0", "3599", "7199", "7200", "4102444800"}) {
                 insert(Uuid::new_v4(), t, "received", "A");
             }
         }},
        {"jobs at the ends of the range",
         [&] {
             insert(Uuid::new_v4(), "-9223372036854775808", "received", "B");
             insert(Uuid::new_v4(), "9223372036854775807", "failed", "B");
         }},
        {"a status to failed, to timeout and back",
         [&] {
             status(edge, JobStatus::Failed);
             status(edge, JobStatus::Timeout);
         }},
        {"...and back", [&] { status(edge, JobStatus::Received); }},
        {"the only job of an hour moved into the next, and a time moved over an edge",
         [&] {
             sql(fmt::format("UPDATE jobs SET created_at = 7200, status = 'failed' WHERE uuid = '{}'",
                             edge.to_string()));
             sql("UPDATE jobs SET created_at = created_at + 1 WHERE created_at = -1");
         }},
        {"the jobs of an hour deleted", [&] { sql("DELETE FROM jobs WHERE created_at BETWEEN 0 AND 3599"); }},
        {"a real that is a whole number is stored as an integer",
         [&] {
             insert(Uuid::new_v4(), "3600.0", "timeout", "A");
             insert(Uuid::new_v4(), "'7200'", "received", "A");
         }},
        {"times that are no integers",
         [&] {
             insert(odd, "12.5", "failed", "A");
             insert(Uuid::new_v4(), "'gestern'", "timeout", "C");
             insert(Uuid::new_v4(), "X'00'", "received", "C");
             insert(Uuid::new_v4(), "-1e300", "received", "C");
         }},
        {"one of them made an integer",
         [&] { sql(fmt::format("UPDATE jobs SET created_at = 12 WHERE uuid = '{}'", odd.to_string())); }},
        {"an account purged", [&] { ASSERT_TRUE(queue->purge_tenant("C")); }},
        {"the last one made an integer", [&] { sql("UPDATE jobs SET created_at = -7200 WHERE created_at = -1e300"); }},
        {"finished jobs cleared",
         [&] {
             auto keep_nothing = [](std::string_view, const fs::path&, std::int64_t) { return ArchiveOutcome(false); };
             ASSERT_TRUE(queue->clear_finished_jobs(std::nullopt, dir / "archiv", keep_nothing));
         }},
        {"everything deleted at once", [&] { sql("DELETE FROM jobs"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        expect_kept_hours_agree_with_rows(path);
        auto reader = QueueReader::open(path);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(reader->keeps_hours());
        expect_jobs_since_agrees_with_rows(*reader, path);
    }
}

// A file without the kept hours (the previous build), or with them changed, is counted from its rows
// and gains them, filled from an exact count, at the next read-write open; its other counts stay.
TEST_F(QueueCountersTest, AFileWithoutTheHoursIsCountedFromItsRowsAndGainsThemAtOpen) {
    const char* damages[] = {
        kWithoutHours,
        "DROP TRIGGER queue_hours_job_update; CREATE TRIGGER queue_hours_job_update AFTER UPDATE OF status ON jobs "
        "BEGIN SELECT 1; END;",
        "CREATE TRIGGER queue_hours_extra AFTER DELETE ON jobs BEGIN SELECT 1; END;",
    };
    for (const char* damage : damages) {
        SCOPED_TRACE(damage);
        raw_exec(path, "DELETE FROM jobs;");
        raw_exec(path, damage);
        job("A", JobStatus::Failed, 3599);
        job("A", JobStatus::Received, 3600);
        job("B", JobStatus::Timeout, 7300);
        {
            auto reader = QueueReader::open(path);
            ASSERT_TRUE(reader);
            EXPECT_TRUE(reader->keeps_counts());
            EXPECT_FALSE(reader->keeps_hours());
            EXPECT_EQ(reader->jobs_since(0).value(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
            EXPECT_EQ(reader->jobs_since(3600).value(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
        }
        ASSERT_TRUE(Queue::open(path));
        expect_kept_hours_agree_with_rows(path);
        expect_kept_counts_agree_with_rows(path);
    }
}

// A file without the counts, or with a part of them missing or changed (a previous build, a damaged
// schema), is counted from its rows until a read-write open makes them anew from an exact count.
TEST_F(QueueCountersTest, AFileWithoutTheCountsIsCountedFromItsRowsAndGainsThemAtOpen) {
    const char* damages[] = {
        kWithoutCounts.c_str(),
        "DROP TRIGGER queue_counts_result_update;",
        "DROP TRIGGER queue_counts_job_insert; CREATE TRIGGER queue_counts_job_insert AFTER INSERT ON jobs BEGIN "
        "SELECT 1; END;",
    };
    for (const char* damage : damages) {
        SCOPED_TRACE(damage);
        raw_exec(path, "DELETE FROM results; DELETE FROM jobs;");
        raw_exec(path, damage);
        // Rows the damaged schema counts wrongly or not at all.
        Uuid done = job("A", JobStatus::Uploaded, 1);
        result("A", done, std::nullopt);
        job("B", JobStatus::Received, 1);
        job(std::nullopt, JobStatus::Received, 1);
        result(std::nullopt, std::nullopt, std::nullopt);
        {
            auto reader = QueueReader::open(path);
            ASSERT_TRUE(reader);
            EXPECT_FALSE(reader->keeps_counts());
            auto open = reader->open_jobs();
            ASSERT_TRUE(open);
            EXPECT_EQ(open->total, 3u);
            EXPECT_EQ(open->by_tenant, (std::map<std::string, std::int64_t>{{"A", 1}, {"B", 1}}));
            EXPECT_EQ(reader->pending_results().value().total, 2u);
        }
        ASSERT_TRUE(Queue::open(path));
        expect_kept_counts_agree_with_rows(path);
        EXPECT_EQ(Queue::open_job_count(path).value(), 3u);
        EXPECT_EQ(QueueReader::open(path).value().schema_version().value(), kCurrentSchemaVersion);
    }
}

// Whether a full checkpoint found a reader in its way (1) or emptied the write-ahead log (0).
int checkpoint_blocked(const fs::path& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(test_support::utf8(path).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int busy = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return busy;
}

// The reader the polled pages keep decides on the file under the name at every lease.
TEST_F(QueueCountersTest, AKeptReaderFollowsTheFileUnderItsName) {
    job("A", JobStatus::Received, 1);
    ReaderCache cache(path);
    auto open_total = [&cache]() -> std::expected<std::uint64_t, QueueError> {
        auto lease = cache.lease();
        if (!lease) return std::unexpected(lease.error());
        auto open = (*lease)->open_jobs();
        if (!open) return std::unexpected(open.error());
        return open->total;
    };
    EXPECT_EQ(open_total().value(), 1u);
    job("A", JobStatus::Received, 1);
    EXPECT_EQ(open_total().value(), 2u);  // a write of another connection is seen by the kept one
    // Between polls the kept connection holds no read transaction that would keep a checkpoint from
    // emptying the log.
    EXPECT_EQ(checkpoint_blocked(path), 0);

    // Another queue renamed over the name is read anew.
    const fs::path other = dir / "other.sqlite";
    {
        auto q = Queue::open(other);
        ASSERT_TRUE(q);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->insert_job(Uuid::new_v4(), "d", "{}", 1, "B"));
    }
    queue.close();
#ifdef _WIN32
    // Windows renames over and removes no file that SQLite holds open: there a caller lets the kept
    // reader go first.
    cache.release();
#endif
    fs::rename(other, path);
    fs::remove(dir / "queue.sqlite-wal");
    fs::remove(dir / "queue.sqlite-shm");
    EXPECT_EQ(open_total().value(), 3u);

    // A removed file is no file: nothing stored.
#ifdef _WIN32
    cache.release();
#endif
    fs::remove(path);
    {
        auto lease = cache.lease();
        ASSERT_TRUE(lease);
        EXPECT_FALSE((*lease)->has_file());
        EXPECT_EQ((*lease)->pending_results().value().total, 0u);
    }
    EXPECT_FALSE(fs::exists(path));

    // A file that is not a database in its place is an error, not zeros.
    test_support::write_file(path, std::string(4096, 'z'));
    auto junk = open_total();
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), QueueError::Kind::Sqlite);
    fs::remove(path);

    // A file of the previous build, without the counts, is brought up by the lease.
    {
        auto q = Queue::open(path);
        ASSERT_TRUE(q);
        ASSERT_TRUE(q->insert_job(Uuid::new_v4(), "d", "{}", 1, "C"));
    }
    EXPECT_EQ(open_total().value(), 1u);
    raw_exec(path, kWithoutCounts);  // under the kept connection
    raw_exec(path, fmt::format("INSERT INTO jobs VALUES ('{}', 'd', '{{}}', 'received', NULL, 1, 1, 'C')",
                               Uuid::new_v4().to_string()));
    EXPECT_EQ(open_total().value(), 2u);
    auto reader = QueueReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->keeps_counts());
    EXPECT_TRUE(reader->keeps_hours());
}

}  // namespace
