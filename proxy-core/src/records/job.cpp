/*
 * Turns the JSON of a job payload into one of three variants and back. Reading takes two steps:
 * RawJobPayload accepts each key as optional, then job_payload_from_raw decides which kind the
 * fields make up. An incomplete payload or an unknown type thus becomes an Invalid value with a
 * reason, whereas a patient or file that lacks a required key is still a parse error.
 */
#include "proxy_core/records/job.hpp"

#include <utility>

namespace proxy_core::records {

// std::visit needs an overload for each alternative, so a new payload kind does not compile until
// it has a tag here.
std::string_view payload_tag(const JobPayload& payload) {
    struct Tag {
        std::string_view operator()(const ExamOrder&) const { return "exam_order"; }
        std::string_view operator()(const GdtFileOrder&) const { return "gdt_file"; }
        std::string_view operator()(const Invalid&) const { return "invalid"; }
    };
    return std::visit(Tag{}, payload);
}

// Never fails: what does not fit becomes Invalid. raw is taken by value so that its strings can be
// moved into the order.
JobPayload job_payload_from_raw(RawJobPayload raw) {
    // A payload without a type counts as an exam order and has to meet the same conditions as one
    // that names it.
    if (!raw.type || *raw.type == "exam_order") {
        // A file that came along is ignored here; the type decides, not the set of fields present.
        if (raw.device_id && raw.untersuchungsart && raw.patient) {
            return ExamOrder{std::move(*raw.device_id), std::move(*raw.untersuchungsart), std::move(*raw.patient)};
        }
        return Invalid{std::string(kReasonExamOrderIncomplete)};
    }
    if (*raw.type == "gdt_file") {
        // device_id is not needed for this kind, and one that was sent is dropped, because the
        // order carries just the patient and the file.
        if (raw.patient && raw.file) return GdtFileOrder{std::move(*raw.patient), std::move(*raw.file)};
        return Invalid{std::string(kReasonGdtFileIncomplete)};
    }
    // The refused type ends the reason: for type "x" it is the prefix followed by x.
    return Invalid{std::string(kReasonUnknownTypePrefix) + *raw.type};
}

json::Status read_value(json::Reader& r, Patient& out) {
    return r.object("Patient", {
                                   json::req("nummer", out.nummer),
                                   json::req("name", out.name),
                                   json::req("vorname", out.vorname),
                                   json::req("geburtsdatum", out.geburtsdatum),
                                   json::req("geschlecht", out.geschlecht),
                               });
}

// content_base64 stays encoded through reading and writing; only filename may be missing.
json::Status read_value(json::Reader& r, GdtFile& out) {
    return r.object("GdtFile", {
                                   json::opt("filename", out.filename),
                                   json::req("charset", out.charset),
                                   json::req("satzart", out.satzart),
                                   json::req("content_base64", out.content_base64),
                                   json::req("byte_size", out.byte_size),
                               });
}

json::Status read_value(json::Reader& r, RawJobPayload& out) {
    return r.object("JobPayload", {
                                      json::opt("type", out.type),
                                      json::opt("device_id", out.device_id),
                                      json::opt("untersuchungsart", out.untersuchungsart),
                                      json::opt("patient", out.patient),
                                      json::opt("file", out.file),
                                  });
}

// out is assigned after raw has been read in full, so a read error leaves it unchanged.
json::Status read_value(json::Reader& r, JobPayload& out) {
    RawJobPayload raw;
    if (auto s = read_value(r, raw); !s) return s;
    out = job_payload_from_raw(std::move(raw));
    return {};
}

std::expected<JobPayload, json::JsonError> parse_job_payload(std::string_view text) {
    return json::parse<JobPayload>(text);
}

void write_value(json::Writer& w, const Patient& p) {
    w.begin_object()
        .field("nummer", p.nummer)
        .field("name", p.name)
        .field("vorname", p.vorname)
        .field("geburtsdatum", p.geburtsdatum)
        .field("geschlecht", p.geschlecht)
        .end_object();
}

void write_value(json::Writer& w, const GdtFile& f) {
    w.begin_object()
        .field("filename", f.filename)
        .field("charset", f.charset)
        .field("satzart", f.satzart)
        .field("content_base64", f.content_base64)
        .field("byte_size", f.byte_size)
        .end_object();
}

// The tag comes first and the fields of the alternative follow. The form with a reason has no
// counterpart in reading: RawJobPayload has no such key, and "invalid" is not a type that
// job_payload_from_raw knows.
void write_value(json::Writer& w, const JobPayload& payload) {
    w.begin_object().field("type", payload_tag(payload));
    if (const auto* exam = std::get_if<ExamOrder>(&payload)) {
        w.field("device_id", exam->device_id)
            .field("untersuchungsart", exam->untersuchungsart)
            .field("patient", exam->patient);
    } else if (const auto* order = std::get_if<GdtFileOrder>(&payload)) {
        w.field("patient", order->patient).field("file", order->file);
    } else {
        // std::get cannot throw here, as the other two alternatives were ruled out above. A
        // further alternative would land here and throw, so it needs a branch of its own.
        w.field("reason", std::get<Invalid>(payload).reason);
    }
    w.end_object();
}

std::string write_job_payload(const JobPayload& payload) { return json::to_text(payload); }

}  // namespace proxy_core::records
