// The per-account views of the queue over one read-only connection, and the readers of one figure.
#include "proxy_core/queue/reader.hpp"

#include <limits>

#include "proxy_core/queue/queue.hpp"

#include "queue/counting.hpp"
#include "queue/impl.hpp"
#include "queue/reader_impl.hpp"

namespace proxy_core::queue {

using detail::as_count;
using detail::column_int;
using detail::column_opt_int;
using detail::column_opt_text;
using detail::column_text;
using detail::Connection;
using detail::Statement;
using detail::single_count;
using records::to_wire;

namespace {

// Open job: not finished, or referred to by a pending result. ?1..?5 are the finished statuses in
// ascending byte order. The two kinds are counted apart, since no job is both:
//   * not finished, written as the six ranges between the finished statuses, each read from the
//     status index alone (the account is in it too), so the unfinished jobs cost a few range
//     searches however many finished jobs there are; a status of any other text, or not text at
//     all, lands in a range and counts as open, as with NOT IN;
//   * finished and referred to: the pending results' job ids are collected once by an uncorrelated
//     subquery and looked up in the primary key. The unary plus keeps the planner from reading
//     every finished job through the status index instead.
// Grouped by account, jobs without one in the group NULL, so one statement gives the total and the
// per-account figures.
constexpr std::string_view kOpenJobsGrouped =
    "SELECT tenant_id, COUNT(*) AS n FROM ("
    "SELECT tenant_id FROM jobs WHERE status < ?1 "
    "UNION ALL SELECT tenant_id FROM jobs WHERE status > ?1 AND status < ?2 "
    "UNION ALL SELECT tenant_id FROM jobs WHERE status > ?2 AND status < ?3 "
    "UNION ALL SELECT tenant_id FROM jobs WHERE status > ?3 AND status < ?4 "
    "UNION ALL SELECT tenant_id FROM jobs WHERE status > ?4 AND status < ?5 "
    "UNION ALL SELECT tenant_id FROM jobs WHERE status > ?5 "
    "UNION ALL SELECT tenant_id FROM jobs WHERE +status IN (?1, ?2, ?3, ?4, ?5) AND uuid IN "
    "(SELECT job_uuid FROM results WHERE uploaded_at IS NULL AND job_uuid IS NOT NULL)"
    ") GROUP BY tenant_id";

// Read from the partial index of pending results alone.
constexpr std::string_view kPendingGrouped =
    "SELECT tenant_id, COUNT(*) FROM results WHERE uploaded_at IS NULL GROUP BY tenant_id";
constexpr std::string_view kUnassignedPending =
    "SELECT COUNT(*) FROM results WHERE uploaded_at IS NULL AND match_state <> ?1";

// The same three from the kept counts (see schema.cpp), in the same (account, count) form: the key 0
// of "no account" reads as NULL, like the group of jobs without one.
constexpr std::string_view kOpenJobsKept =
    "SELECT NULLIF(tenant_key, 0), open_jobs FROM queue_counts WHERE open_jobs > 0";
constexpr std::string_view kPendingKept =
    "SELECT NULLIF(tenant_key, 0), pending_results FROM queue_counts WHERE pending_results > 0";
constexpr std::string_view kUnassignedKept = "SELECT COALESCE(SUM(unassigned_pending), 0) FROM queue_counts";

// An account's newest job: one search at the end of its range in jobs(tenant_id, created_at).
constexpr std::string_view kNewestJobOfTenant = "SELECT MAX(created_at) FROM jobs WHERE tenant_id = ?1";
// Its newest upload later than ?2 (an earlier upload would not change the answer): one search at the
// end of its range in results(tenant_id, uploaded_at).
constexpr std::string_view kNewestUploadOfTenant =
    "SELECT uploaded_at FROM results WHERE uploaded_at IS NOT NULL AND uploaded_at > ?2 AND tenant_id = ?1 "
    "ORDER BY uploaded_at DESC LIMIT 1";
constexpr std::string_view kJobsSince =
    "SELECT COUNT(*), COALESCE(SUM(status IN (?2, ?3)), 0) FROM jobs WHERE created_at >= ?1";
// The same from the kept hours (see schema.cpp), in one statement so both parts read one snapshot:
// the rows of [?1, ?2) from the index, ?2 the start of the hour ?5 that follows ?1's, plus the hours
// from ?5 up to the last one (?6), future ones included; third column: rows whose created_at is no
// integer exist, and the figure is then counted from the rows.
constexpr std::string_view kJobsSinceKept =
    "SELECT e.n + k.n, e.f + k.f, k.other FROM "
    "(SELECT COUNT(*) AS n, COALESCE(SUM(status IN (?3, ?4)), 0) AS f FROM jobs "
    "WHERE created_at >= ?1 AND created_at < ?2) AS e, "
    "(SELECT COALESCE(SUM(jobs), 0) AS n, COALESCE(SUM(failed), 0) AS f, "
    "EXISTS (SELECT 1 FROM queue_hours WHERE hour = 'other') AS other FROM queue_hours "
    "WHERE hour >= ?5 AND hour <= ?6) AS k";
// The same with since's hour kept too, less the rows of [?1, ?2), ?1 the start of since's hour ?5
// and ?2 since.
constexpr std::string_view kJobsSinceKeptLess =
    "SELECT k.n - e.n, k.f - e.f, k.other FROM "
    "(SELECT COUNT(*) AS n, COALESCE(SUM(status IN (?3, ?4)), 0) AS f FROM jobs "
    "WHERE created_at >= ?1 AND created_at < ?2) AS e, "
    "(SELECT COALESCE(SUM(jobs), 0) AS n, COALESCE(SUM(failed), 0) AS f, "
    "EXISTS (SELECT 1 FROM queue_hours WHERE hour = 'other') AS other FROM queue_hours "
    "WHERE hour >= ?5 AND hour <= ?6) AS k";
constexpr std::string_view kLastActivityByTenant =
    "SELECT tenant_id, MAX(ts) FROM ( SELECT tenant_id, MAX(created_at) AS ts FROM jobs WHERE tenant_id IS NOT "
    "NULL GROUP BY tenant_id UNION ALL SELECT tenant_id, MAX(uploaded_at) AS ts FROM results WHERE tenant_id IS "
    "NOT NULL AND uploaded_at IS NOT NULL GROUP BY tenant_id ) GROUP BY tenant_id";

}  // namespace

namespace detail {

std::string_view open_jobs_grouped_sql() { return kOpenJobsGrouped; }

void bind_finished_statuses(Statement& s) {
    s.bind(1, to_wire(JobStatus::Cancelled))
        .bind(2, to_wire(JobStatus::Failed))
        .bind(3, to_wire(JobStatus::ResultProcessed))
        .bind(4, to_wire(JobStatus::Timeout))
        .bind(5, to_wire(JobStatus::Uploaded));
}

}  // namespace detail

namespace detail {
Connection* reader_connection(QueueReader& reader) { return reader.impl_->conn ? &*reader.impl_->conn : nullptr; }
}  // namespace detail

QueueReader::QueueReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QueueReader::QueueReader(QueueReader&&) noexcept = default;
QueueReader& QueueReader::operator=(QueueReader&&) noexcept = default;
QueueReader::~QueueReader() = default;

std::expected<QueueReader, QueueError> QueueReader::open(const std::filesystem::path& path) {
    auto conn = detail::open_read_only_if_present(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(*conn);
    if (impl->conn) {
        auto cookie = impl->schema_cookie();
        if (!cookie) return std::unexpected(std::move(cookie.error()));
        impl->cookie = *cookie;
        auto present = detail::counts_in_place(*impl->conn);
        if (!present) return std::unexpected(std::move(present.error()));
        impl->keeps_counts = *present;
        auto hours = detail::hours_in_place(*impl->conn);
        if (!hours) return std::unexpected(std::move(hours.error()));
        impl->keeps_hours = *hours;
    }
    return QueueReader(std::move(impl));
}

bool QueueReader::has_file() const { return impl_->conn.has_value(); }

bool QueueReader::keeps_counts() const { return impl_->keeps_counts; }

bool QueueReader::keeps_hours() const { return impl_->keeps_hours; }

std::expected<std::int64_t, QueueError> QueueReader::schema_version() {
    if (!impl_->conn) return 0;
    auto stmt = impl_->statement("PRAGMA user_version");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return impl_->noted(single_count(*stmt));
}

std::expected<OpenJobCounts, QueueError> QueueReader::open_jobs(CountSource source) {
    OpenJobCounts out;
    if (!impl_->conn) return out;
    const bool kept = source == CountSource::Kept && impl_->keeps_counts;
    auto stmt = impl_->statement(kept ? kOpenJobsKept : kOpenJobsGrouped);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!kept) bind_finished_statuses(*stmt);
    // A logout is judged by these counts, so a row that cannot be read fails the answer instead of
    // quietly leaving an account out.
    for (;;) {
        auto more = impl_->noted(stmt->step());
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto n = column_int(stmt->raw(), 1);
        if (!n) return std::unexpected(std::move(n.error()));
        out.total += as_count(*n);
        auto tenant = column_opt_text(stmt->raw(), 0);
        if (!tenant) return std::unexpected(std::move(tenant.error()));
        if (*tenant) out.by_tenant[std::move(**tenant)] = *n;
    }
    return out;
}

std::expected<PendingResultCounts, QueueError> QueueReader::pending_results(CountSource source) {
    PendingResultCounts out;
    if (!impl_->conn) return out;
    const bool kept = source == CountSource::Kept && impl_->keeps_counts;
    auto stmt = impl_->statement(kept ? kPendingKept : kPendingGrouped);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
        auto more = impl_->noted(stmt->step());
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto n = column_int(stmt->raw(), 1);
        if (!n) return std::unexpected(std::move(n.error()));
        out.total += as_count(*n);
        // An account id stored as something else than text can belong to no account.
        const detail::Cell tenant = detail::cell_of(stmt->raw(), 0);
        if (tenant.type != SQLITE_TEXT) continue;
        auto text = column_text(tenant);
        if (!text) continue;
        out.by_tenant[std::move(*text)] = as_count(*n);
    }
    return out;
}

std::expected<std::uint64_t, QueueError> QueueReader::unassigned_pending_count(CountSource source) {
    if (!impl_->conn) return 0;
    const bool kept = source == CountSource::Kept && impl_->keeps_counts;
    auto stmt = impl_->statement(kept ? kUnassignedKept : kUnassignedPending);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!kept) stmt->bind(1, as_str(MatchState::Assigned));
    auto n = impl_->noted(single_count(*stmt));
    if (!n) return std::unexpected(std::move(n.error()));
    return as_count(*n);
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, QueueError> QueueReader::jobs_since(std::int64_t since,
                                                                                           CountSource source) {
    using Counts = std::pair<std::uint64_t, std::uint64_t>;
    if (!impl_->conn) return Counts{0, 0};
    // The hour after since's (integer division that rounds down) and where it starts. In the last
    // hour there is none; the rows from `since` on are then that hour's alone.
    const std::int64_t next_hour = since / 3600 - (since % 3600 < 0) + 1;
    const bool kept = source == CountSource::Kept && impl_->keeps_hours && next_hour <= detail::last_hour();
    // Reads the two counts of the first row, and whether the kept figure is to be set aside.
    auto read = [this](Statement& stmt, bool has_other) -> std::expected<std::optional<Counts>, QueueError> {
        auto row = impl_->noted(stmt.step());
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(QueueError::sqlite(SQLITE_ERROR, "query returned no rows"));
        if (has_other) {
            auto other = column_int(stmt.raw(), 2);
            if (!other) return std::unexpected(std::move(other.error()));
            if (*other != 0) return std::optional<Counts>{};
        }
        auto total = column_int(stmt.raw(), 0);
        if (!total) return std::unexpected(std::move(total.error()));
        auto failed = column_int(stmt.raw(), 1);
        if (!failed) return std::unexpected(std::move(failed.error()));
        return std::optional<Counts>{Counts{as_count(*total), as_count(*failed)}};
    };
    if (kept) {
        // Of since's own hour, the shorter part is counted from the rows: with since in the hour's
        // first half, the rows before it are taken off the hour's kept figure; else the rows from it
        // on are added to the hours after. At most half an hour's jobs are read either way.
        const std::int64_t next_start = next_hour * 3600;
        const bool before = since >= std::numeric_limits<std::int64_t>::min() + 3600 && next_start - since > 1800;
        auto stmt = impl_->statement(before ? kJobsSinceKeptLess : kJobsSinceKept);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        stmt->bind(1, before ? next_start - 3600 : since)
            .bind(2, before ? since : next_start)
            .bind(3, to_wire(JobStatus::Failed))
            .bind(4, to_wire(JobStatus::Timeout))
            .bind(5, before ? next_hour - 1 : next_hour)
            .bind(6, detail::last_hour());
        auto counts = read(*stmt, true);
        if (!counts) return std::unexpected(std::move(counts.error()));
        if (*counts) return **counts;
    }
    auto stmt = impl_->statement(kJobsSince);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, since).bind(2, to_wire(JobStatus::Failed)).bind(3, to_wire(JobStatus::Timeout));
    auto counts = read(*stmt, false);
    if (!counts) return std::unexpected(std::move(counts.error()));
    return **counts;
}

std::map<std::string, std::int64_t> QueueReader::last_activity_by_tenant() {
    std::map<std::string, std::int64_t> out;
    if (!impl_->conn) return out;
    auto stmt = impl_->statement(kLastActivityByTenant);
    if (!stmt) return out;
    for (;;) {
        auto more = impl_->noted(stmt->step());
        if (!more || !*more) break;
        auto tenant = column_text(stmt->raw(), 0);
        auto ts = column_int(stmt->raw(), 1);
        if (!tenant || !ts) continue;  // an unreadable row is skipped; the next one is read
        out[std::move(*tenant)] = *ts;
    }
    return out;
}

std::expected<std::vector<JobRow>, QueueError> QueueReader::recent_jobs(std::uint32_t limit) {
    if (!impl_->conn) return std::vector<JobRow>{};
    return impl_->noted(detail::recent_jobs(*impl_->conn, limit));
}

std::expected<std::vector<ResultRow>, QueueError> QueueReader::recent_results(std::uint32_t limit) {
    if (!impl_->conn) return std::vector<ResultRow>{};
    return impl_->noted(detail::recent_results(*impl_->conn, limit));
}

std::expected<void, QueueError> QueueReader::visit_recent_results(std::uint32_t limit,
                                                                  const std::function<void(const ResultView&)>& visit) {
    if (!impl_->conn) return {};
    return impl_->noted(detail::visit_recent_results(*impl_->conn, limit, visit));
}

std::expected<ChangeMark, QueueError> QueueReader::change_mark() {
    if (!impl_->conn) return ChangeMark{impl_->number, 0};
    // Changes with every commit of another connection; this one only reads.
    auto stmt = impl_->statement("PRAGMA data_version");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto version = impl_->noted(single_count(*stmt));
    if (!version) return std::unexpected(std::move(version.error()));
    return ChangeMark{impl_->number, *version};
}

std::map<std::string, std::int64_t> QueueReader::last_activity_of(const std::vector<std::string>& tenant_ids) {
    std::map<std::string, std::int64_t> out;
    if (!impl_->conn || tenant_ids.empty()) return out;
    auto newest_job = impl_->statement(kNewestJobOfTenant);
    auto newest_upload = impl_->statement(kNewestUploadOfTenant);
    if (!newest_job || !newest_upload) return out;
    for (const auto& tenant : tenant_ids) {
        std::optional<std::int64_t> latest;
        newest_job->bind(1, tenant);
        if (auto row = impl_->noted(newest_job->step()); row && *row) {
            if (auto ts = column_opt_int(newest_job->raw(), 0)) latest = *ts;
        }
        newest_job->reset();
        newest_upload->bind(1, tenant).bind(2, latest.value_or(std::numeric_limits<std::int64_t>::min()));
        if (auto row = impl_->noted(newest_upload->step()); row && *row) {
            if (auto ts = column_int(newest_upload->raw(), 0)) latest = *ts;
        }
        newest_upload->reset();
        if (latest) out[tenant] = *latest;
    }
    return out;
}

// The path readers of one figure each: a reader for the one call.

std::expected<std::uint64_t, QueueError> Queue::open_job_count(const std::filesystem::path& path) {
    auto reader = QueueReader::open(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto open = reader->open_jobs();
    if (!open) return std::unexpected(std::move(open.error()));
    return open->total;
}

std::uint64_t Queue::unassigned_pending_count(const std::filesystem::path& path) {
    auto reader = QueueReader::open(path);
    if (!reader) return 0;
    return reader->unassigned_pending_count().value_or(0);
}

std::pair<std::uint64_t, std::uint64_t> Queue::jobs_since(const std::filesystem::path& path, std::int64_t since) {
    auto reader = QueueReader::open(path);
    if (!reader) return {0, 0};
    return reader->jobs_since(since).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
}

std::expected<std::map<std::string, std::int64_t>, QueueError> Queue::open_jobs_by_tenant(
    const std::filesystem::path& path) {
    auto reader = QueueReader::open(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto open = reader->open_jobs();
    if (!open) return std::unexpected(std::move(open.error()));
    return std::move(open->by_tenant);
}

std::map<std::string, std::int64_t> Queue::last_activity_by_tenant(const std::filesystem::path& path) {
    auto reader = QueueReader::open(path);
    if (!reader) return {};
    return reader->last_activity_by_tenant();
}

}  // namespace proxy_core::queue
