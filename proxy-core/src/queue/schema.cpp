// Opening a queue: the creation script, the five migration steps to user version 5, the indexes
// and the counts the file keeps by triggers (open jobs and pending results, jobs per hour).
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy_core/fsutil/entry.hpp"
#include "queue/file_modes.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/queue/migration_step.hpp"
#include "proxy_core/util/saturating.hpp"

#include "queue/impl.hpp"

namespace proxy_core::queue {

namespace {

// dispatch_intents: a request about to be written to a device, noted before the write and removed
// with the job's next status change, so that a restart knows the device may already have it.
constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    uuid TEXT PRIMARY KEY NOT NULL,
    device_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    status TEXT NOT NULL,
    error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    tenant_id TEXT
);
CREATE TABLE IF NOT EXISTS results (
    uuid TEXT PRIMARY KEY NOT NULL,
    job_uuid TEXT,
    device_id TEXT NOT NULL,
    values_json TEXT NOT NULL,
    attachments_json TEXT NOT NULL,
    uploaded_at INTEGER,
    patient_match_json TEXT,
    notes_json TEXT,
    tenant_id TEXT,
    match_state TEXT NOT NULL DEFAULT 'pending',
    customer_ref TEXT,
    customer_label TEXT,
    customer_url TEXT,
    patient_ref TEXT,
    patient_svnr TEXT,
    created_at INTEGER NOT NULL DEFAULT 0,
    upload_error TEXT,
    skipped_files_json TEXT,
    source_digest TEXT
);
CREATE TABLE IF NOT EXISTS job_status_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    tenant_id TEXT
);
CREATE TABLE IF NOT EXISTS dispatch_intents (
    job_id TEXT PRIMARY KEY NOT NULL,
    device_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
)sql";

// Created by every open when missing, so a file written by an older version gains them without a
// change of its schema version (older versions use the file as it is and only add what they lack).
// results carries its three: the pending results per account, the newest-first result list and the
// retention purge by upload time; a partial one that finds a result by its source file (asked once
// per imported file, never by a poll); and one by account and upload time, which finds an account's
// newest upload in one search (read from the newest end of the upload-time index instead, an account
// with no upload, or only old ones, walks every uploaded result at every link-status poll). The
// others keep the pages' polls and the deletions from reading every row:
//   * jobs(status, tenant_id): the open jobs, a few range searches over the unfinished statuses.
//     The status leads, because the count asks for statuses of every account at once;
//   * jobs(tenant_id, created_at): an account's newest job, one search;
//   * jobs(created_at, status): the newest-first job list, and the jobs of the last 24 hours counted
//     from the index alone (the status is in it): finished jobs stay a day, so that range can be the
//     whole queue. It replaces an index on created_at alone, which a build before it made;
//   * jobs(status, updated_at): the retention and the clearing of finished jobs, walked one status
//     at a time by the time of the last change, so that a tick with nothing due is one search per
//     status. It replaces an index on updated_at alone, which a build before it made: with that one
//     SQLite took jobs(status, tenant_id) and read every finished job;
//   * jobs(updated_at) over the failed, timed-out and cancelled jobs whose payload is not blanked
//     yet: the payloads still due to be blanked. A blanked one leaves it, so its rows are only those
//     still to do;
//   * job_status_queue(job_id): "a report of the job is queued" (the deleting operations, dropping
//     a job's reports); without it each of those statements scans job_status_queue once per job,
//     which with 100,000 rows runs for minutes instead of milliseconds.
//   * results(job_uuid) over the pending results only: "a pending result refers to the job", which
//     the count triggers below ask at every change of a job or of a pending result.
constexpr const char* kCreateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_results_pending_upload ON results(tenant_id) WHERE uploaded_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_results_created_at ON results(created_at ASC);
CREATE INDEX IF NOT EXISTS idx_results_uploaded_at ON results(uploaded_at) WHERE uploaded_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_results_tenant_uploaded_at ON results(tenant_id, uploaded_at) WHERE uploaded_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_jobs_status_tenant ON jobs(status, tenant_id);
CREATE INDEX IF NOT EXISTS idx_jobs_tenant_created_at ON jobs(tenant_id, created_at);
CREATE INDEX IF NOT EXISTS idx_jobs_created_at_status ON jobs(created_at, status);
DROP INDEX IF EXISTS idx_jobs_created_at;
DROP INDEX IF EXISTS idx_jobs_updated_at;
CREATE INDEX IF NOT EXISTS idx_jobs_status_updated_at ON jobs(status, updated_at);
CREATE INDEX IF NOT EXISTS idx_jobs_payload_to_scrub ON jobs(updated_at) WHERE status IN ('failed', 'timeout', 'cancelled') AND payload_json <> '{}';
CREATE INDEX IF NOT EXISTS idx_job_status_queue_job_id ON job_status_queue(job_id);
CREATE INDEX IF NOT EXISTS idx_results_source ON results(device_id, source_digest) WHERE source_digest IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_results_pending_job ON results(job_uuid) WHERE uploaded_at IS NULL;
)sql";

constexpr const char* kResultColumnsOfStep2[] = {
    "match_state TEXT NOT NULL DEFAULT 'pending'",
    "customer_ref TEXT",
    "customer_label TEXT",
    "customer_url TEXT",
    "patient_ref TEXT",
    "patient_svnr TEXT",
    "created_at INTEGER NOT NULL DEFAULT 0",
    "upload_error TEXT",
};

struct StatusRename {
    const char* old_text;
    const char* new_text;
};
// "timeout" had no older text.
constexpr StatusRename kStatusRenames[] = {
    {"empfangen", "received"},
    {"an_geraet_uebergeben", "sent_to_device"},
    {"wartet_auf_ergebnis", "awaiting_result"},
    {"ergebnis_verarbeitet", "result_processed"},
    {"hochgeladen", "uploaded"},
    {"fehlgeschlagen", "failed"},
    {"abgebrochen", "cancelled"},
};

using detail::Connection;

// ALTER TABLE ... ADD COLUMN, where meeting a column that already exists is expected: a new file
// has every column from the creation script, and an interrupted step is repeated on the next open.
std::expected<void, QueueError> add_column(Connection& conn, std::string_view table, std::string_view definition) {
    std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition);
    auto stmt = conn.prepare(sql);
    std::expected<std::int64_t, QueueError> done =
        stmt ? stmt->execute() : std::expected<std::int64_t, QueueError>(std::unexpect, stmt.error());
    if (!done && !is_duplicate_column_error(done.error())) return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<void, QueueError> set_user_version(Connection& conn, int version) {
    std::string sql = fmt::format("PRAGMA user_version = {};", version);
    return conn.exec(sql.c_str());
}

std::expected<std::int64_t, QueueError> user_version(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(QueueError::sqlite(SQLITE_ERROR, "PRAGMA user_version returned no row"));
    return detail::column_int(stmt->raw(), 0);
}

std::expected<void, QueueError> step_account_columns(Connection& conn) {
    for (const char* table : {"jobs", "results", "job_status_queue"}) {
        if (auto r = add_column(conn, table, "tenant_id TEXT"); !r) return r;
    }
    return set_user_version(conn, 1);
}

std::expected<void, QueueError> step_result_columns(Connection& conn, const util::Clock& clock) {
    for (const char* definition : kResultColumnsOfStep2) {
        if (auto r = add_column(conn, "results", definition); !r) return r;
    }
    // Results stored before had no creation time; they get the migration's.
    const std::int64_t now = clock.unix_seconds();
    auto stmt = conn.prepare("UPDATE results SET created_at = ?1 WHERE created_at = 0");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto done = stmt->bind(1, now).execute(); !done) return std::unexpected(std::move(done.error()));
    return set_user_version(conn, 2);
}

std::expected<void, QueueError> step_status_texts(Connection& conn) {
    auto jobs = conn.prepare("UPDATE jobs SET status = ?1 WHERE status = ?2");
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    auto reports = conn.prepare("UPDATE job_status_queue SET status = ?1 WHERE status = ?2");
    if (!reports) return std::unexpected(std::move(reports.error()));
    for (const auto& rename : kStatusRenames) {
        for (auto* stmt : {&*jobs, &*reports}) {
            auto done = stmt->bind(1, rename.new_text).bind(2, rename.old_text).execute();
            if (!done) return std::unexpected(std::move(done.error()));
            stmt->reset();
        }
    }
    return set_user_version(conn, 3);
}

std::expected<void, QueueError> step_skipped_files_column(Connection& conn) {
    if (auto r = add_column(conn, "results", "skipped_files_json TEXT"); !r) return r;
    return set_user_version(conn, 4);
}

// The digest of the device file a result came from: how a restart tells a file whose result was
// stored, but which was not yet deleted when the program ended, from a new one. Results stored
// before have none. Older versions of the program leave it empty in the rows they add.
// The digest of a result's source file came after the last numbered step. Like the indexes it is
// added by every open when missing and leaves the schema version as it is: an older program ignores
// the column, and a file from one gains it at the next open.
std::expected<void, QueueError> ensure_source_digest_column(Connection& conn) {
    return add_column(conn, "results", "source_digest TEXT");
}

// ---------------------------------------------------------------- counts kept by triggers
//
// The polled pages show how many jobs are open and how many results wait, per account and in all.
// Counting them from the rows walks the whole backlog at every poll, so the file keeps the figures
// itself: one row per account key in queue_counts, changed by triggers on every write of a column
// they depend on, whichever program or statement writes (bulk deletes and account purges included).
// The key is the stored tenant_id as it is (text, or whatever else a bare statement stored), with 0
// for "no account": the TEXT affinity of the tenant columns turns every number into text, so an
// integer never comes from a row.
//
// Open job: its status is none of the finished ones (F), or it is finished and a pending result
// refers to it. A job's openness changes with its own row (insert, delete, status, account, id)
// and, for a finished job, when its first pending reference appears or its last one goes. The
// result triggers see the table after their row changed, so "first" and "last" are decided by
// whether another pending result (another rowid) still refers to the job.
// (A REPLACE that deletes a conflicting row fires no delete trigger unless recursive triggers are
// on; no statement of this program replaces rows of jobs or results.)

constexpr std::string_view kCountsTable =
    "CREATE TABLE queue_counts (tenant_key PRIMARY KEY NOT NULL, open_jobs INTEGER NOT NULL DEFAULT 0, "
    "pending_results INTEGER NOT NULL DEFAULT 0, unassigned_pending INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID";

struct CountsObject {
    std::string name;
    std::string sql;  // as SQLite keeps it in sqlite_master
};

// A trigger of a kept set, FOR EACH ROW, its statements in order.
CountsObject trigger(std::string name, std::string_view event, std::initializer_list<std::string> body) {
    std::string sql = fmt::format("CREATE TRIGGER {} {} FOR EACH ROW BEGIN", name, event);
    for (const auto& statement : body) sql += " " + statement;
    sql += " END";
    return CountsObject{std::move(name), std::move(sql)};
}

// Adds `what` (a SELECT of key, open, pending, unassigned) to the counts.
std::string add_counts(std::string_view what) {
    return fmt::format(
        "INSERT INTO queue_counts (tenant_key, open_jobs, pending_results, unassigned_pending) {} "
        "ON CONFLICT (tenant_key) DO UPDATE SET open_jobs = open_jobs + excluded.open_jobs, "
        "pending_results = pending_results + excluded.pending_results, "
        "unassigned_pending = unassigned_pending + excluded.unassigned_pending;",
        what);
}

// The table and its triggers, in the order they are created.
const std::vector<CountsObject>& counts_objects() {
    static const std::vector<CountsObject> objects = [] {
        using records::JobStatus;
        using records::to_wire;
        const std::string finished =
            fmt::format("'{}', '{}', '{}', '{}', '{}'", to_wire(JobStatus::Cancelled), to_wire(JobStatus::Failed),
                        to_wire(JobStatus::ResultProcessed), to_wire(JobStatus::Timeout), to_wire(JobStatus::Uploaded));
        const std::string assigned(as_str(MatchState::Assigned));
        // The job row `r` (OLD or NEW) is open.
        auto job_open = [&](std::string_view r) {
            return fmt::format(
                "{0}.status NOT IN ({1}) OR ({0}.status IN ({1}) AND EXISTS (SELECT 1 FROM results "
                "WHERE job_uuid = {0}.uuid AND uploaded_at IS NULL))",
                r, finished);
        };
        // The job row changes the open count by `sign` (1 or -1).
        auto job_change = [&](std::string_view r, int sign) {
            return add_counts(
                fmt::format("SELECT COALESCE({0}.tenant_id, 0), {1}, 0, 0 WHERE {2}", r, sign, job_open(r)));
        };
        // The pending result row `r` changes the pending counts by `sign`.
        auto pending_change = [&](std::string_view r, int sign) {
            return add_counts(fmt::format(
                "SELECT COALESCE({0}.tenant_id, 0), 0, {1}, CASE WHEN {0}.match_state <> '{2}' THEN {1} ELSE 0 END "
                "WHERE {0}.uploaded_at IS NULL",
                r, sign, assigned));
        };
        // The finished job `r`.job_uuid opens (sign 1) or closes (-1) when `condition` holds.
        auto referred_change = [&](std::string_view r, int sign, std::string_view condition) {
            return add_counts(fmt::format(
                "SELECT COALESCE(tenant_id, 0), {1}, 0, 0 FROM jobs WHERE uuid = {0}.job_uuid AND status IN ({2}) "
                "AND {3}",
                r, sign, finished, condition));
        };
        // The last pending reference to OLD.job_uuid went away.
        const std::string last_gone = referred_change(
            "OLD", -1,
            "OLD.uploaded_at IS NULL AND NOT EXISTS (SELECT 1 FROM results WHERE job_uuid = OLD.job_uuid AND "
            "uploaded_at IS NULL)");
        // NEW is the first pending reference to NEW.job_uuid (`extra`: and OLD was not one already).
        auto first_came = [&](std::string_view extra) {
            return referred_change(
                "NEW", 1,
                fmt::format("NEW.uploaded_at IS NULL AND NOT EXISTS (SELECT 1 FROM results WHERE job_uuid = "
                            "NEW.job_uuid AND uploaded_at IS NULL AND rowid <> NEW.rowid){}",
                            extra));
        };
        return std::vector<CountsObject>{
            {"queue_counts", std::string(kCountsTable)},
            trigger("queue_counts_job_insert", "AFTER INSERT ON jobs", {job_change("NEW", 1)}),
            trigger("queue_counts_job_delete", "AFTER DELETE ON jobs", {job_change("OLD", -1)}),
            trigger("queue_counts_job_update", "AFTER UPDATE OF status, tenant_id, uuid ON jobs",
                    {job_change("OLD", -1), job_change("NEW", 1)}),
            trigger("queue_counts_result_insert", "AFTER INSERT ON results",
                    {pending_change("NEW", 1), first_came("")}),
            trigger("queue_counts_result_delete", "AFTER DELETE ON results", {pending_change("OLD", -1), last_gone}),
            trigger("queue_counts_result_update",
                    "AFTER UPDATE OF uploaded_at, job_uuid, tenant_id, match_state ON results",
                    {pending_change("OLD", -1), pending_change("NEW", 1), last_gone,
                     first_came(" AND NOT (OLD.uploaded_at IS NULL AND OLD.job_uuid IS NEW.job_uuid)")}),
        };
    }();
    return objects;
}

// ---------------------------------------------------------------- jobs per hour kept by triggers
//
// The overview shows how many jobs were created in the last 24 hours and how many of them failed or
// timed out. Finished jobs stay about a day, so counting them from the rows walks nearly the whole
// queue of a busy practice at every poll. The file keeps them per hour of creation instead: one row
// per hour (created_at divided by 3600, rounded down also for negative times) that holds a job, with
// its jobs and its failed or timed-out ones; a row whose count drops to 0 is deleted. A reader counts
// the rows of the first, partial hour from the index and adds the kept hours after it.
//
// A created_at that is not an integer (a bare statement can store a real or a text in the column)
// has no hour here: all such rows share the row 'other', which only tells that they exist. A reader
// that finds it counts from the rows: a real sits among the integers in the index, so counting those
// rows alone would walk the index anyway, and this program never stores one.
// These objects are apart from queue_counts (their own name prefix), so a build that keeps only
// queue_counts finds its objects as it wrote them, while the triggers here keep counting under it.

// The last hour an integer created_at can have.
constexpr std::int64_t kLastHour = std::numeric_limits<std::int64_t>::max() / 3600;

constexpr std::string_view kHoursTable =
    "CREATE TABLE queue_hours (hour PRIMARY KEY NOT NULL, jobs INTEGER NOT NULL, failed INTEGER NOT NULL) "
    "WITHOUT ROWID";

// The hour key of the job row `r` ("NEW.", "OLD." or "" for the table's own row). SQLite's integer
// division truncates toward zero and its remainder has the dividend's sign, so one is taken off for
// a negative time that is no whole hour; no step can overflow.
std::string hour_of(std::string_view r) {
    return fmt::format(
        "CASE WHEN typeof({0}created_at) = 'integer' THEN {0}created_at / 3600 - ({0}created_at % 3600 < 0) "
        "ELSE 'other' END",
        r);
}

// The job row `r` is failed or timed out, as 0 or 1.
std::string failed_of(std::string_view r) {
    return fmt::format("({}status IN ('{}', '{}'))", r, records::to_wire(records::JobStatus::Failed),
                       records::to_wire(records::JobStatus::Timeout));
}

const std::vector<CountsObject>& hours_objects() {
    static const std::vector<CountsObject> objects = [] {
        // The job row `r` changes its hour by `sign`; an hour left without jobs goes.
        auto change = [](std::string_view r, int sign) {
            const std::string hour = hour_of(r);
            return fmt::format(
                "INSERT INTO queue_hours (hour, jobs, failed) SELECT {1}, {2}, {2} * {3} WHERE true "
                "ON CONFLICT (hour) DO UPDATE SET jobs = jobs + excluded.jobs, failed = failed + excluded.failed; "
                "DELETE FROM queue_hours WHERE hour = {1} AND jobs = 0;",
                r, hour, sign, failed_of(r));
        };
        return std::vector<CountsObject>{
            {"queue_hours", std::string(kHoursTable)},
            trigger("queue_hours_job_insert", "AFTER INSERT ON jobs", {change("NEW.", 1)}),
            trigger("queue_hours_job_delete", "AFTER DELETE ON jobs", {change("OLD.", -1)}),
            trigger("queue_hours_job_update", "AFTER UPDATE OF created_at, status ON jobs",
                    {change("OLD.", -1), change("NEW.", 1)}),
        };
    }();
    return objects;
}

// The schema objects whose names start with `prefix` (no '%' or backslash in it): name to (type, sql),
// a NULL sql read as none.
struct StoredObject {
    std::string type;
    std::optional<std::string> sql;
};
std::expected<std::map<std::string, StoredObject>, QueueError> stored_under(Connection& conn, std::string_view prefix) {
    auto stmt = conn.prepare("SELECT name, type, sql FROM sqlite_master WHERE name LIKE ?1 ESCAPE '\\'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::string pattern;
    for (char c : prefix) {
        if (c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    stmt->bind(1, pattern);
    std::map<std::string, StoredObject> stored;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto name = detail::column_text(stmt->raw(), 0);
        if (!name) return std::unexpected(std::move(name.error()));
        auto type = detail::column_text(stmt->raw(), 1);
        if (!type) return std::unexpected(std::move(type.error()));
        const detail::Cell sql = detail::cell_of(stmt->raw(), 2);
        StoredObject object{std::move(*type), std::nullopt};
        if (sql.type == SQLITE_TEXT) object.sql = std::string(sql.text);
        stored.emplace(std::move(*name), std::move(object));
    }
    return stored;
}

// Whether every object of a kept set whose names start with `prefix` is stored exactly as `wanted`
// has it, and nothing else under the prefix is.
std::expected<bool, QueueError> kept_in_place(Connection& conn, std::string_view prefix,
                                              const std::vector<CountsObject>& wanted) {
    auto stored = stored_under(conn, prefix);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->size() != wanted.size()) return false;
    for (const auto& object : wanted) {
        auto it = stored->find(object.name);
        if (it == stored->end() || it->second.sql != object.sql) return false;
    }
    return true;
}

}  // namespace

namespace detail {

std::expected<bool, QueueError> counts_in_place(Connection& conn) {
    return kept_in_place(conn, "queue_counts", counts_objects());
}

std::expected<bool, QueueError> hours_in_place(Connection& conn) {
    return kept_in_place(conn, "queue_hours", hours_objects());
}

std::int64_t last_hour() { return kLastHour; }

}  // namespace detail

namespace {

// Makes a kept set (its table first, then its triggers), filled by `fill` from an exact count of the
// rows, in one write transaction, unless it is already there as written here and alone under its
// prefix. A file from a build before it, or with a part of it missing or different, gets it anew;
// its rows are counted once.
template <typename Fill>
std::expected<void, QueueError> ensure_kept(Connection& conn, std::string_view prefix,
                                            const std::vector<CountsObject>& objects, Fill fill) {
    // The common case reads the schema only, so an open takes no write lock for it.
    auto present = kept_in_place(conn, prefix, objects);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return {};
    auto tx = detail::Transaction::begin_immediate(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    present = kept_in_place(conn, prefix, objects);  // another connection may have made them meanwhile
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return tx->commit();
    // Whatever is stored under the prefix goes, triggers before the table they write to: an object
    // left over would keep the set from ever being found in place.
    auto stored = stored_under(conn, prefix);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto pass = [](const StoredObject& object) {
        return object.type == "trigger" ? 0 : object.type == "index" ? 1 : 2;
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [name, object] : *stored) {
            if (pass(object) != round) continue;
            std::string quoted;
            for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            std::string drop = fmt::format("DROP {} IF EXISTS \"{}\";", object.type, quoted);
            if (auto r = conn.exec(drop.c_str()); !r) return r;
        }
    }
    for (const auto& object : objects) {
        if (auto r = conn.exec(object.sql.c_str()); !r) return r;
    }
    if (auto r = fill(); !r) return r;
    return tx->commit();
}

std::expected<void, QueueError> ensure_counts(Connection& conn) {
    return ensure_kept(conn, "queue_counts", counts_objects(), [&conn]() -> std::expected<void, QueueError> {
        // The open jobs by the reader's own count, then the pending results added to them.
        auto open = conn.prepare(fmt::format(
            "INSERT INTO queue_counts (tenant_key, open_jobs) SELECT COALESCE(tenant_id, 0), n FROM ({}) WHERE true",
            detail::open_jobs_grouped_sql()));
        if (!open) return std::unexpected(std::move(open.error()));
        detail::bind_finished_statuses(*open);
        if (auto done = open->execute(); !done) return std::unexpected(std::move(done.error()));
        auto pending = conn.prepare(add_counts(fmt::format(
            "SELECT COALESCE(tenant_id, 0), 0, COUNT(*), SUM(CASE WHEN match_state <> '{}' THEN 1 ELSE 0 END) "
            "FROM results WHERE uploaded_at IS NULL GROUP BY tenant_id",
            as_str(MatchState::Assigned))));
        if (!pending) return std::unexpected(std::move(pending.error()));
        if (auto done = pending->execute(); !done) return std::unexpected(std::move(done.error()));
        return {};
    });
}

std::expected<void, QueueError> ensure_hours(Connection& conn) {
    return ensure_kept(conn, "queue_hours", hours_objects(), [&conn]() -> std::expected<void, QueueError> {
        auto fill = conn.prepare(fmt::format(
            "INSERT INTO queue_hours (hour, jobs, failed) SELECT {}, COUNT(*), SUM({}) FROM jobs GROUP BY 1",
            hour_of(""), failed_of("")));
        if (!fill) return std::unexpected(std::move(fill.error()));
        if (auto done = fill->execute(); !done) return std::unexpected(std::move(done.error()));
        return {};
    });
}

}  // namespace

// Entries written before the retryable flag existed count as not retryable: every object in a
// stored list that lacks the key gets "retryable": false. Texts that are not JSON arrays stay.
std::expected<void, QueueError> mark_skipped_files_not_retryable(sqlite3* db) {
    using detail::column_text;
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto select =
            detail::prepare_on(db, "SELECT uuid, skipped_files_json FROM results WHERE skipped_files_json IS NOT NULL");
        if (!select) return std::unexpected(std::move(select.error()));
        for (;;) {
            auto more = select->step();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto id = column_text(select->raw(), 0);
            if (!id) return std::unexpected(std::move(id.error()));
            auto list = column_text(select->raw(), 1);
            if (!list) return std::unexpected(std::move(list.error()));
            rows.emplace_back(std::move(*id), std::move(*list));
        }
    }
    auto update = detail::prepare_on(db, "UPDATE results SET skipped_files_json = ?1 WHERE uuid = ?2");
    if (!update) return std::unexpected(std::move(update.error()));
    for (const auto& [id, text] : rows) {
        nlohmann::json list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!list.is_array()) continue;
        bool changed = false;
        for (auto& element : list) {
            if (element.is_object() && !element.contains("retryable")) {
                element["retryable"] = false;
                changed = true;
            }
        }
        if (!changed) continue;
        // Compact, members in ascending byte order of their keys.
        json::Writer writer;
        writer.value(list);
        std::string rewritten = writer.take();
        auto done = update->bind(1, rewritten).bind(2, id).execute();
        if (!done) return std::unexpected(std::move(done.error()));
        update->reset();
    }
    return {};
}

bool is_duplicate_column_error(const QueueError& error) {
    return error.display().find("duplicate column name") != std::string::npos;
}

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Queue::Queue(Queue&&) noexcept = default;
Queue& Queue::operator=(Queue&&) noexcept = default;
Queue::~Queue() = default;

std::expected<Queue, QueueError> Queue::open(const std::filesystem::path& path, const util::Clock& clock) {
    // A failure here is left to the open below, which reports the file's trouble in its own words.
    (void)detail::prepare_private_files(path);
    auto conn = Connection::open(path, detail::kOpenReadWrite);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The mode SQLite reports back is not looked at; a file that cannot switch keeps its mode.
    if (auto r = conn->exec("PRAGMA journal_mode=WAL;"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = conn->exec(kCreateTables); !r) return std::unexpected(std::move(r.error()));

    auto version = user_version(*conn);
    if (!version) return std::unexpected(std::move(version.error()));
    const std::int64_t v = *version;
    // A file newer than this program is used as it is: no step runs and its version stays.
    if (v <= kCurrentSchemaVersion) {
        if (v == 0) {
            if (auto r = step_account_columns(*conn); !r) return std::unexpected(std::move(r.error()));
        }
        if (v < 2) {
            if (auto r = step_result_columns(*conn, clock); !r) return std::unexpected(std::move(r.error()));
        }
        if (v < 3) {
            if (auto r = step_status_texts(*conn); !r) return std::unexpected(std::move(r.error()));
        }
        if (v < 4) {
            if (auto r = step_skipped_files_column(*conn); !r) return std::unexpected(std::move(r.error()));
        }
        if (v <= 4) {
            if (auto r = mark_skipped_files_not_retryable(conn->get()); !r)
                return std::unexpected(std::move(r.error()));
            if (auto r = set_user_version(*conn, 5); !r) return std::unexpected(std::move(r.error()));
        }
    }
    if (auto r = ensure_source_digest_column(*conn); !r) return std::unexpected(std::move(r.error()));
    if (auto r = conn->exec(kCreateIndexes); !r) return std::unexpected(std::move(r.error()));
    if (auto r = ensure_counts(*conn); !r) return std::unexpected(std::move(r.error()));
    if (auto r = ensure_hours(*conn); !r) return std::unexpected(std::move(r.error()));

    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(*conn);
    return Queue(std::move(impl));
}

namespace detail {

std::string placeholders(int first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("?{}", first + static_cast<int>(i));
    }
    return out;
}

std::expected<std::optional<Connection>, QueueError> open_read_only_if_present(const std::filesystem::path& path) {
    auto type = fsutil::entry_type(path);
    if (!type) {
        return std::unexpected(QueueError::sqlite(
            SQLITE_CANTOPEN, fmt::format("unable to open database file: {}", type.error().system_text())));
    }
    if (*type == fsutil::EntryType::Absent) return std::optional<Connection>{};
    auto conn = open_read_only(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return std::optional<Connection>{std::move(*conn)};
}

std::expected<Connection, QueueError> open_read_only(const std::filesystem::path& path) {
    return Connection::open(path, kOpenReadOnly);
}

std::int64_t cutoff_before(std::int64_t now, std::int64_t age_seconds) {
    return util::saturating_sub(now, age_seconds);
}

}  // namespace detail
}  // namespace proxy_core::queue
