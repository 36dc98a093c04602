// Opening the queue database: the schema of a new file, the migrations of old files, newer files.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_support/platform.hpp"
#include "proxy_core/queue/migration_step.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using proxy_core::records::JobStatus;
using test_support::TempDir;

// A plain connection for building fixtures and looking at the file behind the queue's back.
class RawDb {
public:
    // sqlite3_open creates a missing file, which the migration tests rely on to build an old
    // database before any queue has touched the path.
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(test_support::utf8(path).c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        // Waits up to five seconds for a lock held by a queue that is still open on the same file,
        // instead of failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    // Lends the connection to code that takes a raw handle, such as
    // mark_skipped_files_not_retryable. RawDb keeps ownership, so the borrower must not close it.
    sqlite3* handle() const { return db_; }
    // Runs a whole script, since sqlite3_exec accepts several statements separated by semicolons.
    // A failure throws with the SQL in the message, so a broken fixture stops the test there
    // rather than showing up later as a wrong result.
    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            // Copied before sqlite3_free, because the message is memory that SQLite allocated and
            // the exception has to outlive it.
            std::string text = msg ? msg : "?";
            sqlite3_free(msg);
            throw std::runtime_error(text + " in: " + sql);
        }
    }
    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // SQLite converts numbers to text here, which is why the tests compare with "5" or
                // "1700000000". The pointer is valid only until the next step, so the text is
                // copied into the row at once. A stored text "NULL" would look the same as a real
                // NULL.
                auto* t = sqlite3_column_text(st, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        for (auto& r : rows(sql)) out.push_back(r.at(0));
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Listed in the order of the table's definition. A new file is compared with it position by
// position; a file migrated from version 0 gets its results columns compared as a set.
const std::vector<std::string> kJobsColumns = {"uuid",  "device_id",  "payload_json", "status",
                                               "error", "created_at", "updated_at",   "tenant_id"};
const std::vector<std::string> kResultsColumns = {
    "uuid",         "job_uuid",           "device_id",          "values_json",  "attachments_json",
    "uploaded_at",  "patient_match_json", "notes_json",         "tenant_id",    "match_state",
    "customer_ref", "customer_label",     "customer_url",       "patient_ref",  "patient_svnr",
    "created_at",   "upload_error",       "skipped_files_json", "source_digest"};
const std::vector<std::string> kStatusQueueColumns = {"id", "job_id", "status", "created_at", "tenant_id"};

std::vector<std::string> columns_of(RawDb& db, const std::string& table) {
    return db.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The indexes every open creates: results' three and those that serve the pages' polls and the
// deletions.
const std::set<std::string> kIndexes = {
    "idx_results_pending_upload", "idx_results_created_at",         "idx_results_uploaded_at",
    "idx_jobs_status_tenant",     "idx_jobs_tenant_created_at",     "idx_jobs_created_at_status",
    "idx_jobs_status_updated_at", "idx_jobs_payload_to_scrub",      "idx_job_status_queue_job_id",
    "idx_results_source",         "idx_results_tenant_uploaded_at", "idx_results_pending_job"};

// The name pattern leaves out the sqlite_autoindex entries that SQLite makes for primary keys. As
// whole sets are compared, an index too many fails just like a missing one.
std::set<std::string> indexes_of(RawDb& db) {
    auto v = db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    return {v.begin(), v.end()};
}

// Fixes the time a migration writes into rows that had none. With fixed_clock(4242), a migrated
// result must read back with created_at 4242, whatever the real time is.
proxy_core::util::ManualClock fixed_clock(std::int64_t t) {
    return proxy_core::util::ManualClock(proxy_core::util::Clock::WallTime(std::chrono::seconds(t)));
}

// The layout the first released version wrote: no account columns, none of the later result columns.
void make_version_0(RawDb& db) {
    // Leaves user_version untouched, and a new SQLite file starts with 0, so the next open takes
    // this for the oldest layout. The fixtures insert by position, seven values for jobs and eight
    // for results, so a column added here would break them.
    db.exec(R"sql(
        CREATE TABLE jobs (uuid TEXT PRIMARY KEY NOT NULL, device_id TEXT NOT NULL, payload_json TEXT NOT NULL,
                           status TEXT NOT NULL, error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
        CREATE TABLE results (uuid TEXT PRIMARY KEY NOT NULL, job_uuid TEXT, device_id TEXT NOT NULL,
                              values_json TEXT NOT NULL, attachments_json TEXT NOT NULL, uploaded_at INTEGER,
                              patient_match_json TEXT, notes_json TEXT);
        CREATE TABLE job_status_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL,
                                       status TEXT NOT NULL, created_at INTEGER NOT NULL);
    )sql");
}

// The ids of each kind rise in text order, so ORDER BY uuid returns the rows in the order of these
// constants, which the expected lists depend on.
const char* kJob1 = "11111111-1111-4111-8111-111111111111";
const char* kJob2 = "22222222-2222-4222-8222-222222222222";
const char* kJob3 = "33333333-3333-4333-8333-333333333333";
const char* kRes1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const char* kRes2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

TEST(QueueSchema, NewFileHasEveryTableColumnIndexAndVersion5) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    auto q = Queue::open(path);
    ASSERT_TRUE(q) << q.error().display();
    RawDb db(path);
    // Compared as lists, so the order of the columns is part of the check. Code that inserts by
    // position, like the statements in the row tests, depends on it.
    EXPECT_EQ(columns_of(db, "jobs"), kJobsColumns);
    EXPECT_EQ(columns_of(db, "results"), kResultsColumns);
    EXPECT_EQ(columns_of(db, "job_status_queue"), kStatusQueueColumns);
    EXPECT_EQ(indexes_of(db), kIndexes);
    // results carries its three indexes, the one by source file, the one by account and upload time
    // and the one of pending results by job (beside the one SQLite keeps for the primary key).
    EXPECT_EQ(
        db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'results' AND sql IS "
                  "NOT NULL ORDER BY name"),
        (std::vector<std::string>{"idx_results_created_at", "idx_results_pending_job", "idx_results_pending_upload",
                                  "idx_results_source", "idx_results_tenant_uploaded_at", "idx_results_uploaded_at"}));
    // sqlite_master keeps the text of the statement that made the index, so the spacing and the
    // WHERE part have to match to the letter. The condition keeps results without a digest out of
    // the index.
    EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'idx_results_source'"),
              "CREATE INDEX idx_results_source ON results(device_id, source_digest) WHERE source_digest IS NOT NULL");
    // Holds only the results still waiting for upload, so it stays small however many uploaded
    // ones pile up. A row leaves the index as soon as uploaded_at is set.
    EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'idx_results_pending_upload'"),
              "CREATE INDEX idx_results_pending_upload ON results(tenant_id) WHERE uploaded_at IS NULL");
    EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'idx_results_created_at'"),
              "CREATE INDEX idx_results_created_at ON results(created_at ASC)");
    EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'idx_results_uploaded_at'"),
              "CREATE INDEX idx_results_uploaded_at ON results(uploaded_at) WHERE uploaded_at IS NOT NULL");
    EXPECT_EQ(db.one("PRAGMA user_version"), "5");
    // WAL mode is recorded in the file itself, so this second connection sees what the queue chose
    // without setting it.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
    // "A report of the job is queued" is searched by index, not by one scan per job.
    EXPECT_THAT(db.rows("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM jobs WHERE status NOT IN ('a') OR EXISTS "
                        "(SELECT 1 FROM job_status_queue WHERE job_status_queue.job_id = jobs.uuid)"),
                testing::Contains(testing::Contains(testing::HasSubstr("idx_job_status_queue_job_id"))));
    // The default is reported as SQL source text, so the quotes belong to the value: 'pending'
    // with them, not the bare word.
    EXPECT_EQ(db.one("SELECT dflt_value FROM pragma_table_info('results') WHERE name = 'match_state'"), "'pending'");
}

// The statements the pages poll are answered from the indexes; none of them reads every job.
TEST(QueueSchema, PolledQueriesSearchIndexesInsteadOfScanningJobs) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    // The queue returned here is a temporary that is gone at the end of the statement; what stays
    // is the file with its tables and indexes.
    ASSERT_TRUE(Queue::open(path));
    RawDb db(path);
    // The flags default to the strict rules: no scan of jobs and no separate sort. A case that
    // needs an exception has to ask for it, so a query added without flags is held to both.
    struct Case {
        const char* sql;
        const char* index;
        // A walk in index order that stops at its LIMIT is no scan of every job.
        bool bounded_walk = false;
        // The few rows found are sorted afterwards.
        bool sorted = false;
    };
    // The planner's choice depends on the wording of a query. The unary plus in "+status" and
    // "+created_at" keeps that term from being matched to an index: in the first query the uuid
    // list then drives the lookup, in the last one the status index is used and the sort comes
    // afterwards. Dropping a plus can change the plan.
    const Case cases[] = {
        {"SELECT tenant_id, COUNT(*) FROM (SELECT tenant_id FROM jobs WHERE status < 'cancelled' UNION ALL SELECT "
         "tenant_id FROM jobs WHERE status > 'cancelled' AND status < 'failed' UNION ALL SELECT tenant_id FROM jobs "
         "WHERE status > 'uploaded' UNION ALL SELECT tenant_id FROM jobs WHERE +status IN ('cancelled', 'failed', "
         "'result_processed', 'timeout', 'uploaded') AND uuid IN (SELECT job_uuid FROM results WHERE uploaded_at IS "
         "NULL AND job_uuid IS NOT NULL)) GROUP BY tenant_id",
         "COVERING INDEX idx_jobs_status_tenant"},
        {"SELECT COUNT(*), COALESCE(SUM(status IN ('failed', 'timeout')), 0) FROM jobs WHERE created_at >= 5",
         "COVERING INDEX idx_jobs_created_at_status"},
        // The day's jobs from the kept hours: the first, partial hour from the index, the later hours
        // from their table, and what the hour triggers ask at each change.
        {"SELECT COUNT(*), COALESCE(SUM(status IN ('failed', 'timeout')), 0) FROM jobs WHERE created_at >= 5 AND "
         "created_at < 3600",
         "COVERING INDEX idx_jobs_created_at_status (created_at>? AND created_at<?)"},
        {"SELECT COALESCE(SUM(jobs), 0), COALESCE(SUM(failed), 0) FROM queue_hours WHERE hour >= 1 AND hour <= 9",
         "SEARCH queue_hours USING PRIMARY KEY (hour>? AND hour<?)"},
        {"SELECT 1 FROM queue_hours WHERE hour = 'other'", "SEARCH queue_hours USING PRIMARY KEY (hour=?)"},
        {"SELECT e.n + k.n, e.f + k.f, k.other FROM (SELECT COUNT(*) AS n, COALESCE(SUM(status IN ('failed', "
         "'timeout')), 0) AS f FROM jobs WHERE created_at >= 5 AND created_at < 3600) AS e, (SELECT "
         "COALESCE(SUM(jobs), 0) AS n, COALESCE(SUM(failed), 0) AS f, EXISTS (SELECT 1 FROM queue_hours WHERE hour = "
         "'other') AS other FROM queue_hours WHERE hour >= 1 AND hour <= 9) AS k",
         "SEARCH queue_hours USING PRIMARY KEY (hour>? AND hour<?)"},
        {"DELETE FROM queue_hours WHERE hour = 5 AND jobs = 0", "SEARCH queue_hours USING PRIMARY KEY (hour=?)"},
        {"SELECT uuid FROM jobs ORDER BY created_at DESC, rowid DESC LIMIT 200", "idx_jobs_created_at_status", true},
        {"SELECT MAX(created_at) FROM jobs WHERE tenant_id = 'A'", "idx_jobs_tenant_created_at"},
        {"SELECT uploaded_at FROM results WHERE uploaded_at IS NOT NULL AND uploaded_at > 5 AND tenant_id = 'A' "
         "ORDER BY uploaded_at DESC LIMIT 1",
         "COVERING INDEX idx_results_tenant_uploaded_at (tenant_id=? AND uploaded_at>?)"},
        {"SELECT tenant_id, COUNT(*) FROM results WHERE uploaded_at IS NULL GROUP BY tenant_id",
         "idx_results_pending_upload"},
        {"SELECT uuid FROM results ORDER BY created_at DESC, rowid DESC LIMIT 200", "idx_results_created_at"},
        // What the count triggers ask at each change: a pending result that refers to a job, and
        // the finished job a result refers to.
        {"SELECT 1 FROM results WHERE job_uuid = 'j' AND uploaded_at IS NULL AND rowid <> 5",
         "idx_results_pending_job (job_uuid=?)"},
        {"SELECT tenant_id FROM jobs WHERE uuid = 'j' AND status IN ('cancelled', 'failed', 'result_processed', "
         "'timeout', 'uploaded')",
         "sqlite_autoindex_jobs_1 (uuid=?)"},
        // The retention's walk over finished jobs, one status at a time: its start, the rest of the
        // cursor's time, the later times; then each job read again by its rowid with its conditions.
        {"SELECT updated_at, rowid FROM jobs WHERE status = 'uploaded' AND updated_at <= 5 ORDER BY updated_at, "
         "rowid LIMIT 500",
         "COVERING INDEX idx_jobs_status_updated_at (status=? AND updated_at<?)"},
        {"SELECT updated_at, rowid FROM jobs WHERE status = 'uploaded' AND updated_at = 5 AND rowid > 7 ORDER BY "
         "rowid LIMIT 500",
         "COVERING INDEX idx_jobs_status_updated_at (status=? AND updated_at=? AND rowid>?)"},
        {"SELECT updated_at, rowid FROM jobs WHERE status = 'uploaded' AND updated_at > 5 AND updated_at <= 9 "
         "ORDER BY updated_at, rowid LIMIT 500",
         "COVERING INDEX idx_jobs_status_updated_at (status=? AND updated_at>? AND updated_at<?)"},
        {"SELECT uuid, payload_json, created_at FROM jobs WHERE rowid = 5 AND status = 'uploaded' AND updated_at <= 9 "
         "AND (NULL IS NULL OR tenant_id = NULL) AND NOT EXISTS (SELECT 1 FROM results WHERE results.job_uuid = "
         "jobs.uuid AND results.uploaded_at IS NULL) AND NOT EXISTS (SELECT 1 FROM job_status_queue WHERE "
         "job_status_queue.job_id = jobs.uuid)",
         "SEARCH results USING INDEX idx_results_pending_job (job_uuid=?)"},
        // The payloads still to blank, from the partial index that holds only those.
        {"UPDATE jobs SET payload_json = '{}' WHERE rowid IN (SELECT rowid FROM jobs INDEXED BY idx_jobs_payload_to_scrub "
         "WHERE status IN ('failed', "
         "'timeout', 'cancelled') AND payload_json <> '{}' AND updated_at < 5 ORDER BY updated_at LIMIT 500)",
         "SEARCH jobs USING INDEX idx_jobs_payload_to_scrub (updated_at<?)"},
        // The uploaded results by upload time.
        {"SELECT uploaded_at, rowid FROM results WHERE uploaded_at IS NOT NULL AND uploaded_at > 5 AND uploaded_at "
         "<= 9 ORDER BY uploaded_at, rowid LIMIT 500",
         "COVERING INDEX idx_results_uploaded_at (uploaded_at>? AND uploaded_at<?)"},
        // An account's open jobs, oldest first (each link cycle).
        {"SELECT uuid FROM jobs WHERE tenant_id IN ('A') AND status IN ('received', 'awaiting_result') "
         "ORDER BY +created_at ASC, rowid ASC",
         "idx_jobs_status_tenant (status=? AND tenant_id=?)", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string plan;
        // EXPLAIN QUERY PLAN only describes the query and doesn't run it, so even the UPDATE and
        // DELETE cases change nothing. The last column of each row is the readable step; joined
        // together, the steps let the expected text match wherever it occurs.
        for (const auto& row : db.rows(std::string("EXPLAIN QUERY PLAN ") + c.sql)) plan += row.back() + "\n";
        EXPECT_THAT(plan, testing::HasSubstr(c.index)) << plan;
        // A walk along an index is also reported as a SCAN, so the query for the newest 200 jobs
        // needs its exception. Only scans of jobs are refused, which is why the matching query on
        // results passes without a flag.
        if (!c.bounded_walk) {
            EXPECT_THAT(plan, testing::Not(testing::HasSubstr("SCAN jobs"))) << plan;
        }
        // No temporary B-tree means the rows already leave the index in the wanted order. Without
        // that, a LIMIT would not help, because every matching row has to be read before the first
        // one is known.
        if (!c.sorted) {
            EXPECT_THAT(plan, testing::Not(testing::HasSubstr("TEMP B-TREE FOR ORDER BY"))) << plan;
        }
    }
}

TEST(QueueSchema, OpeningTwiceChangesNothing) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    {
        auto q = Queue::open(path);
        ASSERT_TRUE(q);
        // A row is stored so that a second open which recreated the tables would be noticed by its
        // loss, not only by a changed schema.
        ASSERT_TRUE(q->insert_job(*proxy_core::util::Uuid::parse(kJob1), "dev", "{}", 10, "t1"));
    }
    std::string schema_before;
    {
        RawDb db(path);
        // Joins the definitions of all tables, indexes and triggers into one text, so a change in
        // any of them shows. The automatic indexes have no SQL text, and group_concat skips NULL.
        schema_before = db.one("SELECT group_concat(sql, ';') FROM sqlite_master");
    }
    auto again = Queue::open(path);
    ASSERT_TRUE(again) << again.error().display();
    RawDb db(path);
    EXPECT_EQ(db.one("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM jobs"), "1");
    EXPECT_EQ(db.one("PRAGMA user_version"), "5");
}

// A file from the build whose job index held the creation time alone gets the one with the status,
// and the narrower one goes, so that every job written keeps one entry per index.
TEST(QueueSchema, TheJobIndexesByOneTimeAloneAreReplaced) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    ASSERT_TRUE(Queue::open(path));
    {
        // The file as a build before them left it; its schema version is the same.
        RawDb db(path);
        // The version stays at 5, so the next open can't learn from the number that the indexes
        // are outdated. It has to compare or replace them even on a file that counts as current.
        db.exec("DROP INDEX idx_jobs_created_at_status; CREATE INDEX idx_jobs_created_at ON jobs(created_at);");
        db.exec(
            "DROP INDEX idx_jobs_status_updated_at; DROP INDEX idx_jobs_payload_to_scrub; "
            "CREATE INDEX idx_jobs_updated_at ON jobs(updated_at);");
    }
    ASSERT_TRUE(Queue::open(path));
    RawDb db(path);
    // Equality of the sets proves both halves: the new indexes are there, and the two old ones are
    // gone, since either would be an extra member.
    EXPECT_EQ(indexes_of(db), kIndexes);
}

TEST(QueueSchema, MissingDirectoryFailsAndCreatesNothing) {
    TempDir dir;
    // SQLite creates a missing file but no missing directory. The open has to pass that failure on
    // rather than create the directory, or a mistyped path would start an empty queue somewhere
    // else.
    auto q = Queue::open(dir / "no-such-dir" / "queue.sqlite");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), QueueError::Kind::Sqlite);
    EXPECT_THAT(q.error().display(), testing::StartsWith("SQLite-Fehler: "));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

TEST(QueueSchema, Version0FileIsMigratedWithItsRows) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    {
        RawDb db(path);
        make_version_0(db);
        // The three jobs cover the three kinds of status text: an old one to rename, one that is
        // the same in both vocabularies, and one nobody knows. The doubled braces are fmt's
        // escape, so '{}' is what gets stored.
        db.exec(fmt::format("INSERT INTO jobs VALUES ('{}', 'dev', '{{}}', 'hochgeladen', NULL, 5, 6)", kJob1));
        db.exec(fmt::format("INSERT INTO jobs VALUES ('{}', 'dev', '{{}}', 'timeout', NULL, 5, 6)", kJob2));
        db.exec(fmt::format("INSERT INTO jobs VALUES ('{}', 'dev', '{{}}', 'verschollen', NULL, 5, 6)", kJob3));
        db.exec(fmt::format("INSERT INTO results VALUES ('{}', NULL, 'dev', '[]', '[]', NULL, NULL, NULL)", kRes1));
        db.exec(
            fmt::format("INSERT INTO results VALUES ('{}', '{}', 'dev', '[]', '[]', 99, NULL, NULL)", kRes2, kJob1));
        db.exec(fmt::format("INSERT INTO job_status_queue (job_id, status, created_at) VALUES ('{}', 'abgebrochen', 7)",
                            kJob1));
        db.exec(fmt::format("INSERT INTO job_status_queue (job_id, status, created_at) VALUES ('{}', 'empfangen', 8)",
                            kJob2));
    }
    auto q = Queue::open(path, fixed_clock(1'700'000'000));
    ASSERT_TRUE(q) << q.error().display();

    RawDb db(path);
    EXPECT_EQ(db.one("PRAGMA user_version"), "5");
    // Compared as a set because ALTER TABLE adds columns at the end, so a migrated table may have
    // them in another order than a new one.
    auto cols = columns_of(db, "results");
    EXPECT_EQ(std::set<std::string>(cols.begin(), cols.end()),
              std::set<std::string>(kResultsColumns.begin(), kResultsColumns.end()));
    // Both results get the clock's time as created_at, also the one uploaded at 99, because the
    // old layout recorded no creation time to take over. The account stays NULL for the same
    // reason.
    EXPECT_EQ(db.rows("SELECT match_state, customer_ref, customer_label, customer_url, patient_ref, patient_svnr, "
                      "upload_error, skipped_files_json, created_at, tenant_id FROM results ORDER BY uuid"),
              (std::vector<std::vector<std::string>>{
                  {"pending", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "1700000000", "NULL"},
                  {"pending", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "1700000000", "NULL"}}));
    // The unknown text passes through the migration unchanged. Guessing a status would lose
    // information, and refusing to open would block the two good jobs along with the bad one.
    EXPECT_EQ(db.column("SELECT status FROM jobs ORDER BY uuid"),
              (std::vector<std::string>{"uploaded", "timeout", "verschollen"}));
    EXPECT_EQ(db.column("SELECT status FROM job_status_queue ORDER BY id"),
              (std::vector<std::string>{"cancelled", "received"}));
    EXPECT_EQ(indexes_of(db), kIndexes);

    // The rows read back through the queue, the unknown status only as a corrupt value.
    auto r1 = q->get_result(*proxy_core::util::Uuid::parse(kRes1));
    ASSERT_TRUE(r1 && *r1);
    EXPECT_EQ((*r1)->created_at, 1'700'000'000);
    EXPECT_EQ((*r1)->match_state, MatchState::Pending);
    EXPECT_FALSE((*r1)->job_uuid);
    auto j1 = q->job_by_uuid(*proxy_core::util::Uuid::parse(kJob1));
    ASSERT_TRUE(j1 && *j1);
    EXPECT_EQ((*j1)->status, JobStatus::Uploaded);
    auto j3 = q->job_by_uuid(*proxy_core::util::Uuid::parse(kJob3));
    // The bad row fails only when it is read itself; kJob1 from the same table was read without
    // trouble just before.
    ASSERT_FALSE(j3);
    EXPECT_EQ(j3.error().display(), "Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in jobs: verschollen");
}

TEST(QueueSchema, EveryOldStatusTextIsRenamedInBothTables) {
    // The whole vocabulary, old text to new. "timeout" is the same on both sides and is listed so
    // that a rename that damages it would be noticed.
    const std::vector<std::pair<std::string, std::string>> renames = {{"empfangen", "received"},
                                                                      {"an_geraet_uebergeben", "sent_to_device"},
                                                                      {"wartet_auf_ergebnis", "awaiting_result"},
                                                                      {"ergebnis_verarbeitet", "result_processed"},
                                                                      {"hochgeladen", "uploaded"},
                                                                      {"fehlgeschlagen", "failed"},
                                                                      {"abgebrochen", "cancelled"},
                                                                      {"timeout", "timeout"}};
    TempDir dir;
    auto path = dir / "queue.sqlite";
    {
        RawDb db(path);
        make_version_0(db);
        int n = 0;
        for (const auto& [old_text, _] : renames) {
            // Padded to eight digits so that the counter forms a valid first group: 1 gives
            // 00000001-0000-4000-8000-000000000000.
            auto id = fmt::format("{:08d}-0000-4000-8000-000000000000", ++n);
            // The counter also serves as the creation time, so ordering by created_at returns the
            // jobs in the order of the list. The queue table gets the same order from its rising
            // id.
            db.exec(
                fmt::format("INSERT INTO jobs VALUES ('{}', 'dev', '{{}}', '{}', NULL, {}, {})", id, old_text, n, n));
            db.exec(fmt::format("INSERT INTO job_status_queue (job_id, status, created_at) VALUES ('{}', '{}', {})", id,
                                old_text, n));
        }
    }
    ASSERT_TRUE(Queue::open(path));
    RawDb db(path);
    std::vector<std::string> expected;
    for (const auto& [_, new_text] : renames) expected.push_back(new_text);
    EXPECT_EQ(db.column("SELECT status FROM jobs ORDER BY created_at"), expected);
    EXPECT_EQ(db.column("SELECT status FROM job_status_queue ORDER BY id"), expected);
}

TEST(QueueSchema, Version4FileOnlyGetsTheRetryableRewrite) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    // stored is the list before the open, after the text expected from it. With nullptr the text
    // has to stay the same byte for byte, which also catches a rewrite that only changes spacing
    // or key order.
    struct Case {
        const char* stored;
        const char* after;  // nullptr: unchanged
    };
    const std::vector<Case> cases = {
        // One entry without the key gets it, keys then in byte order.
        {R"([{"file":"a.pdf","reason":"zu groß"}])", R"([{"file":"a.pdf","reason":"zu groß","retryable":false}])"},
        // Every entry carries the key (whatever its value): not written back, spacing kept.
        {R"([ {"file":"a","reason":"r","retryable":true}, {"reason":"r","file":"b","retryable":null} ])", nullptr},
        // Not JSON, or JSON that is no array: unchanged.
        {R"(kein json)", nullptr},
        {R"({"file":"a","reason":"r"})", nullptr},
        // Members written back in byte order; elements that are not objects stay.
        {R"([{"reason":"r","file":"b"},5])", R"([{"file":"b","reason":"r","retryable":false},5])"},
    };
    {
        // Opening first and lowering the version afterwards gives a file with all current columns
        // that still claims to be version 4. So only the last step has work to do, and anything an
        // earlier step did again would show.
        auto q = Queue::open(path);  // a current file, then turned back into version 4
        ASSERT_TRUE(q);
        RawDb db(path);
        int n = 0;
        for (const auto& c : cases) {
            auto id = fmt::format("{:08d}-0000-4000-8000-000000000000", ++n);
            // The JSON is passed as an argument, not as part of the format string, so its braces
            // are stored as they are. created_at is the case number from 1 on, which later lines
            // the rows up with the cases.
            db.exec(
                fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, uploaded_at, "
                            "created_at, skipped_files_json) VALUES ('{}', 'dev', '[]', '[]', 1, {}, '{}')",
                            id, n, c.stored));
        }
        // A result with creation time 0 and no skipped list. It is the probe for a step that runs
        // again, and the NULL keeps it out of the list of rewritten texts below.
        db.exec(
            fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at) "
                        "VALUES ('{}', 'dev', '[]', '[]', 0)",
                        kRes1));
        db.exec("DROP INDEX idx_results_created_at");
        db.exec("PRAGMA user_version = 4");
    }
    // 1234 would turn up in the row with creation time 0 if the step that fills in creation times
    // ran once more.
    ASSERT_TRUE(Queue::open(path, fixed_clock(1234)));
    RawDb db(path);
    EXPECT_EQ(db.one("PRAGMA user_version"), "5");
    auto stored =
        db.column("SELECT skipped_files_json FROM results WHERE skipped_files_json IS NOT NULL ORDER BY created_at");
    // Checked before the loop, which indexes stored by case number and would otherwise read past
    // its end if a row were missing.
    ASSERT_EQ(stored.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(stored[i], cases[i].after ? cases[i].after : cases[i].stored) << "case " << i;
    }
    // Step 2 did not run again: a creation time of 0 stays.
    EXPECT_EQ(db.one(fmt::format("SELECT created_at FROM results WHERE uuid = '{}'", kRes1)), "0");
    // The index dropped above is back, so creating indexes doesn't depend on which migration steps
    // were due.
    EXPECT_EQ(indexes_of(db), kIndexes);
}

// A version 5 file gains the digest of a result's source file and keeps its version; results stored
// before have none, so they are never taken for the result of a file that arrives later.
TEST(QueueSchema, Version5FileGetsTheSourceDigestAndKeepsItsResults) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    {
        RawDb db(path);
        // Only results exists, and the version already says 5, so no numbered step is left to add
        // the missing column. The open has to look at the table itself and also create the two
        // tables that are absent.
        db.exec(R"sql(
            CREATE TABLE results (uuid TEXT PRIMARY KEY NOT NULL, job_uuid TEXT, device_id TEXT NOT NULL,
                values_json TEXT NOT NULL, attachments_json TEXT NOT NULL, uploaded_at INTEGER,
                patient_match_json TEXT, notes_json TEXT, tenant_id TEXT, match_state TEXT NOT NULL DEFAULT 'pending',
                customer_ref TEXT, customer_label TEXT, customer_url TEXT, patient_ref TEXT, patient_svnr TEXT,
                created_at INTEGER NOT NULL DEFAULT 0, upload_error TEXT, skipped_files_json TEXT);
            PRAGMA user_version = 5;
        )sql");
        db.exec(
            fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at) "
                        "VALUES ('{}', 'dev', '[]', '[]', 3)",
                        kRes1));
    }
    auto q = Queue::open(path, fixed_clock(1234));
    ASSERT_TRUE(q) << q.error().display();
    {
        RawDb db(path);
        EXPECT_EQ(db.one("PRAGMA user_version"), "5");
        EXPECT_EQ(columns_of(db, "results"), kResultsColumns);
        // IFNULL is needed because joining with NULL would make the whole text NULL. "3/NULL"
        // shows both facts at once: the old creation time wasn't replaced by the clock's 1234, and
        // the old row got no digest.
        EXPECT_EQ(db.one(fmt::format("SELECT created_at || '/' || IFNULL(source_digest, 'NULL') FROM results WHERE "
                                     "uuid = '{}'",
                                     kRes1)),
                  "3/NULL");
    }
    const auto res2 = *proxy_core::util::Uuid::parse(kRes2);
    ASSERT_TRUE(q->insert_result(NewResult{.uuid = res2,
                                           .tenant_id = "t",
                                           .device_id = "dev",
                                           .values_json = "[]",
                                           .attachments_json = "[]",
                                           .created_at = 4,
                                           .source_digest = "ab12"}));
    // found is the result the lookup should give, empty for none. Device and digest have to match
    // together; either one alone isn't enough.
    struct Case {
        const char* device;
        const char* digest;
        std::optional<proxy_core::util::Uuid> found;
    };
    const Case cases[] = {
        {"dev", "ab12", res2},
        {"other", "ab12", std::nullopt},  // the same bytes from another device are another result
        {"dev", "ab13", std::nullopt},
        {"dev", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = q->result_for_source(c.device, c.digest);
        // A miss is a successful lookup with an empty value, so failure is ruled out first and the
        // comparison then covers hits and misses alike.
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(*found, c.found) << c.device << " " << c.digest;
    }
}

// Calls the rewrite directly on a table with just two columns. It may therefore rely on nothing in
// results beyond these, and it needs no open queue.
TEST(QueueSchema, RetryableRewriteRunsOnAnyConnection) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    RawDb db(path);
    db.exec("CREATE TABLE results (uuid TEXT PRIMARY KEY NOT NULL, skipped_files_json TEXT)");
    // One entry lacks the key and one has it. The list is written back as a whole, but the true of
    // the second entry has to survive; setting false everywhere would lose it.
    db.exec(
        R"sql(INSERT INTO results VALUES ('a', '[{"reason":"r","file":"x.pdf"},{"file":"y","reason":"s","retryable":true}]'))sql");
    // Complete already, so the odd spaces inside the brackets have to be there afterwards. They
    // are the sign that the row wasn't parsed and written again.
    db.exec(R"sql(INSERT INTO results VALUES ('b', '[ {"file":"z","reason":"t","retryable":false} ]'))sql");
    db.exec("INSERT INTO results VALUES ('c', NULL)");
    db.exec("INSERT INTO results VALUES ('d', '[[{\"file\":\"inner\"}], \"x\", null]')");
    ASSERT_TRUE(mark_skipped_files_not_retryable(db.handle()));
    EXPECT_EQ(
        db.rows("SELECT uuid, skipped_files_json FROM results ORDER BY uuid"),
        (std::vector<std::vector<std::string>>{
            {"a", R"([{"file":"x.pdf","reason":"r","retryable":false},{"file":"y","reason":"s","retryable":true}])"},
            {"b", R"([ {"file":"z","reason":"t","retryable":false} ])"},
            {"c", "NULL"},
                  // Only objects that are elements of the list itself count; nested ones stay.
            {"d", R"([[{"file":"inner"}], "x", null])"}}));

    // A table without the column is an SQLite failure, not a silent success.
    RawDb other(dir / "other.sqlite");
    other.exec("CREATE TABLE results (uuid TEXT)");
    auto r = mark_skipped_files_not_retryable(other.handle());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QueueError::Kind::Sqlite);
}

// Version 7 is above the 5 this code writes. Such a file gets missing tables and indexes, but none
// of the migration steps, because its existing rows may follow rules this version doesn't know.
TEST(QueueSchema, NewerFileIsUsedAsItIs) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    {
        RawDb db(path);
        // A future layout: an extra column and table, an old status text that this version would rename,
        // a skipped list this version would rewrite, and no indexes yet.
        db.exec(R"sql(
            CREATE TABLE jobs (uuid TEXT PRIMARY KEY NOT NULL, device_id TEXT NOT NULL, payload_json TEXT NOT NULL,
                               status TEXT NOT NULL, error TEXT, created_at INTEGER NOT NULL,
                               updated_at INTEGER NOT NULL, tenant_id TEXT, priority INTEGER NOT NULL DEFAULT 0);
            CREATE TABLE future_things (id INTEGER PRIMARY KEY, what TEXT);
            PRAGMA user_version = 7;
        )sql");
        // Nine values in the order of the columns, the last being the priority that only this
        // layout has.
        db.exec(fmt::format("INSERT INTO jobs VALUES ('{}', 'dev', '{{}}', 'hochgeladen', NULL, 1, 2, 't', 3)", kJob1));
    }
    {
        auto q = Queue::open(path);
        ASSERT_TRUE(q) << q.error().display();
        // The tables it lacked come from the creation script, so the queue works on it.
        ASSERT_TRUE(q->insert_job(*proxy_core::util::Uuid::parse(kJob2), "dev", "{}", 5, "t"));
        // The insert knew nothing of the priority column. It works because that column has a
        // default; a later layout with a NOT NULL column and no default would refuse it.
        auto job = q->job_by_uuid(*proxy_core::util::Uuid::parse(kJob2));
        ASSERT_TRUE(job && *job);
        EXPECT_EQ((*job)->created_at, 5);
        ASSERT_TRUE(q->insert_result(NewResult{.uuid = *proxy_core::util::Uuid::parse(kRes1),
                                               .tenant_id = "t",
                                               .device_id = "dev",
                                               .values_json = "[]",
                                               .attachments_json = "[]",
                                               .created_at = 1}));
    }
    RawDb db(path);
    // Writing 5 here would make the newer program run its steps again on a file that already has
    // them.
    EXPECT_EQ(db.one("PRAGMA user_version"), "7");
    // The migration of an older file would have turned this text into "uploaded"; here it stays,
    // as does the priority checked next.
    EXPECT_EQ(db.one(fmt::format("SELECT status FROM jobs WHERE uuid = '{}'", kJob1)), "hochgeladen");
    EXPECT_EQ(db.one(fmt::format("SELECT priority FROM jobs WHERE uuid = '{}'", kJob1)), "3");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'future_things'"), "1");
    EXPECT_EQ(indexes_of(db), kIndexes);
}

// Rebuilds the state a stopped migration leaves behind: columns from step 2 are there, but the
// version still names step 1. The next open starts step 2 from its beginning and has to get past
// the columns that already exist.
TEST(QueueSchema, InterruptedStepIsRepeatedOnTheNextOpen) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    {
        RawDb db(path);
        make_version_0(db);
        // Step 1 complete, step 2 stopped after three of its eight columns.
        db.exec("ALTER TABLE jobs ADD COLUMN tenant_id TEXT");
        db.exec("ALTER TABLE results ADD COLUMN tenant_id TEXT");
        db.exec("ALTER TABLE job_status_queue ADD COLUMN tenant_id TEXT");
        db.exec("ALTER TABLE results ADD COLUMN match_state TEXT NOT NULL DEFAULT 'pending'");
        db.exec("ALTER TABLE results ADD COLUMN customer_ref TEXT");
        db.exec("ALTER TABLE results ADD COLUMN customer_label TEXT");
        // The version counts finished steps only, so 1 means that step 2 has to be repeated in
        // full, however far it had come.
        db.exec("PRAGMA user_version = 1");
        db.exec(
            fmt::format("INSERT INTO results (uuid, device_id, values_json, attachments_json, customer_ref) "
                        "VALUES ('{}', 'dev', '[]', '[]', 'kunde-7')",
                        kRes1));
    }
    auto q = Queue::open(path, fixed_clock(4242));
    ASSERT_TRUE(q) << q.error().display();
    auto r = q->get_result(*proxy_core::util::Uuid::parse(kRes1));
    // error() may be asked only if the read failed, hence the condition; a row that was merely not
    // found prints an empty text.
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().display());
    // The value was written into a column of the half-finished step. Reading it back shows that
    // the repeat kept that column instead of building it anew, while created_at was still filled
    // in from the clock.
    EXPECT_EQ((*r)->customer_ref, "kunde-7");
    EXPECT_EQ((*r)->created_at, 4242);
    RawDb db(path);
    EXPECT_EQ(db.one("PRAGMA user_version"), "5");
}

TEST(QueueSchema, DuplicateColumnErrorsAreToldApart) {
    // SQLite reports this with the general code SQLITE_ERROR, the same as for a missing table in
    // the next check, so only the message tells the two apart.
    EXPECT_TRUE(is_duplicate_column_error(QueueError::sqlite(SQLITE_ERROR, "duplicate column name: tenant_id")));
    EXPECT_FALSE(is_duplicate_column_error(QueueError::sqlite(SQLITE_ERROR, "no such table: jobs")));
    // The comparison respects case: only SQLite's own lower-case wording counts. An error of
    // another kind is refused as well, even when its text mentions a duplicate column.
    EXPECT_FALSE(is_duplicate_column_error(QueueError::sqlite(SQLITE_ERROR, "Duplicate Column Name: x")));
    EXPECT_FALSE(is_duplicate_column_error(QueueError::json("duplicate column")));
}

TEST(QueueSchema, AFileThatIsNoDatabaseFailsToOpen) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    // A full 4096 bytes without the header that marks an SQLite database. An empty file wouldn't
    // do, because SQLite accepts that as a new database.
    test_support::write_file(path, std::string(4096, 'x'));
    auto q = Queue::open(path);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), QueueError::Kind::Sqlite);
    // The bytes have to be untouched afterwards: a wrong path may point at somebody's file, and
    // failing to open it mustn't destroy it.
    EXPECT_EQ(test_support::read_file(path), std::string(4096, 'x'));
}

}  // namespace
