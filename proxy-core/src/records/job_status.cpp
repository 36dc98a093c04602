/*
 * Maps job statuses to their wire text and back, and tells which of them end a job. to_wire holds
 * the one table of texts; the reverse lookup, the error message and the writer all use it, so
 * reading and writing cannot drift apart.
 */
#include "proxy_core/records/job_status.hpp"

#include <fmt/format.h>

#include "proxy_core/util/utf8.hpp"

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
    // Reached only by a value outside the enum. The switch has no default, which lets compilers
    // warn when a new status lacks a text.
    return "received";
}

// Searches kAllJobStatuses, so a status missing from that list could be written but not read back.
// The match is exact, including case.
std::optional<JobStatus> job_status_from_wire(std::string_view text) {
    for (JobStatus s : kAllJobStatuses) {
        if (to_wire(s) == text) return s;
    }
    return std::nullopt;
}

// ResultProcessed is not final; a job with a result ends only with one of the four below.
bool is_final(JobStatus status) {
    return status == JobStatus::Uploaded || status == JobStatus::Failed || status == JobStatus::Timeout ||
           status == JobStatus::Cancelled;
}

json::Status read_value(json::Reader& r, JobStatus& out) {
    std::string text;
    if (auto s = r.read_string(text); !s) return s;
    if (auto status = job_status_from_wire(text)) {
        out = *status;
        return {};
    }
    std::string expected;
    for (JobStatus s : kAllJobStatuses) {
        if (!expected.empty()) expected += ", ";
        expected += to_wire(s);
    }
    // A status is no patient data; the refused text helps whoever reads the log. It is cut short so
    // that a long text cannot flood the message.
    std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
    std::string where = r.context().empty() ? std::string() : " bei " + r.context();
    // The cut counts bytes, so 41 bytes become 40 plus "..." and a multi-byte character may be
    // split; to_valid_utf8 makes the text valid again before it enters the message.
    return std::unexpected(
        r.error(json::ErrorKind::InvalidValue, fmt::format("unbekannter Job-Status{} \"{}\", erwartet einer von: {}",
                                                           where, util::to_valid_utf8(shown), expected)));
}

void write_value(json::Writer& w, JobStatus status) { w.string(to_wire(status)); }

}  // namespace proxy_core::records
