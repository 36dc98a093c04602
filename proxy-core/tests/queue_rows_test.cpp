// Row mapping: corrupt stored values, values of the wrong kind, and the error texts.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support/platform.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/sqlite_exec.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using proxy_core::records::JobStatus;
using proxy_core::util::Uuid;
using test_support::TempDir;

using test_support::raw_exec;

// Spelled in lower case because the tests compare it with what the queue prints and stores.
// UuidsAreStoredInTheirLowerCaseForm parses the same value in upper case and expects exactly this
// spelling in the file.
const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* kJobId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Gives each test its own open queue on a file in its own directory. The path stays available
// beside the queue so that raw_exec can write rows past the queue's checks and the static readers
// can open the file themselves. Members are destroyed in reverse order, so the queue goes before
// the directory it lives in.
class QueueRows : public testing::Test {
protected:
    void SetUp() override {
        auto q = Queue::open(path);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may
        // dereference the queue without checking it first.
        ASSERT_TRUE(q) << q.error().display();
        queue.emplace(std::move(*q));
    }
    TempDir dir;
    // Initialised from dir, which therefore has to be declared above it.
    std::filesystem::path path = dir / "queue.sqlite";
    std::optional<Queue> queue;
};

TEST(QueueErrorText, EveryVariantHasItsGermanText) {
    auto id = *Uuid::parse(kId);
    EXPECT_EQ(QueueError::sqlite(SQLITE_BUSY, "database is locked").display(), "SQLite-Fehler: database is locked");
    EXPECT_EQ(QueueError::json("kaputt").display(), "JSON-Fehler: kaputt");
    EXPECT_EQ(QueueError::job_not_found(id).display(), std::string("Job nicht gefunden: ") + kId);
    EXPECT_EQ(QueueError::corrupt("Ungültige UUID in jobs: x").display(),
              "Korrupter Datenbank-Wert: Ungültige UUID in jobs: x");
    // Formatting an error through fmt has to give the same text as display(), so log lines and
    // shown messages can't drift apart.
    EXPECT_EQ(fmt::format("{}", QueueError::job_not_found(id)), std::string("Job nicht gefunden: ") + kId);
    EXPECT_EQ(QueueError::job_not_found(id).id(), id);
    EXPECT_EQ(QueueError::job_not_found(id).kind(), QueueError::JobNotFound);
    EXPECT_EQ(QueueError::corrupt("x").kind(), QueueError::Kind::Corrupt);
}

TEST(QueueMatchState, WireTextsAreExact) {
    // These texts are what the match_state column holds, so changing one makes rows already stored
    // unreadable. Each pair is checked in both directions, through the members and through the
    // free functions, which have to agree.
    const std::vector<std::pair<MatchState, std::string_view>> texts = {
        {MatchState::Pending, "pending"}, {MatchState::Assigned, "assigned"}, {MatchState::Open, "open"}};
    for (const auto& [state, text] : texts) {
        EXPECT_EQ(state.as_str(), text);
        EXPECT_EQ(as_str(state), text);
        EXPECT_EQ(MatchState::from_wire(text), state);
        EXPECT_EQ(match_state_from_wire(text), state);
    }
    EXPECT_EQ(MatchState{}, MatchState::Pending);
    EXPECT_NE(MatchState(MatchState::Open), MatchState::Assigned);
    // Near misses of the valid texts: other case, a space before or after, nothing at all, a
    // German word. Parsing neither trims nor folds case, so each has to be refused rather than
    // mapped to the nearest state.
    for (const char* bad : {"Pending", " open", "", "assigned ", "OPEN", "offen"}) {
        EXPECT_FALSE(MatchState::from_wire(bad)) << bad;
        EXPECT_FALSE(match_state_from_wire(bad)) << bad;
    }
}

// The name does more than label the case: its first word, "job ", "result " or anything else,
// selects which readers run. In sql and expected, "{id}" stands for kId and is filled in before
// use.
struct CorruptCase {
    const char* name;
    const char* sql;       // puts one bad row into the file
    const char* expected;  // the display text every read of it gives
};

// Each case puts one bad row into otherwise empty tables, reads it through the readers of that
// table and compares the error texts. A corrupt value is thus reported with the table and the
// offending text instead of being skipped or replaced by a default.
TEST_F(QueueRows, CorruptStoredValuesFailEveryReadWithTheirText) {
    const std::vector<CorruptCase> cases = {
        {"job uuid", "INSERT INTO jobs VALUES ('kein-uuid', 'd', '{}', 'received', NULL, 1, 1, 't')",
         "Korrupter Datenbank-Wert: Ungültige UUID in jobs: kein-uuid"},
        {"job status", "INSERT INTO jobs VALUES ('{id}', 'd', '{}', 'Received', NULL, 1, 1, 't')",
         "Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in jobs: Received"},
        {"result uuid",
         "INSERT INTO results (uuid, device_id, values_json, attachments_json, tenant_id) VALUES ('x', 'd', '[]', '[]', 't')",
         "Korrupter Datenbank-Wert: Ungültige UUID in results: x"},
        {"result job_uuid",
         "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, tenant_id) "
         "VALUES ('{id}', '{id}-0', 'd', '[]', '[]', 't')",
         "Korrupter Datenbank-Wert: Ungültige job_uuid in results: {id}-0"},
        {"job uuid not text", "INSERT INTO jobs VALUES (X'2A', 'd', '{}', 'received', NULL, 1, 1, 't')",
         "SQLite-Fehler: invalid column type BLOB at index 0 (uuid), expected TEXT"},
        {"result job_uuid not UTF-8",
         "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, tenant_id) "
         "VALUES ('{id}', CAST(X'FF' AS TEXT), 'd', '[]', '[]', 't')",
         "SQLite-Fehler: invalid UTF-8 text at index 1 (job_uuid)"},
        {"result match_state",
         "INSERT INTO results (uuid, device_id, values_json, attachments_json, tenant_id, match_state) "
         "VALUES ('{id}', 'd', '[]', '[]', 't', 'zugeordnet')",
         "Korrupter Datenbank-Wert: Unbekannter match_state-Wert in results: zugeordnet"},
        {"report job_id",
         "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES ('nope', 'received', 1, 't')",
         "Korrupter Datenbank-Wert: Ungültige job_id in job_status_queue: nope"},
        {"report status",
         "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) VALUES ('{id}', 'empfangen', 1, 't')",
         "Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in job_status_queue: empfangen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces every "{id}", since a case can hold it twice. The loop ends because kId
        // contains no such marker itself. "{id}-0" becomes the 36 characters of kId plus "-0",
        // which is 38 characters and no longer a UUID.
        auto expand = [](std::string s) {
            for (auto pos = s.find("{id}"); pos != std::string::npos; pos = s.find("{id}")) s.replace(pos, 4, kId);
            return s;
        };
        // The bad row of the case before has to go first, or its error would turn up in this
        // case's reads.
        raw_exec(path, "DELETE FROM jobs; DELETE FROM results; DELETE FROM job_status_queue;");
        raw_exec(path, expand(c.sql));
        std::string want = expand(c.expected);
        std::vector<std::string> got;
        // Generic because the readers return different value types; all it needs from a result is
        // the test for success and the error's text.
        auto note = [&](const auto& r) {
            if (!r) got.push_back(r.error().display());
        };
        std::string table = c.name;
        if (table.starts_with("job ")) {
            std::vector<std::string> tenants{"t"};
            std::vector<JobStatus> statuses{JobStatus::Received};
            note(queue->open_jobs_for_tenants(tenants, statuses));
            note(Queue::recent_jobs(path, 10));
            // Only here is the stored uuid a valid one, so only here can a lookup by kId reach the
            // bad row. In the other job cases the uuid itself is broken and the lookup would match
            // nothing.
            if (table == "job status") {
                note(queue->job_by_uuid(*Uuid::parse(kId)));
                note(Queue::get_job(path, *Uuid::parse(kId)));
            }
        } else if (table.starts_with("result ")) {
            note(queue->pending_results());
            note(queue->pending_results_for_tenant("t"));
            note(Queue::recent_results(path, 10));
        } else {
            note(queue->pending_status_entries("t"));
        }
        // Without this, the loop below would pass on an empty list and the case would prove
        // nothing.
        ASSERT_FALSE(got.empty());
        for (const auto& g : got) EXPECT_EQ(g, want);
    }
}

TEST_F(QueueRows, ValuesOfTheWrongKindAreSqliteErrorsNotConversions) {
    struct Case {
        const char* name;
        const char* sql;
    };
    // SQLite would hand these out converted ("zwölf" as 0, 1.5 as 1, a blob as text); the mappers refuse.
    // (An integer bound into a TEXT column is stored as text by the column's affinity, so text columns
    // can only meet blobs and broken text.)
    const std::vector<Case> cases = {
        {"text in an integer column", "INSERT INTO jobs VALUES ('{id}', 'd', '{}', 'received', NULL, 'zwölf', 1, 't')"},
        {"real in an integer column", "INSERT INTO jobs VALUES ('{id}', 'd', '{}', 'received', NULL, 1, 1.5, 't')"},
        {"blob in a text column", "INSERT INTO jobs VALUES ('{id}', 'd', X'7B7D', 'received', NULL, 1, 1, 't')"},
        {"blob as optional text", "INSERT INTO jobs VALUES ('{id}', 'd', '{}', 'received', X'00', 1, 1, 't')"},
        {"invalid UTF-8 text",
         "INSERT INTO jobs VALUES ('{id}', CAST(X'C328' AS TEXT), '{}', 'received', NULL, 1, 1, 't')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sql = c.sql;
        // One replacement is enough here, as each of these statements holds the marker exactly
        // once.
        sql.replace(sql.find("{id}"), 4, kId);
        raw_exec(path, "DELETE FROM jobs;");
        raw_exec(path, sql);
        // Both calls have to return the same type for this braced list to compile. Each must fail
        // as a whole: a list that quietly left out the bad row would hide it from the caller.
        for (const auto& list :
             {Queue::recent_jobs(path, 5), queue->open_jobs_for_tenants(std::vector<std::string>{"t"},
                                                                        std::vector<JobStatus>{JobStatus::Received})}) {
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error().kind(), QueueError::Kind::Sqlite);
            // All five cases share this one code, so callers can recognise a wrong kind of value
            // without reading the text. Only the start of the text is compared, since the rest
            // depends on the case.
            EXPECT_EQ(list.error().sqlite_code(), SQLITE_MISMATCH);
            EXPECT_THAT(list.error().display(), testing::StartsWith("SQLite-Fehler: "));
        }
    }
}

TEST_F(QueueRows, ResultWithoutJobAndWithEveryColumnReadsBack) {
    auto id = *Uuid::parse(kId);
    auto job = *Uuid::parse(kJobId);
    ASSERT_TRUE(queue->insert_result(NewResult{.uuid = id,
                                               .tenant_id = "t",
                                               .job_uuid = std::nullopt,
                                               .device_id = "dev",
                                               .values_json = "[]",
                                               .attachments_json = "[]",
                                               .created_at = 9}));
    auto r = queue->get_result(id);
    // Two layers are checked: the outer one says whether the read worked, the inner one whether a
    // row with this uuid exists. A missing row is thus no error.
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE((*r)->job_uuid);
    // Fills columns that the insert above left empty. No job with kJobId is ever inserted, so a
    // result has to read back even when the job it names has no row.
    raw_exec(path, fmt::format("UPDATE results SET job_uuid = '{}', customer_ref = 'k', customer_label = 'L', "
                               "customer_url = 'u', upload_error = 'e', skipped_files_json = '[]', uploaded_at = 77 "
                               "WHERE uuid = '{}'",
                               kJobId, kId));
    r = queue->get_result(id);
    ASSERT_TRUE(r && *r);
    // Compared as a whole row, so a mapper that swaps two neighbouring text columns fails:
    // customer_ref, customer_label and customer_url hold three different values for that reason.
    // The pending state was never set here; it comes from the insert.
    ResultRow want{.uuid = id,
                   .job_uuid = job,
                   .device_id = "dev",
                   .values_json = "[]",
                   .attachments_json = "[]",
                   .uploaded_at = 77,
                   .patient_match_json = std::nullopt,
                   .notes_json = std::nullopt,
                   .tenant_id = "t",
                   .match_state = MatchState::Pending,
                   .customer_ref = "k",
                   .customer_label = "L",
                   .customer_url = "u",
                   .patient_ref = std::nullopt,
                   .patient_svnr = std::nullopt,
                   .created_at = 9,
                   .upload_error = "e",
                   .skipped_files_json = "[]"};
    EXPECT_EQ(**r, want);
}

// The rows are written through the queue and then read with a second, read-only connection.
// Mapping them from a SQLiteCpp statement has to give the same values as the queue's own reads.
TEST_F(QueueRows, MappersAlsoReadASQLiteCppStatement) {
    auto job_id = *Uuid::parse(kJobId);
    ASSERT_TRUE(queue->insert_job(job_id, "dev", R"({"a":1})", 12, "t"));
    ASSERT_TRUE(queue->enqueue_status(job_id, JobStatus::Received, 13, "t"));
    ASSERT_TRUE(queue->insert_result(NewResult{.uuid = *Uuid::parse(kId),
                                               .tenant_id = "t",
                                               .job_uuid = job_id,
                                               .device_id = "dev",
                                               .values_json = "[]",
                                               .attachments_json = "[]",
                                               .created_at = 14}));
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);

    // The mappers find values by position, as the "index 5" in the message checked below shows, so
    // the SELECT has to use the shared column list and keep its order.
    SQLite::Statement jobs(db, "SELECT " + std::string(kJobColumns) + " FROM jobs");
    // No current row yet: an error value, not an exception.
    auto early = JobRow::from_row(jobs);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), QueueError::Sqlite);
    ASSERT_TRUE(jobs.executeStep());
    auto job = JobRow::from_row(jobs);
    ASSERT_TRUE(job) << job.error().display();
    // The first value() throws if the read failed, the second if there is no such job, so either
    // ends the test instead of comparing with nothing.
    EXPECT_EQ(*job, queue->job_by_uuid(job_id).value().value());

    SQLite::Statement results(db, "SELECT " + std::string(kResultColumns) + " FROM results");
    ASSERT_TRUE(results.executeStep());
    auto result = ResultRow::from_row(results);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, queue->get_result(*Uuid::parse(kId)).value().value());

    // The columns are written out here in the order the mapper expects; the table's tenant_id
    // isn't among them.
    SQLite::Statement reports(db, "SELECT id, job_id, status, created_at FROM job_status_queue");
    ASSERT_TRUE(reports.executeStep());
    auto entry = StatusQueueEntry::from_row(reports);
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ(entry->job_id, job_id);
    EXPECT_EQ(entry->created_at, 13);

    // The same checks as on a raw statement: stored text of the wrong kind, unknown values.
    SQLite::Statement odd(db,
                          "SELECT 'x', 'd', '{}', 'received', NULL, 1, 1, NULL UNION ALL "
                          "SELECT ?1, 'd', '{}', 'Received', NULL, 1, 1, NULL UNION ALL "
                          "SELECT ?1, 'd', '{}', 'received', NULL, '1', 1, NULL");
    // One bind serves both uses of ?1, because a numbered parameter is shared throughout the
    // statement.
    odd.bind(1, kJobId);
    std::vector<std::string> got;
    // A bad row comes back as an error value and leaves the statement usable, so the loop reaches
    // all three. The third has a text '1' at index 5, counted from zero, which is created_at; a
    // literal has no column affinity that would turn it into an integer.
    while (odd.executeStep()) {
        auto r = JobRow::from_row(odd);
        got.push_back(r ? "ok" : r.error().display());
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Korrupter Datenbank-Wert: Ungültige UUID in jobs: x");
    EXPECT_EQ(got[1], "Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in jobs: Received");
    EXPECT_THAT(got[2], testing::StartsWith("SQLite-Fehler: invalid column type TEXT at index 5"));
}

TEST_F(QueueRows, UuidsAreStoredInTheirLowerCaseForm) {
    auto id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(queue->insert_job(id, "d", "{}", 1, "t"));
    ASSERT_TRUE(queue->enqueue_status(id, JobStatus::Received, 1, "t"));
    sqlite3* db = nullptr;
    // Read with the plain C API, because going through Uuid again would hide the spelling that is
    // really in the file.
    ASSERT_EQ(sqlite3_open_v2(test_support::utf8(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Two subqueries give one row with two columns, so a single step delivers both stored
    // spellings.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT uuid FROM jobs), (SELECT job_id FROM job_status_queue)", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The pointer belongs to the statement and is valid only until it is stepped or finalized, so
    // the comparison has to come before sqlite3_finalize.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), kId);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), kId);
    // The statement has to go first: sqlite3_close refuses with SQLITE_BUSY while a prepared
    // statement is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
