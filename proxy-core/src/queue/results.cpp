// Results: storing, reading, matching, upload outcome, discarding and the retention purge.
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include <set>

#include "proxy_core/fsutil/remove_beneath.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/records/result.hpp"
#include "queue/impl.hpp"
#include "queue/json_columns.hpp"
#include "queue/result_insert.hpp"

namespace proxy_core::queue {

using detail::collect;
using detail::first_row;
using detail::Transaction;

namespace {

// The mappers in rows.cpp read these columns by position: uuid is 0, match_state 9,
// skipped_files_json 17. A column added or moved here has to move there too. It is a macro because
// only string literals can be joined with the rest of each SELECT at compile time.
#define QUEUE_RESULT_COLUMNS                                                                                      \
    "uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, patient_match_json, notes_json, "     \
    "tenant_id, match_state, customer_ref, customer_label, customer_url, patient_ref, patient_svnr, created_at, " \
    "upload_error, skipped_files_json"

// Compares the exact text, so even a different space stops the build; the two lists are edited
// together.
static_assert(std::string_view(QUEUE_RESULT_COLUMNS) == kResultColumns);

constexpr std::string_view kSelectResultByUuid = "SELECT " QUEUE_RESULT_COLUMNS " FROM results WHERE uuid = ?1";
// A row whose tenant_id is NULL matches no tenant here, since in SQL a comparison with NULL is not
// true; kSelectPending does return it.
constexpr std::string_view kSelectPendingForTenant =
    "SELECT " QUEUE_RESULT_COLUMNS " FROM results WHERE uploaded_at IS NULL AND tenant_id = ?1";
constexpr std::string_view kSelectPending = "SELECT " QUEUE_RESULT_COLUMNS " FROM results WHERE uploaded_at IS NULL";
// Several rows can share a created_at; the rowid breaks the tie, so that LIMIT cuts at a definite
// place.
constexpr std::string_view kSelectRecent =
    "SELECT " QUEUE_RESULT_COLUMNS " FROM results ORDER BY created_at DESC, rowid DESC LIMIT ?1";

#undef QUEUE_RESULT_COLUMNS

// Runs a single-row UPDATE by result id; no changed row is JobNotFound with that id.
template <typename Bind>
std::expected<void, QueueError> update_one(Queue::Impl& impl, std::string_view sql, const Uuid& id, Bind&& bind) {
    // Taken here for reset_match, set_upload_error, mark_uploaded and clear_skipped_files, which
    // do not lock themselves. It covers binding as well as running, because the cached statement
    // belongs to the shared connection.
    std::lock_guard lock(impl.mutex);
    auto stmt = impl.conn.cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // The callback has to bind every placeholder of the SQL, the id included; the `id` parameter
    // itself only serves the error below.
    bind(*stmt);
    auto changed = stmt->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    // SQLite counts the rows that the WHERE clause matched, even when the new values equal the old
    // ones. Zero therefore means that no row has this id, and repeating an update succeeds.
    if (*changed == 0) return std::unexpected(QueueError::job_not_found(id));
    return {};
}

// The name of a result's spool directory inside the spool directory: the id's canonical text. A
// stored id that is no UUID names no directory, so no stored text can steer a recursive removal
// outside the spool ("..", absolute or nested paths).
std::optional<std::string> result_spool_name(std::string_view id_text) {
    auto id = Uuid::parse(id_text);
    if (!id) return std::nullopt;
    return id->to_string();
}

// Removes a result's spool directory with everything in it. A symbolic link in its place is removed
// itself, never followed; links inside are removed as links. Failures are ignored: the row is gone
// and a later sweep of orphaned directories catches what is left.
void remove_spool_dir(const std::filesystem::path& spool_dir, const std::string& name) {
    (void)fsutil::remove_beneath(spool_dir, util::path_from_utf8(name), fsutil::RemoveMode::Tree);
}

// The last component of a stored path: trailing separators and "." components do not count, and a
// path ending in ".." or made of separators only has none.
std::optional<std::string> last_component(std::string_view path) {
    // Each round strips separators and then looks at the last name. "a/b/./" becomes "a/b/.", the
    // "." is cut off, "a/b/" becomes "a/b", and the answer is "b".
    while (!path.empty()) {
        while (!path.empty() && util::kPathSeparators.find(path.back()) != std::string_view::npos) {
            path.remove_suffix(1);
        }
        auto slash = path.find_last_of(util::kPathSeparators);
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == ".") {
            path.remove_suffix(1);
            continue;
        }
        // The name is empty when the path held nothing but separators. For ".." the text alone
        // does not tell which directory is meant.
        if (name.empty() || name == "..") return std::nullopt;
        return util::to_valid_utf8(name);
    }
    // Reached by an empty path and by one made of "." components, such as "./.", which the loop
    // shortens to nothing.
    return std::nullopt;
}

// Reads column 0 of each row only, so the statement has to select its text first.
std::expected<std::vector<std::string>, QueueError> collect_texts(detail::Statement& stmt) {
    return collect<std::string>(stmt, [](sqlite3_stmt* row) { return detail::column_text(row, 0); });
}

}  // namespace

// Takes the lock that insert_result_row expects its caller to hold.
std::expected<void, QueueError> Queue::insert_result(const NewResult& r) {
    std::lock_guard lock(impl_->mutex);
    return detail::insert_result_row(impl_->conn, r);
}

// The columns for the customer, the upload error and the skipped files are not named in the
// INSERT, so a new row starts with their column defaults.
std::expected<void, QueueError> detail::insert_result_row(detail::Connection& conn, const NewResult& r) {
    auto stmt = conn.cached(
        "INSERT OR IGNORE INTO results\n"
        "    (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, patient_match_json, notes_json,\n"
        "     tenant_id, match_state, patient_ref, patient_svnr, created_at, source_digest)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Keeps a missing value apart from an empty text. The view points into `r`, which outlives the
    // execute() below.
    auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    // uploaded_at is a literal NULL in sixth place, so from there on the parameter numbers are one
    // behind the column positions: patient_match_json is the seventh column but ?6, and
    // source_digest the fourteenth but ?13.
    auto done = stmt->bind(1, r.uuid)
                    .bind(2, r.job_uuid)
                    .bind(3, r.device_id)
                    .bind(4, r.values_json)
                    .bind(5, r.attachments_json)
                    .bind(6, opt(r.patient_match_json))
                    .bind(7, opt(r.notes_json))
                    .bind(8, r.tenant_id)
                    .bind(9, as_str(MatchState::Pending))
                    .bind(10, opt(r.patient_ref))
                    .bind(11, opt(r.patient_svnr))
                    .bind(12, r.created_at)
                    .bind(13, opt(r.source_digest))
                    .execute();
    // The number of inserted rows is not passed on. A row that OR IGNORE skipped because of a
    // conflict with a stored one also counts as success, and the stored row stays as it was.
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// An unknown id gives an empty optional, not an error; an error means that the query failed or the
// row could not be mapped.
std::expected<std::optional<ResultRow>, QueueError> Queue::get_result(const Uuid& id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(kSelectResultByUuid);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    return first_row<ResultRow>(*stmt);
}

// The rows come in no promised order, as the SELECT has no ORDER BY. They own their texts and can
// be used after the lock is gone.
std::expected<std::vector<ResultRow>, QueueError> Queue::pending_results_for_tenant(std::string_view tenant_id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(kSelectPendingForTenant);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, tenant_id);
    return collect<ResultRow>(*stmt);
}

// Covers all tenants, rows without a tenant, and every match state; the only condition is that no
// upload time is set.
std::expected<std::vector<ResultRow>, QueueError> Queue::pending_results() {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(kSelectPending);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return collect<ResultRow>(*stmt);
}

std::expected<bool, QueueError> Queue::result_exists(const Uuid& id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached("SELECT COUNT(*) FROM results WHERE uuid = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    auto count = first_row<std::int64_t>(*stmt, [](sqlite3_stmt* row) { return detail::column_int(row, 0); });
    if (!count) return std::unexpected(std::move(count.error()));
    // COUNT(*) answers with exactly one row, so the fallback to 0 only satisfies the optional.
    return count->value_or(0) > 0;
}

// Looks up whether a source was already stored for this device. If several rows carry the same
// digest, the one with the lowest rowid is returned; rows stored without a digest never match.
std::expected<std::optional<Uuid>, QueueError> Queue::result_for_source(std::string_view device_id,
                                                                        std::string_view source_digest) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached(
        "SELECT uuid FROM results WHERE device_id = ?1 AND source_digest = ?2 ORDER BY rowid LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, device_id).bind(2, source_digest);
    return first_row<Uuid>(*stmt, [](sqlite3_stmt* row) -> std::expected<Uuid, QueueError> {
        auto text = detail::column_text(row, 0);
        if (!text) return std::unexpected(std::move(text.error()));
        auto id = Uuid::parse(*text);
        // An error rather than an empty answer, which would look like a source that was never
        // stored.
        if (!id) return std::unexpected(QueueError::corrupt(fmt::format("Ungültige UUID in results: {}", *text)));
        return *id;
    });
}

// False means that nothing was changed, either because the id is unknown or because the result is
// already uploaded; the caller cannot tell the two apart.
std::expected<bool, QueueError> Queue::set_result_tenant(const Uuid& id, std::string_view tenant_id) {
    std::lock_guard lock(impl_->mutex);
    auto stmt = impl_->conn.cached("UPDATE results SET tenant_id = ?1 WHERE uuid = ?2 AND uploaded_at IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto changed = stmt->bind(1, tenant_id).bind(2, id).execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
}

// Assigns a customer to a result that is not uploaded and is either still pending or open, or has
// failed to upload. An assigned result without an upload error is left alone and gives false; one
// with an error takes the new customer and loses the error. A missing label or URL overwrites the
// earlier one.
std::expected<bool, QueueError> Queue::assign_customer(const Uuid& id, std::string_view customer_ref,
                                                       std::optional<std::string_view> customer_label,
                                                       std::optional<std::string_view> customer_url) {
    std::lock_guard lock(impl_->mutex);
    // The WHERE clause sees the values from before the update, so clearing upload_error here does
    // not keep the row from matching on it.
    auto stmt = impl_->conn.cached(
        "UPDATE results SET customer_ref = ?1, customer_label = ?2, customer_url = ?3, match_state = ?4, "
        "upload_error = NULL WHERE uuid = ?5 AND uploaded_at IS NULL AND (match_state IN (?6, ?7) OR upload_error "
        "IS NOT NULL)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto changed = stmt->bind(1, customer_ref)
                       .bind(2, customer_label)
                       .bind(3, customer_url)
                       .bind(4, as_str(MatchState::Assigned))
                       .bind(5, id)
                       .bind(6, as_str(MatchState::Pending))
                       .bind(7, as_str(MatchState::Open))
                       .execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
}

// The customer columns are emptied in the same UPDATE that sets the state, so no reader sees the
// new state beside the old customer. upload_error keeps its value.
std::expected<void, QueueError> Queue::reset_match(const Uuid& id, MatchState state) {
    return update_one(*impl_,
                      "UPDATE results SET match_state = ?1, customer_ref = NULL, customer_label = NULL, "
                      "customer_url = NULL WHERE uuid = ?2",
                      id, [&](detail::Statement& s) { s.bind(1, as_str(state)).bind(2, id); });
}

// The row keeps its empty upload time and so stays among the pending results. The stored error
// also lets assign_customer change a result that is already assigned.
std::expected<void, QueueError> Queue::set_upload_error(const Uuid& id, std::string_view error) {
    return update_one(*impl_, "UPDATE results SET upload_error = ?1 WHERE uuid = ?2", id,
                      [&](detail::Statement& s) { s.bind(1, error).bind(2, id); });
}

// The upload time takes the row out of both pending queries. From then on set_result_tenant,
// assign_customer and discard_result leave it alone, and purge_uploaded_results can find it.
std::expected<void, QueueError> Queue::mark_uploaded(const Uuid& id, std::int64_t uploaded_at) {
    return update_one(*impl_, "UPDATE results SET uploaded_at = ?1 WHERE uuid = ?2", id,
                      [&](detail::Statement& s) { s.bind(1, uploaded_at).bind(2, id); });
}

// purge_uploaded_results reads this column to decide whether an uploaded result has to stay.
std::expected<void, QueueError> Queue::clear_skipped_files(const Uuid& id) {
    return update_one(*impl_, "UPDATE results SET skipped_files_json = NULL WHERE uuid = ?1", id,
                      [&](detail::Statement& s) { s.bind(1, id); });
}

// Stores the whole list of skipped files and takes those that cannot be retried out of the
// attachments. With attachments a/x.pdf and a/y.pdf, x.pdf rejected for good and y.pdf retryable,
// the row keeps a/y.pdf, a/x.pdf is returned, and both entries are in skipped_files_json. The
// files themselves are not touched here.
std::expected<std::vector<std::filesystem::path>, QueueError> Queue::apply_rejected_attachments(
    const Uuid& id, ListRef<records::SkippedFile> skipped) {
    std::set<std::string, std::less<>> rejected;
    for (const auto& entry : skipped) {
        if (!entry.retryable) rejected.insert(entry.file);
    }

    std::lock_guard lock(impl_->mutex);
    // Takes SQLite's write lock before the read, so no other connection can change the attachments
    // between the SELECT and the UPDATE that is computed from it.
    auto tx = Transaction::begin_immediate(impl_->conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::string attachments_text;
    {
        auto select = impl_->conn.cached("SELECT attachments_json FROM results WHERE uuid = ?1");
        if (!select) return std::unexpected(std::move(select.error()));
        select->bind(1, id);
        auto row = first_row<std::string>(*select, [](sqlite3_stmt* r) { return detail::column_text(r, 0); });
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(QueueError::job_not_found(id));  // the guard rolls back
        attachments_text = std::move(**row);
    }

    std::vector<std::string> kept;
    std::vector<std::filesystem::path> taken_out;
    if (auto paths = records::parse_string_list(attachments_text)) {
        for (auto& p : *paths) {
            // Only the last component is compared, because the rejected set holds the entries'
            // `file` texts while the row holds paths. A path without a usable name stays in the
            // row.
            auto name = last_component(p);
            if (name && rejected.contains(*name)) {
                taken_out.push_back(util::path_from_utf8(p));
            } else {
                kept.push_back(std::move(p));
            }
        }
    }
    // Retryable entries are written too, and the new list replaces the stored one instead of being
    // added to it.
    std::string skipped_text =
        records::write_skipped_files(std::vector<records::SkippedFile>(skipped.begin(), skipped.end()));
    auto kept_text = records::write_attachment_paths(kept);
    if (!kept_text) return std::unexpected(QueueError::json(kept_text.error().text()));

    // One UPDATE for both columns, so the skipped list and the remaining attachments change
    // together or not at all.
    auto update =
        impl_->conn.cached("UPDATE results SET skipped_files_json = ?1, attachments_json = ?2 WHERE uuid = ?3");
    if (!update) return std::unexpected(std::move(update.error()));
    if (auto done = update->bind(1, skipped_text).bind(2, *kept_text).bind(3, id).execute(); !done) {
        return std::unexpected(std::move(done.error()));
    }
    // The paths are handed out only after the commit; before it, a rollback could still bring back
    // a row that names them.
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return taken_out;
}

// Deletes a result that is not uploaded and returns the attachment paths it named. An empty
// optional means that no row was deleted, because the id is unknown or the result is uploaded; an
// empty list means that the row is gone but named no attachments.
std::expected<std::optional<std::vector<std::filesystem::path>>, QueueError> Queue::discard_result(const Uuid& id) {
    using Answer = std::optional<std::vector<std::filesystem::path>>;
    std::lock_guard lock(impl_->mutex);
    auto tx = Transaction::begin_immediate(impl_->conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::vector<std::string> texts;
    {
        // Has the same condition as the DELETE below. Inside the immediate transaction no other
        // writer can come between, so the paths read are those of the row deleted.
        auto select =
            impl_->conn.cached("SELECT attachments_json FROM results WHERE uuid = ?1 AND uploaded_at IS NULL");
        if (!select) return std::unexpected(std::move(select.error()));
        select->bind(1, id);
        auto rows = collect_texts(*select);
        if (!rows) return std::unexpected(std::move(rows.error()));
        texts = std::move(*rows);
    }
    auto del = impl_->conn.cached("DELETE FROM results WHERE uuid = ?1 AND uploaded_at IS NULL");
    if (!del) return std::unexpected(std::move(del.error()));
    auto deleted = del->bind(1, id).execute();
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    if (*deleted == 0) return Answer{};
    std::vector<std::filesystem::path> paths;
    for (const auto& text : texts) {
        for (auto& p : detail::parse_path_list_or_empty(text)) paths.push_back(std::move(p));
    }
    return Answer(std::move(paths));
}

// Deletes results uploaded longer ago than the retention, then their spool directories, and
// returns the number of rows. It is called without the lock, since the walk is given the mutex.
// Batches committed before an error stay deleted, but their count is not returned.
std::expected<std::uint64_t, QueueError> Queue::purge_uploaded_results(std::chrono::seconds retention, std::int64_t now,
                                                                       const std::filesystem::path& spool_dir) {
    const std::int64_t cutoff = detail::cutoff_before(now, static_cast<std::int64_t>(retention.count()));
    // Strictly before the cutoff; nothing is before the earliest time there is.
    if (cutoff == std::numeric_limits<std::int64_t>::min()) return 0;
    // Turns "before the cutoff" into the inclusive bound of the queries: with a cutoff of 900 it
    // is 899, and a row uploaded at 900 stays. The check above keeps the subtraction from
    // overflowing.
    const std::int64_t latest = cutoff - 1;
    // The uploaded results walked by upload time in idx_results_uploaded_at (?1 the latest upload
    // time that qualifies), in batches (impl.hpp).
#define QUEUE_UPLOADED_RESULT \
    "SELECT uploaded_at, rowid, uuid, skipped_files_json FROM results WHERE uploaded_at IS NOT NULL AND "
    // The first query starts the walk; the other two go on from a row's upload time (?3) and rowid
    // (?4). After the row at time 50 with rowid 7, the second takes the rows at 50 with a higher
    // rowid and the third the later times. No row is met twice, and rows kept because of retryable
    // files do not hold the walk up.
    static constexpr detail::BatchWalk kWalk{
        QUEUE_UPLOADED_RESULT "uploaded_at <= ?1 ORDER BY uploaded_at, rowid LIMIT ?5",
        QUEUE_UPLOADED_RESULT "uploaded_at = ?3 AND rowid > ?4 ORDER BY rowid LIMIT ?5",
        QUEUE_UPLOADED_RESULT "uploaded_at > ?3 AND uploaded_at <= ?1 ORDER BY uploaded_at, rowid LIMIT ?5",
    };
#undef QUEUE_UPLOADED_RESULT
    struct Candidate {
        // Kept as the stored text, so that a row whose id is no UUID can still be deleted.
        std::string uuid;
        std::optional<std::string> skipped;
    };
    std::uint64_t total = 0;
    std::vector<std::string> dirs;  // of the rows deleted in the batch under way
    auto walked = detail::walk_in_batches<Candidate>(
        impl_->mutex, impl_->conn, kWalk, 1, [&](detail::Statement& s, std::size_t) { s.bind(1, latest); },
        [](sqlite3_stmt* r) -> std::expected<Candidate, QueueError> {
            auto uuid = detail::column_text(r, 2);
            if (!uuid) return std::unexpected(std::move(uuid.error()));
            auto skipped = detail::column_opt_text(r, 3);
            if (!skipped) return std::unexpected(std::move(skipped.error()));
            return Candidate{std::move(*uuid), std::move(*skipped)};
        },
        [&](const Candidate& candidate) -> std::expected<void, QueueError> {
            // Retryable attachments may still be sent again: the result and its spool stay.
            if (has_retryable_skipped_file(candidate.skipped)) return {};
            auto del = impl_->conn.cached("DELETE FROM results WHERE uuid = ?1");
            if (!del) return std::unexpected(std::move(del.error()));
            auto deleted = del->bind(1, candidate.uuid).execute();
            if (!deleted) return std::unexpected(std::move(deleted.error()));
            // Counted before the batch is committed. If the walk fails, its error is returned
            // instead, so rows that a rollback restored are not reported.
            total += static_cast<std::uint64_t>(*deleted);
            // A row whose id gives no directory name is deleted all the same; only the removal of
            // a directory is left out.
            if (auto name = result_spool_name(candidate.uuid)) dirs.push_back(std::move(*name));
            return {};
        },
        [&] {
            // Only now are the batch's rows gone for good; removing earlier would lose the files of
            // rows that a failed commit brings back. The folders go without the lock: no row names
            // them now.
            for (const auto& name : dirs) remove_spool_dir(spool_dir, name);
            // The list is shared by all batches; without this the next one would try to remove the
            // same directories again.
            dirs.clear();
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return total;
}

std::expected<std::vector<ResultRow>, QueueError> detail::recent_results(Connection& conn, std::uint32_t limit) {
    auto stmt = conn.cached(kSelectRecent);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Widened before binding, so that a large limit such as 4294967295 stays positive; SQLite
    // takes a negative LIMIT as no limit.
    stmt->bind(1, static_cast<std::int64_t>(limit));
    return collect<ResultRow>(
        *stmt, [](sqlite3_stmt* row) { return ResultRow::from_row(row); }, limit);
}

// Hands the newest results to `visit` one by one without copying their texts. An error can come
// after some rows were already visited.
std::expected<void, QueueError> detail::visit_recent_results(Connection& conn, std::uint32_t limit,
                                                             const std::function<void(const ResultView&)>& visit) {
    auto stmt = conn.cached(kSelectRecent);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, static_cast<std::int64_t>(limit));
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        auto row = ResultView::from_row(stmt->raw());
        if (!row) return std::unexpected(std::move(row.error()));
        // The view's texts lie in the statement's memory and last only until the next step(), so
        // the visitor has to copy what it keeps.
        visit(*row);
    }
}

// Uses a read-only connection of its own for this one call, and so neither a Queue's connection
// nor its mutex.
std::expected<std::vector<ResultRow>, QueueError> Queue::recent_results(const std::filesystem::path& path,
                                                                        std::uint32_t limit) {
    auto conn = detail::open_read_only_if_present(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // No database file counts as no results, not as an error.
    if (!*conn) return std::vector<ResultRow>{};
    return detail::recent_results(**conn, limit);
}

}  // namespace proxy_core::queue
