// The status of a job. Stored in the queue database and reported to the cloud as its wire string;
// the last four are final: no later status follows them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/json/writer.hpp"

namespace proxy_core::records {

enum class JobStatus {
    Received,
    SentToDevice,
    AwaitingResult,
    ResultProcessed,
    Uploaded,
    Failed,
    Timeout,
    Cancelled,
};

inline constexpr std::array<JobStatus, 8> kAllJobStatuses{
    JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult, JobStatus::ResultProcessed,
    JobStatus::Uploaded, JobStatus::Failed,       JobStatus::Timeout,        JobStatus::Cancelled,
};

// The wire string of a status ("received", "sent_to_device", ...).
std::string_view to_wire(JobStatus status);
// The status of an exact wire string; no case folding or trimming.
std::optional<JobStatus> job_status_from_wire(std::string_view text);
bool is_final(JobStatus status);

// In JSON a status is its wire string. Reading accepts exactly the eight strings; any other string is
// an InvalidValue error that lists them, any other JSON type a type error.
json::Status read_value(json::Reader& r, JobStatus& out);
void write_value(json::Writer& w, JobStatus status);

}  // namespace proxy_core::records
