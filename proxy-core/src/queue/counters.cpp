// Statistics of the whole queue database.
#include "proxy_core/queue/counters.hpp"

#include "proxy_core/queue/queue.hpp"

#include "queue/counting.hpp"
#include "queue/impl.hpp"

namespace proxy_core::queue {

using detail::as_count;
using detail::column_int;
using detail::column_opt_int;
using detail::column_text;
using detail::Connection;
using detail::single_count;

namespace {

// Reads (text, count) rows into a map.
std::expected<std::map<std::string, std::uint64_t>, QueueError> count_map(Connection& conn, std::string_view sql) {
    // No rows give an empty map. The first step or column that fails ends the read with its error,
    // and the rows gathered so far are dropped.
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::map<std::string, std::uint64_t> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto key = column_text(stmt->raw(), 0);
        if (!key) return std::unexpected(std::move(key.error()));
        auto n = column_int(stmt->raw(), 1);
        if (!n) return std::unexpected(std::move(n.error()));
        // Assigns instead of adding, so the query must yield each key once; the callers ensure
        // that by grouping on the first column.
        out[std::move(*key)] = as_count(*n);
    }
    return out;
}

}  // namespace

// The keys are the same for every database: empty maps become {} and missing times null, so a
// reader need not test whether a key exists.
nlohmann::json to_json(const QueueCounters& c) {
    nlohmann::json out = nlohmann::json::object();
    out["job_status_queue_pending"] = c.job_status_queue_pending;
    // Made an object up front, since a json value that no entry is added to would otherwise stay
    // null.
    out["jobs_by_binding"] = nlohmann::json::object();
    for (const auto& [k, v] : c.jobs_by_binding) out["jobs_by_binding"][k] = v;
    out["jobs_by_status"] = nlohmann::json::object();
    for (const auto& [k, v] : c.jobs_by_status) out["jobs_by_status"][k] = v;
    out["newest_job_created_at"] =
        c.newest_job_created_at ? nlohmann::json(*c.newest_job_created_at) : nlohmann::json();
    out["oldest_job_created_at"] =
        c.oldest_job_created_at ? nlohmann::json(*c.oldest_job_created_at) : nlohmann::json();
    out["results_pending_upload"] = c.results_pending_upload;
    return out;
}

// The form nlohmann::json looks up by argument type for its own conversions; forwarding keeps both
// forms identical.
void to_json(nlohmann::json& out, const QueueCounters& counters) { out = to_json(counters); }

// The first query that fails ends the call with its error, so a half-filled QueueCounters is never
// returned.
std::expected<QueueCounters, QueueError> Queue::counters(const std::filesystem::path& path) {
    auto conn = detail::open_read_only(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    QueueCounters c;
    auto by_status = count_map(*conn, "SELECT status, COUNT(*) FROM jobs GROUP BY status");
    if (!by_status) return std::unexpected(std::move(by_status.error()));
    c.jobs_by_status = std::move(*by_status);
    // GROUP BY 1 groups by the result of COALESCE, so jobs without a tenant_id and jobs with an
    // empty one share the key "": two of the former and one of the latter give 3.
    auto by_binding = count_map(*conn, "SELECT COALESCE(tenant_id, ''), COUNT(*) FROM jobs GROUP BY 1");
    if (!by_binding) return std::unexpected(std::move(by_binding.error()));
    c.jobs_by_binding = std::move(*by_binding);
    {
        // A result counts as pending for as long as its uploaded_at is NULL.
        auto stmt = conn->prepare("SELECT COUNT(*) FROM results WHERE uploaded_at IS NULL");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto n = single_count(*stmt);
        if (!n) return std::unexpected(std::move(n.error()));
        c.results_pending_upload = as_count(*n);
    }
    {
        auto stmt = conn->prepare("SELECT COUNT(*) FROM job_status_queue");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto n = single_count(*stmt);
        if (!n) return std::unexpected(std::move(n.error()));
        c.job_status_queue_pending = as_count(*n);
    }
    {
        auto stmt = conn->prepare("SELECT MIN(created_at), MAX(created_at) FROM jobs");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // An aggregate without GROUP BY yields one row even for an empty table, so no row at all
        // is an error.
        if (!*row) return std::unexpected(QueueError::sqlite(SQLITE_ERROR, "query returned no rows"));
        auto oldest = column_opt_int(stmt->raw(), 0);
        if (!oldest) return std::unexpected(std::move(oldest.error()));
        auto newest = column_opt_int(stmt->raw(), 1);
        if (!newest) return std::unexpected(std::move(newest.error()));
        // The outer layer, checked above, held the read error; what remains is optional and empty
        // when jobs has no rows, because MIN and MAX are then NULL.
        c.oldest_job_created_at = *oldest;
        c.newest_job_created_at = *newest;
    }
    return c;
}

}  // namespace proxy_core::queue
