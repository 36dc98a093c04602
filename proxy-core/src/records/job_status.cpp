#include "proxy_core/records/job_status.hpp"

namespace proxy_core::records {

std::string_view to_wire(JobStatus status) {
    switch (status) {
        case JobStatus::Received: return "received";
        case JobStatus::SentToDevice: return "sent_to_device";
        case JobStatus::AwaitingResult: return "awaiting_result";
        case JobStatus::ResultProcessed: return "result_processed";
        case JobStatus::Uploaded: return "uploaded";
        case JobStatus::Failed: return "failed";
        case JobStatus::Timeout: return "timeout";
        case JobStatus::Cancelled: return "cancelled";
    }
    return "received";
}

std::optional<JobStatus> job_status_from_wire(std::string_view text) {
    for (JobStatus s : kAllJobStatuses) {
        if (to_wire(s) == text) return s;
    }
    return std::nullopt;
}

bool is_final(JobStatus status) {
    return status == JobStatus::Uploaded || status == JobStatus::Failed || status == JobStatus::Timeout ||
           status == JobStatus::Cancelled;
}

}  // namespace proxy_core::records
