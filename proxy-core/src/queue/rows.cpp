/*
 * Turns rows of the jobs, results and job_status_queue tables into typed values, and match states
 * into their stored text and back. Each from_row wraps its statement in a function that hands out
 * cells by index, and one mapper per kind of row reads through it, whichever SQLite interface the
 * caller uses. Results are first mapped to a ResultView whose texts point into the row's memory;
 * ResultRow copies them out of that view. Mapping ends at the first column that fails and returns
 * its error. The indexes rely on the column order of the SELECT behind the statement.
 */
#include "proxy_core/queue/rows.hpp"

#include <exception>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "queue/sqlite.hpp"

namespace proxy_core::queue {

using detail::column_int;
using detail::column_opt_int;
using detail::column_opt_text;
using detail::column_text;

// These texts are what the database stores, so they have to agree with from_wire. The switch has
// no default, which lets a compiler warn about a state that was added but not handled.
std::string_view MatchState::as_str() const {
    switch (value_) {
        case Pending: return "pending";
        case Assigned: return "assigned";
        case Open: return "open";
    }
    // Only a value outside the enumeration gets here.
    return "pending";
}

// The match is exact, including case. An unknown text gives no state, which map_result_view
// reports as a corrupt row instead of assuming one.
std::optional<MatchState> MatchState::from_wire(std::string_view text) {
    if (text == "pending") return MatchState::Pending;
    if (text == "assigned") return MatchState::Assigned;
    if (text == "open") return MatchState::Open;
    return std::nullopt;
}

std::string_view as_str(MatchState state) { return state.as_str(); }

std::optional<MatchState> match_state_from_wire(std::string_view text) { return MatchState::from_wire(text); }

// Each reader returns early with the first failing column; the macro keeps the column list readable.
#define QUEUE_READ(target, expr)                                        \
    do {                                                                \
        auto value_ = (expr);                                           \
        if (!value_) return std::unexpected(std::move(value_.error())); \
        (target) = std::move(*value_);                                  \
    } while (false)

namespace {

// A UUID column, read without a copy of its text: a text that parses is plain ASCII, which
// column_text would hand over unchanged. Anything else goes through column_text, for its error or
// for the text that the Corrupt error names.
std::expected<Uuid, QueueError> uuid_column(const detail::Cell& cell, std::string_view what) {
    // Only a text cell has its `text` filled in, so the type is looked at before parsing.
    if (cell.type == SQLITE_TEXT) {
        if (auto id = Uuid::parse(cell.text)) return *id;
    }
    // Reached by a cell of another type and by a text that is no UUID. column_text gives the error
    // for the first; a text it can read ends as Corrupt below.
    auto text = column_text(cell);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::unexpected(QueueError::corrupt(fmt::format("{}: {}", what, *text)));
}

// The mappers read their row through `cell(index)`, so that a raw statement and a SQLiteCpp
// statement are read by the same code.
template <typename Cells>
std::expected<JobRow, QueueError> map_job(const Cells& cell) {
    // Expects uuid, device_id, payload_json, status, error, created_at, updated_at and tenant_id
    // as columns 0 to 7. The id and the status are read first, so their errors win when several
    // columns are bad.
    JobRow job;
    QUEUE_READ(job.uuid, uuid_column(cell(0), "Ungültige UUID in jobs"));
    std::string status_text;
    QUEUE_READ(status_text, column_text(cell(3)));
    auto status = records::job_status_from_wire(status_text);
    // A status this code does not know fails the whole row; there is no fallback state.
    if (!status) {
        return std::unexpected(
            QueueError::corrupt(fmt::format("Unbekannter Status-Wire-Wert in jobs: {}", status_text)));
    }
    job.status = *status;
    QUEUE_READ(job.device_id, column_text(cell(1)));
    QUEUE_READ(job.payload_json, column_text(cell(2)));
    QUEUE_READ(job.error, column_opt_text(cell(4)));
    QUEUE_READ(job.created_at, column_int(cell(5)));
    QUEUE_READ(job.updated_at, column_int(cell(6)));
    QUEUE_READ(job.tenant_id, column_opt_text(cell(7)));
    return job;
}

// The texts are views into SQLite's memory for the current row. They become invalid once the
// statement is stepped, reset or finalized.
template <typename Cells>
std::expected<ResultView, QueueError> map_result_view(const Cells& cell) {
    ResultView r;
    QUEUE_READ(r.uuid, uuid_column(cell(0), "Ungültige UUID in results"));
    // NULL is allowed and leaves job_uuid as it was initialised. Any other value has to be a valid
    // UUID, or the row is corrupt.
    if (const detail::Cell job = cell(1); job.type != SQLITE_NULL) {
        QUEUE_READ(r.job_uuid, uuid_column(job, "Ungültige job_uuid in results"));
    }
    std::string_view state_text;
    QUEUE_READ(state_text, detail::column_text_view(cell(9)));
    auto state = MatchState::from_wire(state_text);
    if (!state) {
        // The message copies the text, so the error stays valid after the row's memory is gone.
        return std::unexpected(
            QueueError::corrupt(fmt::format("Unbekannter match_state-Wert in results: {}", state_text)));
    }
    r.match_state = *state;
    QUEUE_READ(r.device_id, detail::column_text_view(cell(2)));
    QUEUE_READ(r.values_json, detail::column_text_view(cell(3)));
    QUEUE_READ(r.attachments_json, detail::column_text_view(cell(4)));
    QUEUE_READ(r.uploaded_at, column_opt_int(cell(5)));
    QUEUE_READ(r.patient_match_json, detail::column_opt_text_view(cell(6)));
    QUEUE_READ(r.notes_json, detail::column_opt_text_view(cell(7)));
    QUEUE_READ(r.tenant_id, detail::column_opt_text_view(cell(8)));
    QUEUE_READ(r.customer_ref, detail::column_opt_text_view(cell(10)));
    QUEUE_READ(r.customer_label, detail::column_opt_text_view(cell(11)));
    QUEUE_READ(r.customer_url, detail::column_opt_text_view(cell(12)));
    QUEUE_READ(r.patient_ref, detail::column_opt_text_view(cell(13)));
    QUEUE_READ(r.patient_svnr, detail::column_opt_text_view(cell(14)));
    QUEUE_READ(r.created_at, column_int(cell(15)));
    QUEUE_READ(r.upload_error, detail::column_opt_text_view(cell(16)));
    QUEUE_READ(r.skipped_files_json, detail::column_opt_text_view(cell(17)));
    return r;
}

// A missing value stays missing and an empty text stays an empty text; the two mean different
// things in the columns.
std::optional<std::string> owned(const std::optional<std::string_view>& text) {
    return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}

// The view points into the argument, so it must not be given a temporary string.
std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Goes through map_result_view, so both kinds of result apply the same checks, and copies each
// text while the row is still current. A new field has to be added here and in ResultView::of as
// well.
template <typename Cells>
std::expected<ResultRow, QueueError> map_result(const Cells& cell) {
    auto v = map_result_view(cell);
    if (!v) return std::unexpected(std::move(v.error()));
    ResultRow r;
    r.uuid = v->uuid;
    r.job_uuid = v->job_uuid;
    r.device_id = std::string(v->device_id);
    r.values_json = std::string(v->values_json);
    r.attachments_json = std::string(v->attachments_json);
    r.uploaded_at = v->uploaded_at;
    r.patient_match_json = owned(v->patient_match_json);
    r.notes_json = owned(v->notes_json);
    r.tenant_id = owned(v->tenant_id);
    r.match_state = v->match_state;
    r.customer_ref = owned(v->customer_ref);
    r.customer_label = owned(v->customer_label);
    r.customer_url = owned(v->customer_url);
    r.patient_ref = owned(v->patient_ref);
    r.patient_svnr = owned(v->patient_svnr);
    r.created_at = v->created_at;
    r.upload_error = owned(v->upload_error);
    r.skipped_files_json = owned(v->skipped_files_json);
    return r;
}

template <typename Cells>
std::expected<StatusQueueEntry, QueueError> map_status_entry(const Cells& cell) {
    StatusQueueEntry e;
    QUEUE_READ(e.id, column_int(cell(0)));
    std::string job_text;
    QUEUE_READ(job_text, column_text(cell(1)));
    auto job = Uuid::parse(job_text);
    if (!job) {
        return std::unexpected(QueueError::corrupt(fmt::format("Ungültige job_id in job_status_queue: {}", job_text)));
    }
    e.job_id = *job;
    std::string status_text;
    QUEUE_READ(status_text, column_text(cell(2)));
    auto status = records::job_status_from_wire(status_text);
    if (!status) {
        return std::unexpected(
            QueueError::corrupt(fmt::format("Unbekannter Status-Wire-Wert in job_status_queue: {}", status_text)));
    }
    e.status = *status;
    QUEUE_READ(e.created_at, column_int(cell(3)));
    return e;
}

// Keeps only the pointer; the returned function may be used as long as the statement stands on
// this row.
auto raw_cells(sqlite3_stmt* row) {
    return [row](int index) { return detail::cell_of(row, index); };
}

// SQLiteCpp answers a read without a current row, or of a column that is not there, with an
// exception; here it becomes the error value every other failure is.
auto cpp_cells(const SQLite::Statement& row) {
    // Holds the statement by reference. The Column object ends with each call, but the text and
    // the name belong to the statement, so the cell's pointers outlive it.
    return [&row](int index) {
        SQLite::Column column = row.getColumn(index);
        detail::Cell cell;
        cell.index = index;
        cell.type = column.getType();
        cell.name = column.getName();
        if (cell.type == SQLITE_TEXT) {
            const char* data = column.getText(nullptr);
            // The length comes from SQLite, so a text with a NUL character inside is not cut
            // short. It is asked for after getText, because fetching the text may convert it and
            // change its size.
            cell.text = data != nullptr ? std::string_view(data, static_cast<std::size_t>(column.getBytes()))
                                        : std::string_view();
        } else if (cell.type == SQLITE_INTEGER) {
            cell.integer = column.getInt64();
        }
        // NULL, floating-point and blob cells carry only their index, type and name; the column
        // readers judge by the type.
        return cell;
    };
}

// The explicit return type is that of the mapper, so the error values built in the handlers
// convert to it. SQLite::Exception is caught first because it derives from std::exception.
template <typename Map>
auto guarded(Map&& map) -> decltype(map()) {
    try {
        return map();
    } catch (const SQLite::Exception& e) {
        // Exceptions that SQLiteCpp raises on its own, such as for a missing row, carry no
        // positive SQLite code; they are reported as SQLITE_MISUSE.
        return std::unexpected(
            QueueError::sqlite(e.getExtendedErrorCode() > 0 ? e.getExtendedErrorCode() : SQLITE_MISUSE, e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(QueueError::sqlite(SQLITE_MISUSE, e.what()));
    }
}

}  // namespace

std::expected<JobRow, QueueError> JobRow::from_row(sqlite3_stmt* row) { return map_job(raw_cells(row)); }

std::expected<JobRow, QueueError> JobRow::from_row(const SQLite::Statement& row) {
    return guarded([&] { return map_job(cpp_cells(row)); });
}

std::expected<ResultRow, QueueError> ResultRow::from_row(sqlite3_stmt* row) { return map_result(raw_cells(row)); }

// The returned row owns its texts and stays valid when the statement moves on.
std::expected<ResultRow, QueueError> ResultRow::from_row(const SQLite::Statement& row) {
    return guarded([&] { return map_result(cpp_cells(row)); });
}

// Returns views, so the caller has to finish with them before the next step of the statement.
std::expected<ResultView, QueueError> ResultView::from_row(sqlite3_stmt* row) {
    return map_result_view(raw_cells(row));
}

// Lets a stored ResultRow be passed where a view is expected, without copying its texts. The row
// has to outlive the view and stay unchanged meanwhile.
ResultView ResultView::of(const ResultRow& row) {
    ResultView v;
    v.uuid = row.uuid;
    v.job_uuid = row.job_uuid;
    v.device_id = row.device_id;
    v.values_json = row.values_json;
    v.attachments_json = row.attachments_json;
    v.uploaded_at = row.uploaded_at;
    v.patient_match_json = viewed(row.patient_match_json);
    v.notes_json = viewed(row.notes_json);
    v.tenant_id = viewed(row.tenant_id);
    v.match_state = row.match_state;
    v.customer_ref = viewed(row.customer_ref);
    v.customer_label = viewed(row.customer_label);
    v.customer_url = viewed(row.customer_url);
    v.patient_ref = viewed(row.patient_ref);
    v.patient_svnr = viewed(row.patient_svnr);
    v.created_at = row.created_at;
    v.upload_error = viewed(row.upload_error);
    v.skipped_files_json = viewed(row.skipped_files_json);
    return v;
}

// Expects id, job_id, status and created_at as columns 0 to 3. An invalid job id or an unknown
// status makes the entry corrupt.
std::expected<StatusQueueEntry, QueueError> StatusQueueEntry::from_row(sqlite3_stmt* row) {
    return map_status_entry(raw_cells(row));
}

std::expected<StatusQueueEntry, QueueError> StatusQueueEntry::from_row(const SQLite::Statement& row) {
    return guarded([&] { return map_status_entry(cpp_cells(row)); });
}

#undef QUEUE_READ

}  // namespace proxy_core::queue
