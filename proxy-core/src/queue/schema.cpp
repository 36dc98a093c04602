// Opening a queue: the creation script, the five migration steps to user version 5, the indexes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/util/saturating.hpp"

#include "queue/impl.hpp"

namespace proxy_core::queue {

namespace {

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
//   * jobs(updated_at): the retention passes over finished jobs by the time of their last change;
//   * job_status_queue(job_id): "a report of the job is queued" (the deleting operations, dropping
//     a job's reports); without it each of those statements scans job_status_queue once per job,
//     which with 100,000 rows runs for minutes instead of milliseconds.
// (The condition "a pending result refers to the job" needs no index: its statements collect the
// pending results' job ids once.)
constexpr const char* kCreateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_results_pending_upload ON results(tenant_id) WHERE uploaded_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_results_created_at ON results(created_at ASC);
CREATE INDEX IF NOT EXISTS idx_results_uploaded_at ON results(uploaded_at) WHERE uploaded_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_results_tenant_uploaded_at ON results(tenant_id, uploaded_at) WHERE uploaded_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_jobs_status_tenant ON jobs(status, tenant_id);
CREATE INDEX IF NOT EXISTS idx_jobs_tenant_created_at ON jobs(tenant_id, created_at);
CREATE INDEX IF NOT EXISTS idx_jobs_created_at_status ON jobs(created_at, status);
DROP INDEX IF EXISTS idx_jobs_created_at;
CREATE INDEX IF NOT EXISTS idx_jobs_updated_at ON jobs(updated_at);
CREATE INDEX IF NOT EXISTS idx_job_status_queue_job_id ON job_status_queue(job_id);
CREATE INDEX IF NOT EXISTS idx_results_source ON results(device_id, source_digest) WHERE source_digest IS NOT NULL;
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
            if (auto r = mark_skipped_files_not_retryable(conn->get()); !r) return std::unexpected(std::move(r.error()));
            if (auto r = set_user_version(*conn, 5); !r) return std::unexpected(std::move(r.error()));
        }
    }
    if (auto r = ensure_source_digest_column(*conn); !r) return std::unexpected(std::move(r.error()));
    if (auto r = conn->exec(kCreateIndexes); !r) return std::unexpected(std::move(r.error()));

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

std::int64_t cutoff_before(std::int64_t now, std::int64_t age_seconds) { return util::saturating_sub(now, age_seconds); }

}  // namespace detail
}  // namespace proxy_core::queue
