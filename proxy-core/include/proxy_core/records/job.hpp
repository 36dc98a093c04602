// The content of a job: the patient, a ready-made GDT file and the payload that says what the job
// asks for, with their JSON forms.
//
// Every payload is read leniently as a RawJobPayload (every key optional) and turned into a
// JobPayload by job_payload_from_raw, which never fails: a payload that cannot be carried out
// becomes Invalid with a German reason. What a present value holds must still be well-formed (a
// patient lacking one of its keys, a negative byte_size, a number under "type" fail the read).
// The engine stores write_job_payload() of the converted payload, and parse_job_payload() reads
// that text back to the same ExamOrder or GdtFileOrder; a stored Invalid reads back as Invalid with
// the reason "Unbekannter Payload-Typ: invalid" (its tag is no type the conversion takes).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/records/job_status.hpp"

namespace proxy_core::records {

struct Patient {
    std::string nummer;
    std::string name;
    std::string vorname;
    std::string geburtsdatum;
    std::string geschlecht;
    friend bool operator==(const Patient&, const Patient&) = default;
};

struct GdtFile {
    std::optional<std::string> filename;  // none: the GDT device link chooses the name
    std::string charset;
    std::string satzart;
    std::string content_base64;
    std::uint64_t byte_size = 0;
    friend bool operator==(const GdtFile&, const GdtFile&) = default;
};

struct ExamOrder {
    std::string device_id;
    std::string untersuchungsart;
    Patient patient;
    friend bool operator==(const ExamOrder&, const ExamOrder&) = default;
};

struct GdtFileOrder {
    Patient patient;
    GdtFile file;
    friend bool operator==(const GdtFileOrder&, const GdtFileOrder&) = default;
};

struct Invalid {
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
};

using JobPayload = std::variant<ExamOrder, GdtFileOrder, Invalid>;

// The tag under "type": "exam_order", "gdt_file" or "invalid".
std::string_view payload_tag(const JobPayload& payload);

struct RawJobPayload {
    std::optional<std::string> type;
    std::optional<std::string> device_id;
    std::optional<std::string> untersuchungsart;
    std::optional<Patient> patient;
    std::optional<GdtFile> file;
};

inline constexpr std::string_view kReasonExamOrderIncomplete =
    "Untersuchungsauftrag ohne device_id, untersuchungsart oder patient";
inline constexpr std::string_view kReasonGdtFileIncomplete = "gdt_file-Payload ohne patient oder file";
// Followed by the received type text, unchanged.
inline constexpr std::string_view kReasonUnknownTypePrefix = "Unbekannter Payload-Typ: ";

// Decides what a received payload means; never fails.
JobPayload job_payload_from_raw(RawJobPayload raw);

// One whole text as one payload (raw read, then the conversion); only whitespace may follow.
std::expected<JobPayload, json::JsonError> parse_job_payload(std::string_view text);
// The compact stored form: "type" first, then the variant's fields in order.
std::string write_job_payload(const JobPayload& payload);

json::Status read_value(json::Reader& r, Patient& out);
json::Status read_value(json::Reader& r, GdtFile& out);
json::Status read_value(json::Reader& r, RawJobPayload& out);
// Reads a RawJobPayload and converts it (how a job list entry's payload is read).
json::Status read_value(json::Reader& r, JobPayload& out);

void write_value(json::Writer& w, const Patient& p);
void write_value(json::Writer& w, const GdtFile& f);
void write_value(json::Writer& w, const JobPayload& payload);

}  // namespace proxy_core::records
