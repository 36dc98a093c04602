// The rows that the queue's queries answer, one field per column in column order, and the stored
// text forms of the match state. The mappers read the current row of a statement (a raw sqlite3
// statement or a SQLiteCpp one) that selects the columns in the documented order. A stored value of the wrong kind (a text where an integer belongs,
// NULL in a required column, a text that is not valid UTF-8) is a `QueueError::Sqlite`; a value of
// the right kind that the row cannot take (an id that is no UUID, an unknown status) is
// `QueueError::Corrupt` with the column's text. Nothing is repaired or skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/queue/error.hpp"
#include "proxy_core/util/uuid.hpp"
#include "proxy_core/records/job_status.hpp"

struct sqlite3_stmt;
namespace SQLite {
class Statement;
}

namespace proxy_core::queue {

using records::JobStatus;

// Whether a result waits for its customer lookup, has a customer, or waits for an assignment by hand.
// A small class around the enumeration so that the stored text forms are its own members
// (MatchState::from_wire, state.as_str()); it converts to and from the enumeration, so it is used
// like one (MatchState::Pending, ==, switch).
class MatchState {
public:
    enum Value : unsigned char {
        Pending,  // every new result; the column default
        Assigned,  // a customer is assigned
        Open,  // left for assignment by hand
    };

    constexpr MatchState() = default;
    constexpr MatchState(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly "pending", "assigned" or "open", byte for byte; anything else gives none.
    static std::optional<MatchState> from_wire(std::string_view text);
    // "pending", "assigned", "open".
    std::string_view as_str() const;

private:
    Value value_ = Pending;
};

// The same two as free functions, in the style of records::to_wire / job_status_from_wire.
std::string_view as_str(MatchState state);
std::optional<MatchState> match_state_from_wire(std::string_view text);

// Columns, in order: uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id.
struct JobRow {
    Uuid uuid;
    std::string device_id;
    std::string payload_json;
    JobStatus status = JobStatus::Received;
    std::optional<std::string> error;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> tenant_id;

    static std::expected<JobRow, QueueError> from_row(sqlite3_stmt* row);
    static std::expected<JobRow, QueueError> from_row(const SQLite::Statement& row);
    friend bool operator==(const JobRow&, const JobRow&) = default;
};

// The 18 columns of `results` in table order (kResultColumns).
struct ResultRow {
    Uuid uuid;
    std::optional<Uuid> job_uuid;
    std::string device_id;
    std::string values_json;
    std::string attachments_json;
    std::optional<std::int64_t> uploaded_at;
    std::optional<std::string> patient_match_json;
    std::optional<std::string> notes_json;
    std::optional<std::string> tenant_id;
    MatchState match_state = MatchState::Pending;
    std::optional<std::string> customer_ref;
    std::optional<std::string> customer_label;
    std::optional<std::string> customer_url;
    std::optional<std::string> patient_ref;
    std::optional<std::string> patient_svnr;
    std::int64_t created_at = 0;
    std::optional<std::string> upload_error;
    std::optional<std::string> skipped_files_json;

    static std::expected<ResultRow, QueueError> from_row(sqlite3_stmt* row);
    static std::expected<ResultRow, QueueError> from_row(const SQLite::Statement& row);
    friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

// A stored result as it lies in its row: the texts are views into the row being read, valid only
// until the reader moves on. For a reader that looks at each row once while reading (the results
// list), so that no column is copied; checked as ResultRow::from_row checks, with the same errors.
struct ResultView {
    Uuid uuid;
    std::optional<Uuid> job_uuid;
    std::string_view device_id;
    std::string_view values_json;
    std::string_view attachments_json;
    std::optional<std::int64_t> uploaded_at;
    std::optional<std::string_view> patient_match_json;
    std::optional<std::string_view> notes_json;
    std::optional<std::string_view> tenant_id;
    MatchState match_state = MatchState::Pending;
    std::optional<std::string_view> customer_ref;
    std::optional<std::string_view> customer_label;
    std::optional<std::string_view> customer_url;
    std::optional<std::string_view> patient_ref;
    std::optional<std::string_view> patient_svnr;
    std::int64_t created_at = 0;
    std::optional<std::string_view> upload_error;
    std::optional<std::string_view> skipped_files_json;

    static std::expected<ResultView, QueueError> from_row(sqlite3_stmt* row);
    // A stored row seen as a view; valid while `row` is.
    static ResultView of(const ResultRow& row);
};

// Columns, in order: id, job_id, status, created_at. Always read for one account, so the account
// is not part of the entry.
struct StatusQueueEntry {
    std::int64_t id = 0;
    Uuid job_id;
    JobStatus status = JobStatus::Received;
    std::int64_t created_at = 0;

    static std::expected<StatusQueueEntry, QueueError> from_row(sqlite3_stmt* row);
    static std::expected<StatusQueueEntry, QueueError> from_row(const SQLite::Statement& row);
    friend bool operator==(const StatusQueueEntry&, const StatusQueueEntry&) = default;
};

// The column lists every row query selects.
inline constexpr std::string_view kJobColumns =
    "uuid, device_id, payload_json, status, error, created_at, updated_at, tenant_id";
inline constexpr std::string_view kResultColumns =
    "uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, patient_match_json, notes_json, "
    "tenant_id, match_state, customer_ref, customer_label, customer_url, patient_ref, patient_svnr, created_at, "
    "upload_error, skipped_files_json";

}  // namespace proxy_core::queue
